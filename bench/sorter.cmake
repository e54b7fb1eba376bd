# tanvik_suffix_sort against libdivsufsort on the corpus.
add_executable(sorter_bench ${CMAKE_CURRENT_SOURCE_DIR}/sorter_bench.cpp)
target_link_libraries(sorter_bench PRIVATE
  compkit::morvel PkgConfig::DIVSUFSORT compkit_warnings)
# The adversarial blocks are made as the tests make them.
target_include_directories(sorter_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/morvel)

# The same program on a probe build of the sorter: reports the deepest
# recursion of every sort instead of timing it.
add_executable(sorter_depth_probe ${CMAKE_CURRENT_SOURCE_DIR}/sorter_bench.cpp)
target_link_libraries(sorter_depth_probe PRIVATE
  compkit_morvel_sort_probe PkgConfig::DIVSUFSORT compkit_warnings)
target_include_directories(sorter_depth_probe PRIVATE
  ${PROJECT_SOURCE_DIR}/tests/morvel)
