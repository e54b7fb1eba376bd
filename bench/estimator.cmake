# morvelCompress against bzip2 -9 (libbz2) and xzCompress on the corpus.
find_package(BZip2 REQUIRED)
find_package(Threads REQUIRED)
# It times the estimate's own steps through the estimator's private header,
# so the module's objects are linked in directly: a shared library hides
# them.
add_executable(estimator_bench ${CMAKE_CURRENT_SOURCE_DIR}/estimator_bench.cpp
  $<TARGET_OBJECTS:compkit_morvel>)
target_include_directories(estimator_bench PRIVATE
  ${PROJECT_SOURCE_DIR}/compressors/morvel)
target_link_libraries(estimator_bench PRIVATE
  compkit::morvel compkit::xz BZip2::BZip2 Threads::Threads compkit_warnings)
