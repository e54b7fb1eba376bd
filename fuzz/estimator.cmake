compkit_add_fuzzer(estimator
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/estimator.cpp
  LINK compkit::morvel)
