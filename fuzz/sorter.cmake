# The target links the sorter built with its probe hooks, which can lower
# the length from which the deep first sort runs.
compkit_add_fuzzer(sorter
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/sorter.cpp
  LINK compkit_morvel_sort_probe)
