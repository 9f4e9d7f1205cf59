# Compiles one source for syntax only and checks the outcome:
#   cmake -DCOMPILER=... -DFLAGS=... -DSOURCE=... [-DDEFINE=NAME=VALUE]
#         (-DEXPECT=ok | -DEXPECT=<regex> [-DEXPECT2=<regex>]) -P check.cmake
# A failure is expected unless EXPECT is "ok"; then the output must hold
# exactly one error line, matching EXPECT (the message) and EXPECT2 (what it
# names), so that a wrong type cannot bury its message under others.
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(command ${COMPILER} ${flags} -fsyntax-only -fno-diagnostics-color "-I${INCLUDE}" ${SOURCE})
if(DEFINE)
  list(APPEND command "-D${DEFINE}")
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "ok")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "expected to compile, failed:\n${out}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "expected a compile error, compiled:\n${out}")
endif()
# Semicolons would split the matches of a CMake list.
string(REPLACE ";" "," text "${out}")
string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${text}")
list(LENGTH errors count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected exactly one error line, got ${count}:\n${out}")
endif()
foreach(pattern IN ITEMS "${EXPECT}" "${EXPECT2}")
  if(pattern AND NOT out MATCHES "${pattern}")
    message(FATAL_ERROR "output does not match '${pattern}':\n${out}")
  endif()
endforeach()
