# The hexdump library: sample/hexdump.cpp, callable from other programs,
# tests and fuzz targets. Included by sample/CMakeLists.txt and, when the
# sample is not built, by fuzz/hexdump.cmake.
add_library(compkit_hexdump STATIC ${CMAKE_CURRENT_LIST_DIR}/hexdump.cpp)
add_library(compkit::hexdump ALIAS compkit_hexdump)
target_include_directories(compkit_hexdump PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(compkit_hexdump PRIVATE
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)
target_link_libraries(compkit_hexdump PRIVATE compkit_warnings)
