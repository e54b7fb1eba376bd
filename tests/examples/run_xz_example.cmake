# Runs the xz example and decodes its standard output with the xz tool: the
# stream must be complete and hold the example's text.
#   cmake -DEXAMPLE=... -DXZ_TOOL=... -DWORK=... -P run_xz_example.cmake
execute_process(COMMAND ${EXAMPLE} OUTPUT_FILE ${WORK}.xz RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the example failed (${status})")
endif()
execute_process(COMMAND ${XZ_TOOL} --decompress --stdout ${WORK}.xz
  OUTPUT_VARIABLE text RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "xz could not decode the example's stream (${status})")
endif()
if(NOT text STREQUAL "TOTO TOTO\n")
  message(FATAL_ERROR "the stream holds '${text}'")
endif()
