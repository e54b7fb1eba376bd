# The target links the sorter built with its probe hooks.
find_package(Threads REQUIRED)
compkit_add_fuzzer(sorter_threads
  SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/sorter_threads.cpp
  LINK compkit_morvel_sort_probe)
if(TARGET fuzz_replay_sorter_threads)
  set_tests_properties(fuzz_replay_sorter_threads PROPERTIES
    LABELS "fuzz-replay;threads")
endif()
