# Passes only when the conformance program exits with 0 after printing 73 lines.
execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCHALL "\n" newlines "${out}")
list(LENGTH newlines lines)
message("${out}${err}")
if(NOT status EQUAL 0 OR NOT lines EQUAL 73)
  message(FATAL_ERROR "conformance: exit status ${status}, ${lines} lines (want 0 and 73)")
endif()
