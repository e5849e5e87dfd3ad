# The conformance program with its reference files.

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
