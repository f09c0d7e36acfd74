# Run by kestravin_add_chd: chdman createcd into a temporary file, chdman verify on it, then the
# file is put in place. With EXTRACT_BIN, the other way: chdman extractcd of the CHD INPUT into the
# cue OUTPUT and its .bin. chdman's progress output is shown only when a step fails.
#   cmake -DCHDMAN=<chdman> -DINPUT=<cue> -DOUTPUT=<chd> [-DCODEC=<codec>] [-DHUNK_BYTES=<n>] -P make_chd.cmake
#   cmake -DCHDMAN=<chdman> -DINPUT=<chd> -DOUTPUT=<cue> -DEXTRACT_BIN=<bin> -P make_chd.cmake
if(EXTRACT_BIN)
  execute_process(COMMAND ${CHDMAN} extractcd -f -i ${INPUT} -o ${OUTPUT} -ob ${EXTRACT_BIN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "chdman extractcd failed for ${INPUT}:\n${out}")
  endif()
  return()
endif()

set(part ${OUTPUT}.part)
set(args createcd -f -np 2 -i ${INPUT} -o ${part})
if(CODEC)
  list(APPEND args -c ${CODEC})
endif()
if(HUNK_BYTES)
  list(APPEND args -hs ${HUNK_BYTES})
endif()
execute_process(COMMAND ${CHDMAN} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE ${part})
  message(FATAL_ERROR "chdman createcd failed for ${INPUT}:\n${out}")
endif()
execute_process(COMMAND ${CHDMAN} verify -i ${part} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  file(REMOVE ${part})
  message(FATAL_ERROR "chdman wrote a CHD it cannot read back from ${INPUT} (${OUTPUT}):\n${out}")
endif()
file(RENAME ${part} ${OUTPUT})
