# Run after a test binary is built (see PavoTests.cmake): lists its tests and
# writes one CTest entry per suite, or per run of kSuiteChunk tests of a
# longer suite.
set(kSuiteChunk 16)
set(kMaxTimeout 1500)

set(filter_arg "")
if(NOT TEST_FILTER STREQUAL "")
  set(filter_arg "--gtest_filter=${TEST_FILTER}")
endif()
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests ${filter_arg}
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${output}\n${errors}")
endif()

string(REPLACE "|" ";" properties "${TEST_PROPERTIES}")

# Takes the value of `name` out of the properties into `var`, which keeps
# its value when the properties do not name it.
function(take_property name var)
  list(FIND properties ${name} at)
  if(NOT at EQUAL -1)
    math(EXPR value_at "${at} + 1")
    list(GET properties ${value_at} value)
    list(REMOVE_AT properties ${value_at} ${at})
    set(${var} "${value}" PARENT_SCOPE)
    set(properties "${properties}" PARENT_SCOPE)
  endif()
endfunction()

# A TIMEOUT among the properties is per test; a COST replaces the entries'
# own (see flush_chunk); a CHUNK sets how many tests of a suite one entry
# runs.
set(per_test_timeout 300)
take_property(TIMEOUT per_test_timeout)
set(given_cost "")
take_property(COST given_cost)
take_property(CHUNK kSuiteChunk)

# Parameter comments may hold ";", which would split a CMake list.
string(REPLACE ";" "," output "${output}")
string(REPLACE "\n" ";" lines "${output}")

set(script "")
set(suite "")
set(tests "")
set(entries 0)

macro(flush_chunk)
  list(LENGTH tests count)
  if(count GREATER 0)
    math(EXPR entries "${entries} + 1")
    if(chunk_number EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}#${chunk_number}")
    endif()
    string(REPLACE ";" ":" filter "${tests}")
    math(EXPR timeout "${per_test_timeout} * ${count}")
    if(timeout GREATER kMaxTimeout)
      set(timeout ${kMaxTimeout})
    endif()
    if(timeout LESS per_test_timeout)
      set(timeout ${per_test_timeout})
    endif()
    # Without timings of an earlier run, CTest starts the costliest first: the
    # longer entries first, so that none is left running alone at the end.
    set(cost ${count})
    if(NOT given_cost STREQUAL "")
      set(cost ${given_cost})
    endif()
    string(APPEND script
      "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${timeout} COST ${cost}")
    foreach(item IN LISTS properties)
      string(APPEND script " [==[${item}]==]")
    endforeach()
    string(APPEND script ")\n")
    set(tests "")
    math(EXPR chunk_number "${chunk_number} + 1")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^  ([^ #]+)")
    if(suite STREQUAL "")
      continue()
    endif()
    list(APPEND tests "${suite}.${CMAKE_MATCH_1}")
    list(LENGTH tests count)
    if(count EQUAL kSuiteChunk)
      flush_chunk()
    endif()
  elseif(line MATCHES "^([A-Za-z_][^ #]*)\\.( *#.*)?$")
    flush_chunk()
    set(suite "${CMAKE_MATCH_1}")
    set(chunk_number 1)
  endif()
endforeach()
flush_chunk()

if(entries EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test")
endif()
file(WRITE "${CTEST_FILE}" "${script}")
