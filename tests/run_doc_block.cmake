# Runs one code block of the documentation in an empty folder, with the tool
# (and its gunzip and zcat links) on PATH, and compares what it prints with
# the text block that follows it in the documentation, when there is one.
# Arguments: KIND (cpp: PROGRAM is the compiled block; sh: PROGRAM is the
# block's script), PROGRAM, EXPECTED (the printed text; may not exist),
# WHERE (the block's page and line), CLI (the built tool), WORK (a scratch folder).
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
get_filename_component(cli_dir ${CLI} DIRECTORY)
set(ENV{PATH} "${cli_dir}:$ENV{PATH}")
if(KIND STREQUAL "sh")
  set(command sh -ex ${PROGRAM})
else()
  set(command ${PROGRAM})
endif()
execute_process(COMMAND ${command} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the block at ${WHERE} failed with status ${status}")
endif()
if(EXISTS ${EXPECTED})
  file(READ ${EXPECTED} expected)
  if(NOT out STREQUAL expected)
    message(FATAL_ERROR "the block at ${WHERE} printed\n${out}\nbut the documentation shows\n${expected}")
  endif()
endif()
