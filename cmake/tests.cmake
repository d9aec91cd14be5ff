# The tests. Plain `ctest` runs those that need nothing beyond the build:
# the unit tests on virtual time, the programs' answers on the command line,
# the install and the layer probes. HART_E2E_TESTS adds the end-to-end tests,
# which start real programs on pseudo-terminals, drive terminals in tmux and
# read traces back with tshark; the presets, ./check and CI turn it on. Where
# one of those tools is missing, its tests report as skipped, with the
# reason.
option(HART_BUILD_TESTS "Build the tests" ON)

# hart_uses_programs(target program...): `target` starts these programs of
# the build (a test or a benchmark). Each one's path is the macro
# <PROGRAM>_PATH in its sources (hartmenu-a: HARTMENU_A_PATH), and they are
# built before it.
function(hart_uses_programs target)
  foreach(program ${ARGN})
    string(TOUPPER "${program}_PATH" macro)
    string(REPLACE "-" "_" macro "${macro}")
    target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${program}>")
  endforeach()
  add_dependencies(${target} ${ARGN})
endfunction()

option(HART_E2E_TESTS "Also the end-to-end tests (pseudo-terminals, tmux, tshark)" OFF)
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

  # hart_test(name [E2E] sources... [NEEDS tool...] [PROGRAMS program...]
  # LIBS libs...) builds one GoogleTest program and registers each of its
  # tests with CTest, labelled "unit" (virtual time, nothing started) or,
  # with E2E, "e2e" (real programs): ctest -L unit, ctest -L e2e. NEEDS names
  # what a program needs beyond the build: tmux, tshark, gcore (gdb's),
  # openssl, gnutls-serv, gnutls-cli, mosquitto (the broker), mosquitto_sub,
  # chromium, promtool (on the PATH, or in sbin), pty
  # (pseudo-terminals) or loopback (a loopback interface that is up); where
  # it is missing the program's tests report as skipped. PROGRAMS names the
  # programs of the build it starts (hart_uses_programs).
  # Without HART_E2E_TESTS an E2E program is neither built nor registered.
  # The tests are listed when CTest runs (DISCOVERY_MODE PRE_TEST), so a
  # cross build needs no run of the test program while it builds.
  function(hart_test name)
    cmake_parse_arguments(T "E2E" "" "LIBS;NEEDS;PROGRAMS" ${ARGN})
    set(label unit)
    set(excluded "")
    if(T_E2E)
      set(label e2e)
      if(NOT HART_E2E_TESTS)
        set(excluded EXCLUDE_FROM_ALL)
      endif()
    endif()
    add_executable(${name} ${excluded} ${T_UNPARSED_ARGUMENTS})
    hart_warnings(${name})
    target_include_directories(${name} PRIVATE ${HART_TEST_ROOT})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
    if(T_PROGRAMS)
      hart_uses_programs(${name} ${T_PROGRAMS})
    endif()
    foreach(need ${T_NEEDS})
      if(NOT need MATCHES
         "^(tmux|tshark|pty|loopback|gcore|openssl|gnutls-serv|gnutls-cli|mosquitto|mosquitto_sub|chromium|promtool)$")
        message(FATAL_ERROR
                "${name}: NEEDS ${need}? (tmux, tshark, gcore, openssl, gnutls-serv, gnutls-cli, "
                "mosquitto, mosquitto_sub, chromium, promtool, pty or loopback; sources go "
                "before NEEDS)")
      endif()
    endforeach()
    if(T_NEEDS)
      list(JOIN T_NEEDS " " needs)
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/needs.cpp)
      target_compile_definitions(${name} PRIVATE HART_TEST_NEEDS="${needs}")
    endif()
    if(excluded)
      return()
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "HART_BIN_DIR=${PROJECT_BINARY_DIR}"
                                    LABELS ${label})
  endfunction()

  # hart_e2e_test(name NEEDS need... TIMEOUT seconds COMMAND command...)
  # registers an end-to-end test that is a script, with HART_E2E_TESTS only;
  # it reports as skipped when a tool it needs is not on the PATH, or with
  # "loopback" when no connection to 127.0.0.1 can be made.
  function(hart_e2e_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "NEEDS;COMMAND" ${ARGN})
    if(NOT HART_E2E_TESTS)
      return()
    endif()
    add_test(NAME ${name}
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/support/needs.sh ${T_NEEDS} -- ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${T_TIMEOUT} SKIP_RETURN_CODE 77)
  endfunction()
endif()
