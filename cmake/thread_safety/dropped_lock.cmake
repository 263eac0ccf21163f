# cmake -DSOURCE=<file> -DCOPY=<file> -DLOCKED=<text> -DUNLOCKED=<text> -DCOMPILER=<clang++>
#       -DFLAGS=<flags;...> -P dropped_lock.cmake
#
# Copies SOURCE to COPY with the first LOCKED text written as UNLOCKED (a lock dropped) and compiles
# the copy: fails when the text is not found (the probe no longer says anything) or when the copy
# compiles; prints the compiler's words, which the test matches.
cmake_minimum_required(VERSION 3.25)
file(READ "${SOURCE}" text)
string(FIND "${text}" "${LOCKED}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SOURCE} no longer holds the lock this probe drops:\n${LOCKED}")
endif()
string(LENGTH "${LOCKED}" length)
string(SUBSTRING "${text}" 0 ${at} before)
math(EXPR rest "${at} + ${length}")
string(SUBSTRING "${text}" ${rest} -1 after)
file(WRITE "${COPY}" "${before}${UNLOCKED}${after}")
execute_process(COMMAND ${COMPILER} ${FLAGS} "${COPY}" RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the copy of ${SOURCE} without its lock compiled")
endif()
