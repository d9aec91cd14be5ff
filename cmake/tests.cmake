option(HART_BUILD_TESTS "Build the tests" ON)
if(HART_BUILD_TESTS)
  # A user who only builds the programs may not have GoogleTest; the
  # programs build all the same. The test presets insist on tests.
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(WARNING "GoogleTest (libgtest-dev) not found: the tests are not built")
    set(HART_BUILD_TESTS OFF)
  endif()
endif()
if(HART_BUILD_TESTS)
  enable_testing()
  include(GoogleTest)
  # The tests' own helpers (tests/support/..., the fixtures) for every test;
  # the layers they test come from the libraries they link, as for the code.
  set(HART_TEST_ROOT ${HART_LAYER_ROOTS}/tests)
  file(REMOVE_RECURSE ${HART_TEST_ROOT})
  file(MAKE_DIRECTORY ${HART_TEST_ROOT})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/tests ${HART_TEST_ROOT}/tests SYMBOLIC)
  # hart_test(name [E2E] sources... LIBS libs...) builds one GoogleTest
  # program and registers each of its tests with CTest, labelled "unit"
  # (virtual time, nothing started) or, with E2E, "e2e" (real programs,
  # pseudo-terminals, tmux, tshark): ctest -L unit, ctest -L e2e.
  function(hart_test name)
    cmake_parse_arguments(T "E2E" "" "LIBS" ${ARGN})
    set(label unit)
    if(T_E2E)
      set(label e2e)
    endif()
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    hart_warnings(${name})
    target_include_directories(${name} PRIVATE ${HART_TEST_ROOT})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "HART_BIN_DIR=${PROJECT_BINARY_DIR}"
                                    LABELS ${label})
  endfunction()
endif()
