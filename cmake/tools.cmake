# The command-line tool and the conformance program with its reference files.

add_executable(brovik_cli ${PROJECT_SOURCE_DIR}/cli/main.cpp ${PROJECT_SOURCE_DIR}/cli/options.cpp
  ${PROJECT_SOURCE_DIR}/cli/files.cpp ${PROJECT_SOURCE_DIR}/cli/tool.cpp ${PROJECT_SOURCE_DIR}/cli/header.cpp
  ${PROJECT_SOURCE_DIR}/cli/decode.cpp)
target_link_libraries(brovik_cli PRIVATE brovik)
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

# The reference files of the conformance program are generated, never stored.
set(BROVIK_DATA_DIR ${PROJECT_SOURCE_DIR}/tests/data)
set(BROVIK_DATA_STAMP ${BROVIK_DATA_DIR}/.complete)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_custom_command(
  OUTPUT ${BROVIK_DATA_STAMP}
  COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tools/make_test_data.py ${BROVIK_DATA_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/make_test_data.py
  COMMENT "Generating tests/data")
add_custom_target(testdata ALL DEPENDS ${BROVIK_DATA_STAMP})

# CMake reserves the target name "test"; the program itself is named test.
add_executable(brovik_conformance ${PROJECT_SOURCE_DIR}/conformance/test.cpp)
target_link_libraries(brovik_conformance PRIVATE brovik)
set_target_properties(brovik_conformance PROPERTIES OUTPUT_NAME test)
add_dependencies(brovik_conformance testdata)
