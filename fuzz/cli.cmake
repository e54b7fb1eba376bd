# The morvel command's pure parts are built here too when the programs are
# not (the fuzz preset leaves them out).
if(NOT TARGET morvel_cli)
  include(${PROJECT_SOURCE_DIR}/programs/morvel_cli.cmake)
endif()
compkit_add_fuzzer(cli
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/cli.cpp
  LINK morvel_cli compkit::morvel)
if(COMPKIT_BUILD_FUZZ)
  target_compile_options(morvel_cli PRIVATE -fsanitize=fuzzer-no-link)
endif()
