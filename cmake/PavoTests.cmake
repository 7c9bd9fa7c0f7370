# Registers the tests of a GoogleTest binary with CTest a suite at a time.
#
# Each CTest entry runs one process for up to kSuiteChunk tests of one suite
# (Suite, or Suite#2, Suite#3... for a long suite). A test binary links the
# whole application, and under the sanitizers starting and ending one of its
# processes costs more CPU than most tests, so one process per test would
# spend most of a run starting processes. The tests of a suite share their
# fixture and are written to run one after another in one process, as they
# do when the binary is run by hand.
#
#   pavo_discover_tests(<target> [PART <name>] [TEST_FILTER <gtest filter>]
#                       [PROPERTIES <name> <value> ...])
#
# TEST_FILTER narrows the tests registered (PART names each of several
# registrations of one target, with filters that part its tests between
# them, e.g. to give some other PROPERTIES); PROPERTIES are set on every
# entry. A TIMEOUT among them is per test: an entry's timeout grows with its
# number of tests (the default per test is 300 seconds), up to 1,500. A COST
# among them replaces the number of tests by which CTest, without timings of
# an earlier run, orders the entries (the costliest start first), and a CHUNK
# sets how many tests of a suite one entry runs (for tests that mostly wait).
set(PAVO_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/pavo_test_suites.cmake")

function(pavo_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PART;TEST_FILTER" "PROPERTIES")
  set(name "${target}")
  if(arg_PART)
    string(APPEND name "_${arg_PART}")
  endif()
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  # A list cannot cross the command line whole: its separators become "|".
  string(REPLACE ";" "|" properties "${arg_PROPERTIES}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${ctest_file}"
    COMMAND "${CMAKE_COMMAND}"
            "-DTEST_EXECUTABLE=$<TARGET_FILE:${target}>"
            "-DTEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            "-DTEST_FILTER=${arg_TEST_FILTER}"
            "-DTEST_PROPERTIES=${properties}"
            "-DCTEST_FILE=${ctest_file}"
            -P "${PAVO_TEST_SUITES_SCRIPT}"
    VERBATIM)
  file(WRITE "${include_file}"
       "if(EXISTS \"${ctest_file}\")\n"
       "  include(\"${ctest_file}\")\n"
       "else()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
