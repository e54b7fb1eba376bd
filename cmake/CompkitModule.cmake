# Warning flags shared by every target of the project.
add_library(compkit_warnings INTERFACE)
target_compile_options(compkit_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wformat=2 -Wundef)

# compkit_add_module(NAME SOURCES src... [PUBLIC_LINK lib...] [PRIVATE_LINK lib...])
#
# A module is a position-independent static library named after the module
# (libNAME.a), with the target compkit_NAME and the alias compkit::NAME. Its
# header sits beside its sources. Module code must not need the C++ runtime:
# it is compiled without exceptions and RTTI, so that a C program links it
# with the C compiler alone.
function(compkit_add_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  set(target compkit_${name})
  add_library(${target} ${ARG_SOURCES})
  add_library(compkit::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    POSITION_INDEPENDENT_CODE ON
    EXPORT_NAME ${name})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>
    $<INSTALL_INTERFACE:include/compkit>)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:compkit_warnings>)
  if(ARG_PUBLIC_LINK)
    target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINK})
  endif()
  if(ARG_PRIVATE_LINK)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_LINK})
  endif()
  set_property(GLOBAL APPEND PROPERTY COMPKIT_MODULES ${name})
endfunction()
