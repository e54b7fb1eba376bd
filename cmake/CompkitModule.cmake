include(GNUInstallDirs)

# Warning flags shared by every target of the project.
add_library(compkit_warnings INTERFACE)
target_compile_options(compkit_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wundef)

# Where the installed tree keeps the modules' headers. Every header of the
# project lands in this one folder, so that the compressors' headers still
# find compressor.h beside them. Consumers get both this folder and its
# parent on the include path: "xz.h" and <compkit/xz.h> name the same file,
# and the second form cannot clash with another library's xz.h.
set(COMPKIT_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/compkit)
set(COMPKIT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/compkit)

# The build tree's counterpart of the installed include folder: the version
# header, generated from the project's version (its one source) and part of
# every module's headers, and a forwarding header compkit/NAME.h for each
# module header, so that <compkit/NAME.h> works in the build tree as well.
set(COMPKIT_GENERATED_INCLUDEDIR ${PROJECT_BINARY_DIR}/include)
set(COMPKIT_GENERATED_HEADERDIR ${COMPKIT_GENERATED_INCLUDEDIR}/compkit)
set(COMPKIT_VERSION_HEADER ${COMPKIT_GENERATED_HEADERDIR}/compkit_version.h)
configure_file(${PROJECT_SOURCE_DIR}/cmake/compkit_version.h.in
               ${COMPKIT_VERSION_HEADER} @ONLY)

# What a link dependency of a module means outside CMake's build tree: the
# package that find_dependency() looks up in the CMake package configuration,
# the pkg-config module of the pkg-config file (Requires.private), and the
# linker flags of a plain C link line (and of Libs.private, for a dependency
# without a pkg-config module). Plain library names (such as m) need
# no entry: they become -lNAME.
set(COMPKIT_DEP_LibLZMA::LibLZMA_PACKAGE LibLZMA)
set(COMPKIT_DEP_LibLZMA::LibLZMA_PKGCONFIG liblzma)
set(COMPKIT_DEP_LibLZMA::LibLZMA_LDFLAGS -llzma)
# POSIX threads have no pkg-config module: the flag goes into Libs.private.
set(COMPKIT_DEP_Threads::Threads_PACKAGE Threads)
set(COMPKIT_DEP_Threads::Threads_LDFLAGS -pthread)

# compkit_add_module(NAME SOURCES src... [HEADERS hdr...]
#                    [PUBLIC_LINK lib...] [PRIVATE_LINK lib...])
#
# A module is a position-independent static library named after the module
# (libNAME.a; libNAME.so with BUILD_SHARED_LIBS), with the target
# compkit_NAME and the alias compkit::NAME. Its public headers sit beside its
# sources; HEADERS defaults to NAME.h. Module code must not need the C++
# runtime: it is compiled without exceptions and RTTI, and linked with the C
# compiler's driver when shared, so that a C program links it with the C
# compiler alone.
#
# A header may sit in another folder than the module's (the compressors'
# shared compressor.h): every header's folder is a base folder of the header
# set and on the include path, so all of them install side by side.
#
# With COMPKIT_INSTALL, the module is installed with its headers, in the
# export set of the CMake package, and with a pkg-config file compkit-NAME.pc.
function(compkit_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PUBLIC_LINK;PRIVATE_LINK"
                        ${ARGN})
  if(NOT ARG_HEADERS)
    set(ARG_HEADERS ${name}.h)
  endif()
  set(headers "")
  set(header_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(header IN LISTS ARG_HEADERS)
    cmake_path(ABSOLUTE_PATH header BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND headers ${header})
    cmake_path(GET header PARENT_PATH header_dir)
    list(APPEND header_dirs ${header_dir})
    cmake_path(GET header FILENAME header_name)
    file(CONFIGURE OUTPUT ${COMPKIT_GENERATED_HEADERDIR}/${header_name}
      CONTENT "/* Generated: the build tree's compkit/${header_name}. */\n#include \"${header}\"\n")
  endforeach()
  list(REMOVE_DUPLICATES header_dirs)

  set(target compkit_${name})
  add_library(${target} ${ARG_SOURCES})
  add_library(compkit::${name} ALIAS ${target})
  target_sources(${target} PUBLIC
    FILE_SET HEADERS
    BASE_DIRS ${header_dirs} ${COMPKIT_GENERATED_HEADERDIR}
    FILES ${headers} ${COMPKIT_VERSION_HEADER})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    POSITION_INDEPENDENT_CODE ON
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    COMPKIT_HEADERS "${headers}")
  target_include_directories(${target} PUBLIC
    "$<BUILD_INTERFACE:${header_dirs}>"
    $<BUILD_INTERFACE:${COMPKIT_GENERATED_HEADERDIR}>
    $<BUILD_INTERFACE:${COMPKIT_GENERATED_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${COMPKIT_INSTALL_INCLUDEDIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  # The warning flags are taken as options, not as a link dependency, so
  # that the exported targets carry no trace of them.
  target_compile_options(${target} PRIVATE
    $<TARGET_PROPERTY:compkit_warnings,INTERFACE_COMPILE_OPTIONS>)
  if(ARG_PUBLIC_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINK})
  endif()
  if(ARG_PRIVATE_LINK)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINK})
  endif()

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # A shared module is linked like a C library: the C++ runtime is not
    # pulled in, and without sanitizers (whose runtimes resolve at load time)
    # any symbol left undefined, a C++ runtime one above all, fails the link.
    set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
    if(NOT COMPKIT_SANITIZE AND NOT COMPKIT_BUILD_FUZZ)
      target_link_options(${target} PRIVATE LINKER:--no-undefined)
    endif()
  endif()

  set_property(GLOBAL APPEND PROPERTY COMPKIT_MODULES ${name})
  if(COMPKIT_INSTALL)
    _compkit_install_module(${name} "${ARG_PUBLIC_LINK};${ARG_PRIVATE_LINK}")
  endif()
endfunction()

# Install rules of one module: library, headers, pkg-config file, and the
# package dependencies that the CMake package configuration must find.
function(_compkit_install_module name link_deps)
  set(target compkit_${name})
  get_target_property(type ${target} TYPE)
  install(TARGETS ${target} EXPORT compkitTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    FILE_SET HEADERS DESTINATION ${COMPKIT_INSTALL_INCLUDEDIR})

  set(requires_private "")
  set(libs_private "")
  foreach(dep IN LISTS link_deps)
    if(dep STREQUAL "")
      continue()
    elseif(DEFINED COMPKIT_DEP_${dep}_PKGCONFIG)
      list(APPEND requires_private ${COMPKIT_DEP_${dep}_PKGCONFIG})
      # Only a static library hands its dependencies on to the consumer.
      if(type STREQUAL "STATIC_LIBRARY")
        set_property(GLOBAL APPEND PROPERTY COMPKIT_PACKAGE_DEPENDENCIES
                     ${COMPKIT_DEP_${dep}_PACKAGE})
      endif()
    elseif(DEFINED COMPKIT_DEP_${dep}_LDFLAGS)
      list(APPEND libs_private ${COMPKIT_DEP_${dep}_LDFLAGS})
      if(type STREQUAL "STATIC_LIBRARY")
        set_property(GLOBAL APPEND PROPERTY COMPKIT_PACKAGE_DEPENDENCIES
                     ${COMPKIT_DEP_${dep}_PACKAGE})
      endif()
    elseif(TARGET ${dep} OR dep MATCHES "[:$<]")
      message(FATAL_ERROR "module ${name}: link dependency ${dep} has no "
        "entry COMPKIT_DEP_${dep}_PACKAGE/_PKGCONFIG in CompkitModule.cmake")
    else()
      list(APPEND libs_private -l${dep})
    endif()
  endforeach()
  list(JOIN requires_private ", " COMPKIT_PC_REQUIRES_PRIVATE)
  list(JOIN libs_private " " COMPKIT_PC_LIBS_PRIVATE)
  set(COMPKIT_PC_NAME compkit-${name})
  set(COMPKIT_PC_LIBRARY ${name})
  foreach(dir LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      set(COMPKIT_PC_${dir} "${CMAKE_INSTALL_${dir}}")
    else()
      set(COMPKIT_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
    endif()
  endforeach()

  # The prefix is only known when installing (cmake --install --prefix), so
  # the file is finished then; its placeholder survives configure_file.
  set(COMPKIT_PC_PREFIX "@COMPKIT_PC_PREFIX@")
  set(pc_template ${PROJECT_BINARY_DIR}/pkgconfig/compkit-${name}.pc.in)
  set(pc_file ${PROJECT_BINARY_DIR}/pkgconfig/compkit-${name}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/compkit.pc.in ${pc_template}
                 @ONLY)
  install(CODE "
    file(READ [[${pc_template}]] pc)
    string(REPLACE \"@COMPKIT_PC_PREFIX@\" \"\${CMAKE_INSTALL_PREFIX}\" pc \"\${pc}\")
    file(WRITE [[${pc_file}]] \"\${pc}\")")
  install(FILES ${pc_file} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# Installs the CMake package (compkitConfig.cmake, its version file and the
# exported targets compkit::NAME) for every module declared so far. Called
# once, after all modules.
function(compkit_install_package)
  get_property(modules GLOBAL PROPERTY COMPKIT_MODULES)
  if(NOT COMPKIT_INSTALL OR NOT modules)
    return()
  endif()
  get_property(dependencies GLOBAL PROPERTY COMPKIT_PACKAGE_DEPENDENCIES)
  if(dependencies)
    list(REMOVE_DUPLICATES dependencies)
  endif()
  set(COMPKIT_PACKAGE_MODULES ${modules})
  set(COMPKIT_PACKAGE_DEPENDENCIES ${dependencies})

  include(CMakePackageConfigHelpers)
  install(EXPORT compkitTargets
    NAMESPACE compkit::
    FILE compkitTargets.cmake
    DESTINATION ${COMPKIT_INSTALL_CMAKEDIR})
  configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/compkitConfig.cmake.in
    ${PROJECT_BINARY_DIR}/compkitConfig.cmake
    INSTALL_DESTINATION ${COMPKIT_INSTALL_CMAKEDIR})
  # Before 1.0 a minor release may change the interface.
  if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(compatibility SameMinorVersion)
  else()
    set(compatibility SameMajorVersion)
  endif()
  write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/compkitConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY ${compatibility})
  install(FILES
    ${PROJECT_BINARY_DIR}/compkitConfig.cmake
    ${PROJECT_BINARY_DIR}/compkitConfigVersion.cmake
    DESTINATION ${COMPKIT_INSTALL_CMAKEDIR})
endfunction()
