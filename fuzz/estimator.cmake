# The target links the module built with the sorter's probe hooks, left at
# the library's settings, so that the fuzz build instruments the estimator
# and the sorter under it.
compkit_add_fuzzer(estimator
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/estimator.cpp
  LINK compkit_morvel_sort_probe)
