# cmake -DCXX=compiler -DARGS=arg|arg|... -DSOURCE=file [-DCASE=NAME -DEXPECT=text] -P check.cmake
#
# Compiles SOURCE for syntax only with -Wthread-safety -Werror. Without CASE
# it must compile. With CASE (defined as VELMOR_CASE_<CASE>) it must fail,
# and with a thread-safety diagnostic containing EXPECT: failing for any
# other reason (a missing header, say) proves nothing about the analysis.
string(REPLACE "|" ";" args "${ARGS}")
set(command ${CXX} ${args} -fsyntax-only -Wthread-safety -Werror)
if(CASE)
  list(APPEND command -DVELMOR_CASE_${CASE})
endif()
execute_process(COMMAND ${command} ${SOURCE} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT CASE)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "correct locking was refused:\n${output}")
  endif()
  return()
endif()
if(result EQUAL 0)
  message(FATAL_ERROR "${CASE}: compiled, but the analysis must refuse it (are the annotations empty?)")
endif()
string(FIND "${output}" "${EXPECT}" at)
if(at EQUAL -1 OR NOT output MATCHES "-Wthread-safety")
  message(FATAL_ERROR "${CASE}: failed, but not with \"${EXPECT}\" from the analysis:\n${output}")
endif()
