# The morvel command's pure parts (sizes, plans, rows, escaped names): a
# library of their own, for the program, its tests and the fuzz target.
add_library(morvel_cli STATIC ${CMAKE_CURRENT_LIST_DIR}/morvel_cli.c)
target_include_directories(morvel_cli PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(morvel_cli PUBLIC compkit::morvel
  PRIVATE compkit_warnings)
