# Run after a test program is linked (cmake -P): lists its GoogleTest cases
# and writes the CTest file that registers them. A suite is one test that
# runs all its cases in one process, as starting a process costs more than
# most cases take (several times more under the sanitizers); the cases of
# suites named *ProgramTest or *TimingTest, which each take seconds, are a
# test each, so that they spread over the parallel jobs. The cases of suites
# named *LongProgramTest record for many minutes of real time: they may take
# 25 minutes, and start before the others (their cost is high), so that the
# rest run beside them (scripts/test runs them in the release pass only).
#
# Variables: TEST_EXECUTABLE, TEST_WORKING_DIR, TEST_LABELS, TEST_TIMEOUT,
# CTEST_FILE.

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${rc}):\n${listing}\n${errors}")
endif()

# The listing: "Suite." lines, each followed by its "  Case" lines (a
# comment after either starts with "#").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
string(REPLACE "," ";" TEST_LABELS "${TEST_LABELS}")
set(out "")
set(suite "")
# A test counts as skipped when every case it ran skipped: GoogleTest's
# summary ends with its list of skipped cases after "0 tests" passed, and no
# list of failed ones (nor a sanitizer's report) follows. A test some of whose
# cases ran passes or fails by them; scripts/test names the cases it skipped.
string(CONCAT skipped "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n(\\[  SKIPPED \\] [^\n]*\n)+"
       "(\n *YOU HAVE [0-9]+ DISABLED TESTS?\n\n)?$")
macro(tw_register name filter)
  set(timeout ${TEST_TIMEOUT})
  set(cost "")
  if("${name}" MATCHES "LongProgramTest\\.")
    set(timeout 1500)
    set(cost " COST 100000")
  endif()
  string(APPEND out "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
                    " LABELS [==[${TEST_LABELS}]==] TIMEOUT ${timeout}${cost} SKIP_REGULAR_EXPRESSION [==[${skipped}]==])\n")
endmacro()
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    set(perCase OFF)
    if(suite MATCHES "(ProgramTest|TimingTest)$")
      set(perCase ON)
    elseif(NOT suite MATCHES "^DISABLED_")
      tw_register("${suite}" "${suite}.*")
    endif()
  elseif(perCase AND line MATCHES "^  +([^ ]+)$")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      tw_register("${suite}.${case}" "${suite}.${case}")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${out}")
