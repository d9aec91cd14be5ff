option(HART_BUILD_TESTS "Build the tests" ON)
if(HART_BUILD_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # hart_test(name sources... LIBS libs...) builds one GoogleTest program and
  # registers each of its tests with CTest.
  function(hart_test name)
    cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    hart_warnings(${name})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "HART_BIN_DIR=${PROJECT_BINARY_DIR}")
  endfunction()
endif()
