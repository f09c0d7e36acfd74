# Writes spu/spu_gauss_table.h from spu/data/spu_gauss_table.txt (the console's documented
# interpolation table). Run from the repository root after changing the data file:
#   cmake -P spu/data/gauss_table_to_header.cmake
set(in ${CMAKE_CURRENT_LIST_DIR}/spu_gauss_table.txt)
set(out ${CMAKE_CURRENT_LIST_DIR}/../spu_gauss_table.h)
file(STRINGS ${in} lines)
set(values "")
foreach(line ${lines})
  if(line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCHALL "-?[0-9]+" nums "${line}")
  list(APPEND values ${nums})
endforeach()
list(LENGTH values n)
if(NOT n EQUAL 512)
  message(FATAL_ERROR "${in}: expected 512 values, found ${n}")
endif()
set(body "")
set(row "")
set(count 0)
foreach(v ${values})
  string(APPEND row " ${v},")
  math(EXPR count "${count} + 1")
  if(count EQUAL 8)
    string(APPEND body "   ${row}\n")
    set(row "")
    set(count 0)
  endif()
endforeach()
file(WRITE ${out} "// Generated from spu/data/spu_gauss_table.txt by spu/data/gauss_table_to_header.cmake; do not edit.
// The console's 4-point Gaussian interpolation table (public hardware documentation).
#pragma once

#include <cstdint>

inline constexpr int16_t spu_gauss_table[512] = {
${body}};
")
