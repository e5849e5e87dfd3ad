# One packaging check, chosen by MODE:
#   install           the README's install commands into WORK/prefix; the layout
#   find_package      a consumer finds that installation (and refuses version 2)
#   pkg_config        the README's pkg-config command builds the consumer from it,
#                     and the same as C++17
#   build_tree        a consumer uses the build tree (brovik_DIR=<build dir>)
#   add_subdirectory  a consumer builds the sources as its own subdirectory
#   fetchcontent      a consumer gets the sources through FetchContent
#   shared            a BUILD_SHARED_LIBS build: SONAME, exported symbols, consumer, tool
# The consumer's CMakeLists.txt is the README's, so the README stays true.
# Other arguments: SOURCE_DIR, BUILD_DIR, WORK, LIBDIR, VERSION, GENERATOR, CXX,
# SANITIZER_FLAGS (what a consumer of a sanitized library must add).
cmake_minimum_required(VERSION 3.21)
include(${CMAKE_CURRENT_LIST_DIR}/../readme_block.cmake)

set(readme ${SOURCE_DIR}/README.md)
set(prefix ${WORK}/prefix)
set(case_dir ${WORK}/${MODE})
file(REMOVE_RECURSE ${case_dir})
file(MAKE_DIRECTORY ${case_dir})

function(run)
  execute_process(COMMAND ${ARGV} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

function(expect_file path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "missing: ${path}")
  endif()
endfunction()

# Writes the README's consumer project to `dir`, with the find_package line
# replaced by the README block `use` when one is given, and `checks` appended.
function(write_consumer dir use checks)
  brovik_readme_block(${readme} consumer-cmake project)
  set(find_line "find_package(brovik 1.0 CONFIG REQUIRED)\n")
  string(FIND "${project}" "${find_line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the README's consumer project has no line ${find_line}")
  endif()
  if(use)
    brovik_readme_block(${readme} ${use} replacement)
    string(REPLACE "${find_line}" "${replacement}" project "${project}")
  endif()
  file(WRITE ${dir}/CMakeLists.txt "${project}${checks}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/main.cpp ${dir}/main.cpp COPYONLY)
endfunction()

function(run_app app)
  execute_process(COMMAND ${app} RESULT_VARIABLE status OUTPUT_VARIABLE out)
  if(NOT status EQUAL 0 OR NOT out STREQUAL "brovik consumer: ok\n")
    message(FATAL_ERROR "${app}: status ${status}, output '${out}'")
  endif()
endfunction()

# Configures, builds and runs the consumer in `dir`; extra arguments go to the
# configure step. With sanitized=ON it links a library built with the main
# build's sanitizers, whose instrumentation the consumer must link too.
function(build_and_run_consumer dir sanitized)
  set(flags "")
  if(sanitized AND SANITIZER_FLAGS)
    set(flags -DCMAKE_CXX_FLAGS=${SANITIZER_FLAGS} -DCMAKE_EXE_LINKER_FLAGS=${SANITIZER_FLAGS})
  endif()
  run(${CMAKE_COMMAND} -S ${dir} -B ${dir}/build -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF ${flags} ${ARGN})
  run(${CMAKE_COMMAND} --build ${dir}/build --parallel 2)
  run_app(${dir}/build/app)
endfunction()

# Appended to the consumer: the package came from where the test put it.
function(check_found_in dir out)
  set(${out} "
if(NOT brovik_DIR STREQUAL \"${dir}\")
  message(FATAL_ERROR \"brovik found in \${brovik_DIR}, not ${dir}\")
endif()
" PARENT_SCOPE)
endfunction()

# Appended to an embedding consumer: only the library came along.
set(only_the_library "
foreach(target brovik_tests brovik_large_tests brovik_memory_tests brovik_cli brovik_conformance testdata brovik_bench)
  if(TARGET \${target})
    message(FATAL_ERROR \"an embedded Brovik must not create the target \${target}\")
  endif()
endforeach()
")

if(MODE STREQUAL "install")
  # The README's install commands, run from the source tree as a reader runs
  # them, into a build folder and a prefix of the test's own. The folder must
  # not be the test command's: configuring that one with the tests off would
  # turn them off there.
  brovik_readme_block(${readme} install commands)
  if(commands MATCHES "(^|[ \n])build([ \n]|$)")
    message(FATAL_ERROR "the README's install commands use the test command's build folder:\n${commands}")
  endif()
  if(NOT commands MATCHES "-B build-release " OR NOT commands MATCHES " --prefix /opt/brovik")
    message(FATAL_ERROR "the README's install commands no longer build in build-release and install to /opt/brovik")
  endif()
  string(REPLACE "build-release" "${case_dir}/build-release" commands "${commands}")
  string(REPLACE "/opt/brovik" "${prefix}" commands "${commands}")
  file(REMOVE_RECURSE ${prefix})
  # The build's compiler and generator, and its sanitizers, which the
  # sanitized consumers below link.
  set(ENV{CXX} ${CXX})
  set(ENV{CMAKE_GENERATOR} ${GENERATOR})
  set(ENV{CXXFLAGS} "${SANITIZER_FLAGS}")
  set(ENV{LDFLAGS} "${SANITIZER_FLAGS}")
  run(sh -ex -c "${commands}" WORKING_DIRECTORY ${SOURCE_DIR})
  set(library ${LIBDIR}/libbrovik.a)
  foreach(file include/brovik.h include/brovik/common.h include/brovik/version.h ${library}
      ${LIBDIR}/cmake/brovik/brovikConfig.cmake ${LIBDIR}/cmake/brovik/brovikConfigVersion.cmake
      ${LIBDIR}/cmake/brovik/brovikTargets.cmake ${LIBDIR}/pkgconfig/brovik.pc bin/brovik)
    expect_file(${prefix}/${file})
  endforeach()
  # gunzip and zcat are the tool under the names it answers to.
  foreach(alias gunzip zcat)
    file(READ_SYMLINK ${prefix}/bin/${alias} target)
    if(NOT target STREQUAL "brovik")
      message(FATAL_ERROR "bin/${alias} is not a link to brovik: '${target}'")
    endif()
  endforeach()
  # The internal units stay private.
  file(GLOB headers RELATIVE ${prefix}/include/brovik ${prefix}/include/brovik/*)
  file(GLOB internal ${prefix}/${LIBDIR}/*internal*)
  if(NOT headers STREQUAL "common.h;version.h" OR internal)
    message(FATAL_ERROR "installed more than the public headers and library: ${headers} ${internal}")
  endif()

elseif(MODE STREQUAL "find_package")
  check_found_in(${prefix}/${LIBDIR}/cmake/brovik checks)
  write_consumer(${case_dir}/app "" "${checks}")
  build_and_run_consumer(${case_dir}/app ON -DCMAKE_PREFIX_PATH=${prefix})
  # The version file refuses another major version.
  write_consumer(${case_dir}/v2 "" "")
  file(READ ${case_dir}/v2/CMakeLists.txt project)
  string(REPLACE "find_package(brovik 1.0 " "find_package(brovik 2.0 " project "${project}")
  file(WRITE ${case_dir}/v2/CMakeLists.txt "${project}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${case_dir}/v2 -B ${case_dir}/v2/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix}
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(status EQUAL 0 OR NOT err MATCHES "version: 1\\.0\\.0")
    message(FATAL_ERROR "find_package(brovik 2.0) should fail on version 1.0.0: ${status} ${err}")
  endif()

elseif(MODE STREQUAL "pkg_config")
  find_program(PKG_CONFIG pkg-config)
  if(NOT PKG_CONFIG)
    message("BROVIK_SKIP: pkg-config is not installed")
    return()
  endif()
  set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --modversion brovik OUTPUT_VARIABLE version
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PKG_CONFIG} --variable=includedir brovik OUTPUT_VARIABLE includedir
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config says version ${version}, not ${VERSION}")
  endif()
  # The .pc file locates the prefix from its own place: --prefix at install time is honoured.
  expect_file(${includedir}/brovik.h)
  brovik_readme_block(${readme} pkg-config command)
  # The README says c++; the test uses the build's compiler (and its sanitizers).
  string(REGEX REPLACE "^c\\+\\+ " "${CXX} ${SANITIZER_FLAGS} " command "${command}")
  configure_file(${CMAKE_CURRENT_LIST_DIR}/main.cpp ${case_dir}/main.cpp COPYONLY)
  run(sh -ex -c "${command}" WORKING_DIRECTORY ${case_dir})
  run_app(${case_dir}/app)
  # The header also serves a C++17 program, without the span forms.
  string(REPLACE "-std=c++20" "-std=c++17" command "${command}")
  string(REPLACE "-o app" "-o app17" command "${command}")
  run(sh -ex -c "${command}" WORKING_DIRECTORY ${case_dir})
  run_app(${case_dir}/app17)

elseif(MODE STREQUAL "build_tree")
  check_found_in(${BUILD_DIR} checks)
  write_consumer(${case_dir}/app "" "${checks}")
  build_and_run_consumer(${case_dir}/app ON -Dbrovik_DIR=${BUILD_DIR})

elseif(MODE STREQUAL "add_subdirectory")
  write_consumer(${case_dir}/app consumer-add-subdirectory "${only_the_library}")
  file(MAKE_DIRECTORY ${case_dir}/app/third_party)
  file(CREATE_LINK ${SOURCE_DIR} ${case_dir}/app/third_party/brovik SYMBOLIC)
  build_and_run_consumer(${case_dir}/app OFF)

elseif(MODE STREQUAL "fetchcontent")
  write_consumer(${case_dir}/app consumer-fetchcontent "${only_the_library}")
  # The sources come from this tree instead of the README's repository address.
  build_and_run_consumer(${case_dir}/app OFF -DFETCHCONTENT_SOURCE_DIR_BROVIK=${SOURCE_DIR}
    -DFETCHCONTENT_FULLY_DISCONNECTED=ON)

elseif(MODE STREQUAL "shared")
  set(build ${case_dir}/build)
  set(shared_prefix ${case_dir}/prefix)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON -DBROVIK_BUILD_TESTS=OFF -DBROVIK_BUILD_TOOLS=ON)
  run(${CMAKE_COMMAND} --build ${build} --parallel 2 --target brovik brovik_cli)
  run(${CMAKE_COMMAND} --install ${build} --prefix ${shared_prefix})
  set(library ${shared_prefix}/${LIBDIR}/libbrovik.so.${VERSION})
  expect_file(${library})
  expect_file(${shared_prefix}/${LIBDIR}/libbrovik.so)

  execute_process(COMMAND readelf -d ${library} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "[0-9]+" major "${VERSION}")
  if(NOT dynamic MATCHES "Library soname: \\[libbrovik\\.so\\.${major}\\]")
    message(FATAL_ERROR "libbrovik has no SONAME libbrovik.so.${major}:\n${dynamic}")
  endif()

  # Exactly the public API is exported: the entry points, the checksums,
  # compressBound, version, the streaming compressor and decompressor, the
  # pool of decoding threads kept across calls, the part interface and the
  # error type with its constructors.
  execute_process(COMMAND nm -D -C --defined-only ${library} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" symbols "${symbols}")
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(entry_points 0)
  set(compressor_members 0)
  foreach(line ${symbols})
    string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" name "${line}")
    if(name MATCHES "^brovik::(un)?compress(\\[abi:cxx11\\])?\\(" OR name MATCHES "^brovik::uncompress(Into|Stream)\\(")
      math(EXPR entry_points "${entry_points} + 1")
    elseif(name MATCHES "^brovik::(Compressor|Decompressor|DecodePool)::")
      math(EXPR compressor_members "${compressor_members} + 1")
    elseif(NOT name MATCHES "^(typeinfo|typeinfo name|vtable) for brovik::BrovikError$"
        AND NOT name MATCHES "^brovik::BrovikError::BrovikError\\("
        AND NOT name MATCHES "^brovik::(crc32|adler32|crc32Combine|adler32Combine|compressBound|version)\\("
        AND NOT name MATCHES "^brovik::(compressPart|partBits|joinPartBits|placePart|containerHeader|containerTrailer|combinePartChecksums|blockStartCandidates|uncompressSlice)(\\[abi:cxx11\\])?\\(")
      message(FATAL_ERROR "libbrovik exports ${name}")
    endif()
  endforeach()
  if(NOT entry_points EQUAL 19)
    message(FATAL_ERROR "libbrovik exports ${entry_points} entry points, not 19:\n${symbols}")
  endif()
  if(compressor_members EQUAL 0)
    message(FATAL_ERROR "libbrovik does not export brovik::Compressor:\n${symbols}")
  endif()

  check_found_in(${shared_prefix}/${LIBDIR}/cmake/brovik checks)
  write_consumer(${case_dir}/app "" "${checks}")
  build_and_run_consumer(${case_dir}/app OFF -DCMAKE_PREFIX_PATH=${shared_prefix})
  execute_process(COMMAND readelf -d ${case_dir}/app/build/app OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "Shared library: \\[libbrovik\\.so\\.${major}\\]")
    message(FATAL_ERROR "the consumer does not use the shared library:\n${dynamic}")
  endif()

  # The installed tool finds the installed library by its RUNPATH.
  set(tool ${shared_prefix}/bin/brovik)
  file(WRITE ${case_dir}/sample.txt "a sample line for the installed tool\n")
  run(${tool} -k ${case_dir}/sample.txt)
  execute_process(COMMAND ${tool} -dc ${case_dir}/sample.txt.gz OUTPUT_VARIABLE back COMMAND_ERROR_IS_FATAL ANY)
  if(NOT back STREQUAL "a sample line for the installed tool\n")
    message(FATAL_ERROR "the installed shared tool gave back '${back}'")
  endif()

else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
