# Runs the README's shell examples with the tool on PATH, in an empty folder,
# and compares what they print with the output the README shows.
# Arguments: README, CLI (the built tool), WORK (a scratch folder).
include(${CMAKE_CURRENT_LIST_DIR}/readme_block.cmake)
brovik_readme_block(${README} shell-examples script)
brovik_readme_block(${README} shell-output expected)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/../readme-examples.sh "${script}")
get_filename_component(cli_dir ${CLI} DIRECTORY)
set(ENV{PATH} "${cli_dir}:$ENV{PATH}")
execute_process(COMMAND sh -ex ${WORK}/../readme-examples.sh
  WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status OUTPUT_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the README's shell examples failed with status ${status}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the README's shell examples printed\n${out}\nbut the README shows\n${expected}")
endif()
