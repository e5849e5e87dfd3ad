# The library and how it is installed.
#
# The sources are compiled once, into brovik_objects, with hidden visibility:
# only what the public header marks BROVIK_API leaves a shared libbrovik.
#   brovik           the product: static, or shared with BUILD_SHARED_LIBS;
#                    installed and exported as brovik::brovik.
#   brovik_internal  always static, never installed: the tests and the
#                    benchmark call internal units (src/brovik/*.h), which a
#                    shared library hides, and a static archive links hidden
#                    symbols as usual. In a static build it is brovik itself.

file(GLOB BROVIK_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/brovik.cpp
  ${PROJECT_SOURCE_DIR}/src/brovik/*.cpp)

# brovik/version.h is generated from the project's version.
set(BROVIK_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/include)
configure_file(${PROJECT_SOURCE_DIR}/src/brovik/version.h.in ${BROVIK_GENERATED_INCLUDE_DIR}/brovik/version.h @ONLY)

# Parallel compression starts std::threads.
find_package(Threads REQUIRED)

add_library(brovik_objects OBJECT ${BROVIK_SOURCES})
target_link_libraries(brovik_objects PRIVATE Threads::Threads)
target_include_directories(brovik_objects PUBLIC ${PROJECT_SOURCE_DIR}/src ${BROVIK_GENERATED_INCLUDE_DIR})
set_target_properties(brovik_objects PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
if(BUILD_SHARED_LIBS)
  set_target_properties(brovik_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
endif()

add_library(brovik $<TARGET_OBJECTS:brovik_objects>)
add_library(brovik::brovik ALIAS brovik)
target_link_libraries(brovik PRIVATE Threads::Threads)
target_include_directories(brovik PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
  $<BUILD_INTERFACE:${BROVIK_GENERATED_INCLUDE_DIR}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(brovik PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  EXPORT_NAME brovik)
if(BUILD_SHARED_LIBS)
  # Visibility already hides the internal units; the version script also keeps
  # the standard library's template code that the library instantiates out of
  # the dynamic symbol table, so the table is exactly the public API.
  set(BROVIK_EXPORT_MAP ${PROJECT_SOURCE_DIR}/cmake/brovik.map)
  target_link_options(brovik PRIVATE -Wl,--version-script=${BROVIK_EXPORT_MAP} -Wl,--no-undefined)
  set_property(TARGET brovik APPEND PROPERTY LINK_DEPENDS ${BROVIK_EXPORT_MAP})
endif()

if(BUILD_SHARED_LIBS)
  add_library(brovik_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:brovik_objects>)
  target_link_libraries(brovik_internal PUBLIC Threads::Threads)
  target_include_directories(brovik_internal PUBLIC ${PROJECT_SOURCE_DIR}/src ${BROVIK_GENERATED_INCLUDE_DIR})
else()
  add_library(brovik_internal ALIAS brovik)
endif()

# Installation: headers, library, CMake package and pkg-config file.
set(BROVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/brovik)

install(FILES ${PROJECT_SOURCE_DIR}/src/brovik.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/brovik/common.h ${BROVIK_GENERATED_INCLUDE_DIR}/brovik/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/brovik)
install(TARGETS brovik EXPORT brovikTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT brovikTargets NAMESPACE brovik:: DESTINATION ${BROVIK_CMAKE_DIR})

write_basic_package_version_file(${PROJECT_BINARY_DIR}/brovikConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brovikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/brovikConfig.cmake
  INSTALL_DESTINATION ${BROVIK_CMAKE_DIR})
install(FILES ${PROJECT_BINARY_DIR}/cmake/brovikConfig.cmake ${PROJECT_BINARY_DIR}/brovikConfigVersion.cmake
  DESTINATION ${BROVIK_CMAKE_DIR})

# The build tree is a package too: brovik_DIR=<build directory>.
export(EXPORT brovikTargets NAMESPACE brovik:: FILE ${PROJECT_BINARY_DIR}/brovikTargets.cmake)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brovikConfig.cmake.in
  ${PROJECT_BINARY_DIR}/brovikConfig.cmake
  INSTALL_DESTINATION ${PROJECT_BINARY_DIR}
  INSTALL_PREFIX ${PROJECT_BINARY_DIR})

# The .pc file finds the prefix from its own place, so it stays right for
# `cmake --install --prefix` and for a moved installation.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(BROVIK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH BROVIK_PC_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  set(BROVIK_PC_PREFIX "\${pcfiledir}/${BROVIK_PC_PREFIX}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(BROVIK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(BROVIK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/brovik.pc.in ${PROJECT_BINARY_DIR}/brovik.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/brovik.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
