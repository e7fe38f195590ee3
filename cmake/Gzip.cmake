# cmake -DINPUT=... -DOUTPUT=... -P Gzip.cmake
# Compresses INPUT into OUTPUT as Debian wants documentation compressed: at the
# highest level and without the name and time stamp, so that the same input
# always gives the same bytes. A failure leaves no half-written file.
execute_process(COMMAND gzip -9 -n -c
  INPUT_FILE ${INPUT}
  OUTPUT_FILE ${OUTPUT}.part
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "gzip ${INPUT} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
