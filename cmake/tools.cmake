# The command-line tool and the conformance program with its reference files.

# The tool's code but its entry point is a small library, which the tool and
# the tests link alike. It uses only the public API and leaves the choice of
# library to whoever links it: the tool links brovik, the tests
# brovik_internal.
file(GLOB BROVIK_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cli/*.cpp)
list(REMOVE_ITEM BROVIK_TOOL_SOURCES ${PROJECT_SOURCE_DIR}/cli/main.cpp)
add_library(brovik_tool STATIC ${BROVIK_TOOL_SOURCES})
target_include_directories(brovik_tool
  PUBLIC ${PROJECT_SOURCE_DIR}/cli
  PRIVATE $<TARGET_PROPERTY:brovik,INTERFACE_INCLUDE_DIRECTORIES>)
if(BUILD_SHARED_LIBS)
  set_target_properties(brovik_tool PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

add_executable(brovik_cli ${PROJECT_SOURCE_DIR}/cli/main.cpp)
target_link_libraries(brovik_cli PRIVATE brovik_tool brovik)
set_target_properties(brovik_cli PROPERTIES OUTPUT_NAME brovik)
if(BUILD_SHARED_LIBS)
  set_target_properties(brovik_cli PROPERTIES INSTALL_RPATH "\$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS brovik_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Called as gunzip or zcat the tool behaves as they do: links to it under
# those names, beside it in the build tree and in the installed bin folder.
set(BROVIK_TOOL_ALIASES gunzip zcat)
foreach(alias IN LISTS BROVIK_TOOL_ALIASES)
  add_custom_command(TARGET brovik_cli POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:brovik_cli> $<TARGET_FILE_DIR:brovik_cli>/${alias})
  install(CODE "execute_process(COMMAND \"${CMAKE_COMMAND}\" -E create_symlink brovik
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${alias}\")")
endforeach()

# The reference files of the conformance program are generated, never stored,
# and into the build tree, so that a read-only source tree builds. The
# program finds them as tests/data/ under the directory it runs from, or
# else beside itself: the build tree's root, where it lands.
set(BROVIK_DATA_DIR ${PROJECT_BINARY_DIR}/tests/data)
set(BROVIK_DATA_STAMP ${BROVIK_DATA_DIR}/.complete)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${BROVIK_DATA_STAMP}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_test_data.py ${BROVIK_DATA_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_test_data.py
  COMMENT "Generating tests/data")
add_custom_target(testdata ALL DEPENDS ${BROVIK_DATA_STAMP})

# CMake reserves the target name "test"; the program itself is named test.
# It must land in the build tree's root, beside tests/data.
add_executable(brovik_conformance ${PROJECT_SOURCE_DIR}/conformance/test.cpp)
target_link_libraries(brovik_conformance PRIVATE brovik)
set_target_properties(brovik_conformance PROPERTIES OUTPUT_NAME test RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
add_dependencies(brovik_conformance testdata)
