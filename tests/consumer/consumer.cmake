# Runs one consumer test outside the build: cmake -DMODE=... -P consumer.cmake
#
#   MODE=install       cmake --install BUILD_DIR into PREFIX; each of
#                      PROGRAMS must be in BINDIR, run, and have its manual
#                      page in MANDIR/man1
#   MODE=find_package  configure and build find_package/ against PREFIX
#   MODE=pkg-config    compile each program with the C compiler and the flags
#                      that pkg-config --static gives for PREFIX (plus a
#                      run path, for shared builds), then each example of
#                      EXAMPLES_DIR with one pkg-config call for all MODULES
#   MODE=subproject    configure and build subproject/ on SOURCE_DIR, with
#                      SHARED as BUILD_SHARED_LIBS
#
# Then runs every program built. Other inputs: MODULES and HEADERS
# (comma-separated), LIBDIR, LIBRARY_SUFFIX, WORK_DIR (emptied first),
# GENERATOR, MAKE_PROGRAM, C_COMPILER, CXX_COMPILER, C_FLAGS, VERSION (the
# project's version, which programs/version.c checks the macros against).
cmake_minimum_required(VERSION 3.25)

set(MODULE_LIST "${MODULES}")
string(REPLACE "," ";" MODULES "${MODULES}")
set(here ${CMAKE_CURRENT_LIST_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

function(run_programs dir)
  foreach(module IN LISTS MODULES)
    run(${dir}/use_${module})
  endforeach()
  run(${dir}/use_version)
endfunction()

function(configure_and_build source)
  file(REMOVE_RECURSE ${WORK_DIR})
  run(${CMAKE_COMMAND} -S ${source} -B ${WORK_DIR} -G ${GENERATOR}
      -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
      -DCMAKE_C_COMPILER=${C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${C_FLAGS}"
      -DCMAKE_BUILD_TYPE=Release
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF
      "-DCOMPKIT_TEST_MODULES=${MODULE_LIST}"
      ${ARGN})
  run(${CMAKE_COMMAND} --build ${WORK_DIR})
endfunction()

if(MODE STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  set(expected ${LIBDIR}/cmake/compkit/compkitConfig.cmake
               ${LIBDIR}/cmake/compkit/compkitConfigVersion.cmake)
  foreach(module IN LISTS MODULES)
    list(APPEND expected ${LIBDIR}/lib${module}${LIBRARY_SUFFIX}
                         ${LIBDIR}/pkgconfig/compkit-${module}.pc)
  endforeach()
  string(REPLACE "," ";" HEADERS "${HEADERS}")
  foreach(header IN LISTS HEADERS)
    list(APPEND expected include/compkit/${header})
  endforeach()
  string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
  foreach(program IN LISTS PROGRAMS)
    list(APPEND expected ${BINDIR}/${program} ${MANDIR}/man1/${program}.1)
  endforeach()
  foreach(file IN LISTS expected)
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "not installed: ${file}")
    endif()
  endforeach()
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  foreach(module IN LISTS MODULES)
    run(pkg-config --validate compkit-${module})
  endforeach()
  foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND ${PREFIX}/${BINDIR}/${program} --version
      OUTPUT_VARIABLE version_line RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT version_line MATCHES " ${VERSION}\n$")
      message(FATAL_ERROR "installed ${program} --version: ${status}, "
        "'${version_line}' (expected version ${VERSION})")
    endif()
  endforeach()
  # The sample's helper library is no module.
  file(GLOB_RECURSE stray ${PREFIX}/*hexdump* ${PREFIX}/*pemble*)
  if(stray)
    message(FATAL_ERROR "installed, but not a module: ${stray}")
  endif()
elseif(MODE STREQUAL "find_package")
  configure_and_build(${here}/find_package
    -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCOMPKIT_TEST_PREFIX=${PREFIX}
    -DCOMPKIT_TEST_VERSION=${VERSION})
  run_programs(${WORK_DIR})
elseif(MODE STREQUAL "pkg-config")
  file(REMOVE_RECURSE ${WORK_DIR})
  file(MAKE_DIRECTORY ${WORK_DIR})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
  set(strict -std=c11 -Wall -Wextra -Werror -pedantic ${c_flags})
  # pkg_config(OUT PACKAGE...): the flags of one pkg-config --static call.
  function(pkg_config out)
    execute_process(
      COMMAND pkg-config --static --cflags --libs ${ARGN}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "pkg-config --static --cflags --libs ${ARGN} failed")
    endif()
    list(JOIN ARGN " " packages)
    message(STATUS "${packages}: ${flags}")
    separate_arguments(flags UNIX_COMMAND "${flags}")
    set(${out} ${flags} PARENT_SCOPE)
  endfunction()
  # The compile line the README shows: source first, then pkg-config's flags.
  function(compile source program)
    run(${C_COMPILER} ${strict} ${source} ${ARGN}
        -Wl,-rpath,${PREFIX}/${LIBDIR} -o ${program})
  endfunction()

  foreach(module IN LISTS MODULES)
    pkg_config(flags compkit-${module})
    compile(${here}/programs/${module}.c ${WORK_DIR}/use_${module} ${flags})
  endforeach()
  list(GET MODULES 0 first_module)
  pkg_config(flags compkit-${first_module})
  compile(${here}/programs/version.c ${WORK_DIR}/use_version
    "-DCOMPKIT_EXPECTED_VERSION=\"${VERSION}\"" ${flags})
  run_programs(${WORK_DIR})

  # The README's examples of the modules built, with one pkg-config call
  # naming all those modules.
  include(${here}/../examples/examples.cmake)
  set(packages "")
  foreach(module IN LISTS MODULES)
    list(APPEND packages compkit-${module})
  endforeach()
  pkg_config(flags ${packages})
  file(GLOB examples ${EXAMPLES_DIR}/*.c)
  foreach(source IN LISTS examples)
    compkit_example_modules(${source} "${MODULES}" used)
    if(NOT used)
      continue()
    endif()
    cmake_path(GET source STEM name)
    compile(${source} ${WORK_DIR}/example_${name} ${flags})
    execute_process(COMMAND ${WORK_DIR}/example_${name}
      OUTPUT_QUIET RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "example ${name} failed (${status})")
    endif()
  endforeach()
elseif(MODE STREQUAL "subproject")
  configure_and_build(${here}/subproject
    -DCOMPKIT_SOURCE_DIR=${SOURCE_DIR}
    -DCOMPKIT_TEST_VERSION=${VERSION}
    -DBUILD_SHARED_LIBS=${SHARED})
  run_programs(${WORK_DIR})
else()
  message(FATAL_ERROR "unknown MODE '${MODE}'")
endif()
