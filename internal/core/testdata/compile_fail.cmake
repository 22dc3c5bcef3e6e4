# Checks that a dropped Result fails a -Werror build: SOURCE must compile cleanly as it is and
# fail with an unused-result diagnostic when NAVOQ_DROP is defined.
#   cmake -DCXX=... -DSOURCE=... -DINCLUDE=... -P compile_fail.cmake
set(flags -std=c++2b -fsyntax-only -Wall -Wextra -Werror -I${INCLUDE})
execute_process(COMMAND ${CXX} ${flags} ${SOURCE} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the file without dropped results does not compile:\n${out}")
endif()
execute_process(COMMAND ${CXX} ${flags} -DNAVOQ_DROP ${SOURCE} RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "dropped results compiled without an error")
endif()
string(REGEX MATCHALL "unused-result" hits "${out}")
list(LENGTH hits n)
if(NOT n EQUAL 3)
  message(FATAL_ERROR "expected 3 unused-result diagnostics, got ${n}:\n${out}")
endif()
message(STATUS "3 dropped results reported")
