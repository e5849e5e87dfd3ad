# Checks of the documentation's commands that a test cannot run inside the
# test run itself, chosen by MODE:
#   untested       every block of the documentation is run by some test
#                  (UNTESTED: the extractor's list of those that are not)
#   ci             each command of the block BLOCK is one that CI runs, as
#                  written (CI: the CI script)
#   prerequisites  the README's prerequisites line is one non-interactive
#                  apt-get install, and apt-get can resolve every package in it
#   commands       the README's test command is the one CI runs, and its
#                  command for the main job builds the same tree and runs
#                  the conformance program (CONFORMANCE) at the top of the
#                  build folder (BUILD_DIR)
#   bench          the benchmark command of the performance page (BLOCK_PAGE)
#                  runs, on a small generated file in WORK instead of the
#                  corpus and for one short round (BENCH: the built program)
# Other arguments: README.
include(${CMAKE_CURRENT_LIST_DIR}/readme_block.cmake)

# The commands of a shell text: comments dropped, continued lines joined,
# one command per list item.
function(commands_of text out)
  string(REGEX REPLACE "[ \t]*\\\\\n[ \t]*" " " text "${text}")
  string(REGEX REPLACE "&&\n[ \t]*" "&& " text "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\\1" text "${text}")
  string(REGEX REPLACE "[ \t]+#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "[ \t]+\n" "\n" text "${text}")
  string(REGEX REPLACE ";" "\\\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(commands "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line STREQUAL "")
      list(APPEND commands "${line}")
    endif()
  endforeach()
  set(${out} "${commands}" PARENT_SCOPE)
endfunction()

function(expect_run_by_ci commands)
  file(READ ${CI} script)
  commands_of("${script}" ci_commands)
  foreach(command IN LISTS commands)
    list(FIND ci_commands "${command}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "CI does not run the documented command\n  ${command}\nCI runs:\n${script}")
    endif()
  endforeach()
endfunction()

if(MODE STREQUAL "untested")
  file(READ ${UNTESTED} untested)
  if(NOT untested STREQUAL "")
    message(FATAL_ERROR "blocks of the documentation that no test runs:\n${untested}")
  endif()

elseif(MODE STREQUAL "ci")
  file(READ ${BLOCK} text)
  commands_of("${text}" commands)
  expect_run_by_ci("${commands}")

elseif(MODE STREQUAL "prerequisites")
  brovik_readme_block(${README} prerequisites text)
  commands_of("${text}" commands)
  list(LENGTH commands count)
  if(NOT count EQUAL 1 OR NOT commands MATCHES "^apt-get install -y [a-z0-9. +-]+$")
    message(FATAL_ERROR "the prerequisites are not one line 'apt-get install -y PACKAGE...':\n${text}")
  endif()
  find_program(APT_GET apt-get)
  if(NOT APT_GET)
    message("BROVIK_SKIP: apt-get is not installed")
    return()
  endif()
  # A simulation needs no root and installs nothing; it fails on an unknown package.
  string(REPLACE "apt-get install -y " "" packages "${commands}")
  separate_arguments(packages UNIX_COMMAND "${packages}")
  execute_process(COMMAND ${APT_GET} install -s -y ${packages} RESULT_VARIABLE status
    OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "apt-get cannot install the prerequisites (status ${status}):\n${err}")
  endif()

elseif(MODE STREQUAL "commands")
  brovik_readme_block(${README} commands text)
  commands_of("${text}" commands)
  list(LENGTH commands count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "the README's commands are not two:\n${text}")
  endif()
  list(GET commands 0 main_job)
  list(GET commands 1 test_run)
  expect_run_by_ci("${test_run}")
  # Both build the one tree; the first then runs the conformance program,
  # which the conformance test runs from the same place.
  string(REGEX REPLACE " && ctest .*$" "" build_part "${test_run}")
  if(NOT main_job STREQUAL "${build_part} && ./build/test")
    message(FATAL_ERROR "the main job's command does not build as the test command does and run ./build/test:\n"
      "  ${main_job}\n  ${test_run}")
  endif()
  if(NOT CONFORMANCE STREQUAL "${BUILD_DIR}/test")
    message(FATAL_ERROR "the conformance program is ${CONFORMANCE}, not test in the build folder")
  endif()

elseif(MODE STREQUAL "bench")
  brovik_readme_block(${BLOCK_PAGE} bench-run text)
  commands_of("${text}" commands)
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/corpus)
  string(REPEAT "a line of text for the benchmark's check run, 0123456789\n" 2000 sample)
  file(WRITE ${WORK}/corpus/sample.txt "${sample}")
  foreach(command IN LISTS commands)
    string(REGEX REPLACE "^taskset -c [0-9,-]+ " "" command "${command}")
    string(REPLACE "./build-bench/bench/brovik_bench" "${BENCH}" command "${command}")
    string(REPLACE "/path/to/silesia" "${WORK}/corpus" command "${command}")
    execute_process(COMMAND sh -ex -c "${command} --repeat 1 --min-time 0" WORKING_DIRECTORY ${WORK}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "the documented benchmark command failed with status ${status}: ${command}")
    endif()
  endforeach()

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
