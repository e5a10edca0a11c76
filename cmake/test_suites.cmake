# Registers one CTest test per GoogleTest suite of a test program, run as `--gtest_filter=Suite.*`.
#
# A process per test costs its start-up each time (the sanitizers' runtime and leak check alone take about
# 0.3 s, Qt's start-up as much again), which on a small machine was a third of `make test`; a process per
# suite keeps the tests of one behaviour together and still runs the suites side by side. A failing test is
# named in its suite's output ("[  FAILED  ] Suite.Test").
#
# qv_add_test_suites(<target> [ENVIRONMENT <name>=<value>...] [LONG <suite>...])
#   After each build of <target>, lists its tests and writes the suites into a file that CTest includes.
#   The LONG suites (a minute or more, mostly spent waiting for the window's events) are started first: on
#   a small machine, started last they would run on alone while the other cores idle. CTest orders a first
#   run, which has no times measured yet, by this cost; later runs by the times it measured.
#
# Each suite is labelled with <target>, so `ctest -L <target>` or `-LE <target>` selects one program's suites.
#
# Run as a script (cmake -P) by the build step, with TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE,
# TEST_ENVIRONMENT (the variables joined by '|'), TEST_LONG (the long suites joined by '|') and TEST_LABEL.

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                  TIMEOUT 60
                  OUTPUT_VARIABLE listing
                  ERROR_VARIABLE listing_error
                  RESULT_VARIABLE listing_result)
  if(NOT listing_result EQUAL 0)
    message(FATAL_ERROR "Could not list the tests of ${TEST_EXECUTABLE} (${listing_result}):\n${listing}${listing_error}")
  endif()
  set(script "")
  string(REPLACE "|" ";" environment "${TEST_ENVIRONMENT}")
  string(REPLACE "|" ";" long_suites "${TEST_LONG}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(count 0)
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with '.'; typed and parameterised suites carry a
    # comment after it.
    if(line MATCHES "^([^ #][^ ]*)\\.( *#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_")
        continue()
      endif()
      string(APPEND script "add_test([==[${suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
      string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
                           " LABELS [==[${TEST_LABEL}]==]")
      if(environment)
        string(APPEND script " ENVIRONMENT [==[${environment}]==]")
      endif()
      list(FIND long_suites "${suite}" long)
      if(long GREATER -1)
        string(APPEND script " COST 100")
        list(REMOVE_AT long_suites ${long})
      endif()
      string(APPEND script ")\n")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suites.")
  endif()
  if(long_suites)
    message(FATAL_ERROR "${TEST_EXECUTABLE} has no suites named ${long_suites}, given as long ones.")
  endif()
  file(WRITE "${CTEST_FILE}" "${script}")
  return()
endif()

set(_qv_test_suites_script "${CMAKE_CURRENT_LIST_FILE}")

function(qv_add_test_suites target)
  cmake_parse_arguments(arg "" "" "ENVIRONMENT;LONG" ${ARGN})
  set(listed "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  list(JOIN arg_ENVIRONMENT "|" environment)
  list(JOIN arg_LONG "|" long_suites)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}" "-DCTEST_FILE=${listed}"
            "-DTEST_ENVIRONMENT=${environment}" "-DTEST_LONG=${long_suites}" "-DTEST_LABEL=${target}"
            -P "${_qv_test_suites_script}"
    BYPRODUCTS "${listed}"
    VERBATIM)
  file(WRITE "${include_file}"
       "if(EXISTS [==[${listed}]==])\n  include([==[${listed}]==])\nelse()\n"
       "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
       "  set_tests_properties([==[${target}_NOT_BUILT]==] PROPERTIES LABELS [==[${target}]==])\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
