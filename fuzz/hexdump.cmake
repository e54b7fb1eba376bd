# The sample, and with it the hexdump library, is not built in every
# configuration (the fuzz preset leaves it out).
if(NOT TARGET compkit_hexdump)
  include(${PROJECT_SOURCE_DIR}/sample/hexdump.cmake)
endif()
compkit_add_fuzzer(hexdump SOURCE hexdump.cpp LINK compkit_hexdump)
# The reference dump the target compares against lives with the tests.
foreach(target fuzz_replay_hexdump hexdump_fuzzer)
  if(TARGET ${target})
    target_include_directories(${target} PRIVATE
      ${PROJECT_SOURCE_DIR}/tests/sample)
  endif()
endforeach()
if(COMPKIT_BUILD_FUZZ)
  target_compile_options(compkit_hexdump PRIVATE -fsanitize=fuzzer-no-link)
endif()
