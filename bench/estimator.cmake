# morvelCompress against bzip2 -9 (libbz2) and xzCompress on the corpus.
find_package(BZip2 REQUIRED)
find_package(Threads REQUIRED)
add_executable(estimator_bench ${CMAKE_CURRENT_SOURCE_DIR}/estimator_bench.cpp)
target_link_libraries(estimator_bench PRIVATE
  compkit::morvel compkit::xz BZip2::BZip2 Threads::Threads compkit_warnings)
