# Writes the function symbols of a MIPS ELF as a recompiler seed file, one "ADDRESS NAME" a line
# in address order (cmake -P). Inputs: READELF, ELF, OUTPUT.
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${READELF} -sW ${ELF} OUTPUT_VARIABLE symtab RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${ELF}")
endif()
set(lines "")
string(REPLACE "\n" ";" rows "${symtab}")
foreach(row ${rows})
  if(row MATCHES "^ *[0-9]+: ([0-9a-f]+) +(0x[0-9a-f]+|[0-9]+) +FUNC +[A-Z]+ +[A-Z]+ +[A-Z0-9]+ +([^ ]+)$")
    list(APPEND lines "${CMAKE_MATCH_1} ${CMAKE_MATCH_3}")
  endif()
endforeach()
list(SORT lines)
list(JOIN lines "\n" text)
file(WRITE ${OUTPUT} "# Functions of ${ELF}\n${text}\n")
