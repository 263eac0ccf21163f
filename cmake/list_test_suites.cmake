# Writes OUT: one CTest test per test suite of the GoogleTest program PROGRAM, run with a filter that
# selects the suite (`Suite.*`), labelled LABEL, in WORKING_DIRECTORY. Run after each link of the
# program, as GoogleTest's own discovery is, so that OUT always lists the suites the program holds.
# A test that skips itself passes with its suite (its output says it skipped): no pattern on the
# output could mark a suite skipped without also hiding a failure beside the skip.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKING_DIRECTORY}"
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}${errors}")
endif()
# Suite lines start in the first column and end with a dot, before any "  # TypeParam = …"; test
# lines are indented. Matched in the whole text, since a parameter's printed value may hold
# characters that a CMake list would not keep apart.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\." suites "${listing}")
set(script "")
set(count 0)
foreach(match IN LISTS suites)
  string(STRIP "${match}" suite)
  string(REGEX REPLACE "\\.$" "" suite "${suite}")
  string(APPEND script
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABEL}]==]"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==])\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} lists no test suite:\n${listing}")
endif()
file(WRITE "${OUT}" "${script}")
