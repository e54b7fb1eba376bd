# tanvik_suffix_sort_threads and morvelCompressThreads at 1, 2, 4 and 8
# threads against libdivsufsort and bzip2 -9 on the corpus.
find_package(BZip2 REQUIRED)
add_executable(threads_bench ${CMAKE_CURRENT_SOURCE_DIR}/threads_bench.cpp)
target_link_libraries(threads_bench PRIVATE
  compkit::morvel PkgConfig::DIVSUFSORT BZip2::BZip2 compkit_warnings)
