compkit_add_fuzzer(sorter
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/sorter.cpp
  LINK compkit::morvel)
