# compkit_consumer_programs(MODULE...): one executable use_MODULE per module,
# built from programs/MODULE.c and linked with compkit::MODULE, wherever that
# target comes from (the build tree or an installed package).
function(compkit_consumer_programs)
  foreach(module IN LISTS ARGN)
    set(source ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/programs/${module}.c)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "no consumer program for module ${module}: "
        "add tests/consumer/programs/${module}.c")
    endif()
    add_executable(use_${module} ${source})
    target_link_libraries(use_${module} PRIVATE compkit::${module})
    target_compile_options(use_${module} PRIVATE -Wall -Wextra -Werror -pedantic)
    set_target_properties(use_${module} PROPERTIES
      C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  endforeach()
endfunction()

# compkit_consumer_version_program(VERSION MODULE): the executable use_version
# from programs/version.c, which checks the version macros against VERSION;
# the header comes with compkit::MODULE, as with any module.
function(compkit_consumer_version_program version module)
  add_executable(use_version
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/programs/version.c)
  target_link_libraries(use_version PRIVATE compkit::${module})
  target_compile_definitions(use_version PRIVATE
    "COMPKIT_EXPECTED_VERSION=\"${version}\"")
  target_compile_options(use_version PRIVATE -Wall -Wextra -Werror -pedantic)
  set_target_properties(use_version PROPERTIES
    C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
endfunction()
