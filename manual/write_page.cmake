# Writes a program's manual page: cmake -DPROGRAM=... -DOUTPUT=... -P write_page.cmake
# runs "PROGRAM --man" and keeps what it prints in OUTPUT, or stops the build
# when it fails.
execute_process(COMMAND "${PROGRAM}" --man OUTPUT_FILE "${OUTPUT}.part" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUTPUT}.part")
  message(FATAL_ERROR "${PROGRAM} --man failed: ${status}")
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
