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
