# cmake -DPROGRAM=... -DARGUMENT=... -DOUTPUT=... -P RunToFile.cmake
# Runs PROGRAM ARGUMENT and keeps its standard output in OUTPUT; a failure
# fails the build and leaves no half-written file.
execute_process(COMMAND ${PROGRAM} ${ARGUMENT}
  OUTPUT_FILE ${OUTPUT}.part
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.part)
  message(FATAL_ERROR "${PROGRAM} ${ARGUMENT} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.part ${OUTPUT})
