# compkit_example_modules(SOURCE OUT): the modules an example uses, which are
# the modules whose headers it includes as <compkit/NAME.h>, among MODULES
# (a list). Usable from CMake scripts (-P) as well.
function(compkit_example_modules source modules out)
  file(STRINGS ${source} includes REGEX "^#include <compkit/[a-z_]+\\.h>")
  set(used "")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include <compkit/([a-z_]+)\\.h>.*" "\\1" name
                         "${line}")
    if(name IN_LIST modules)
      list(APPEND used ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES used)
  set(${out} ${used} PARENT_SCOPE)
endfunction()
