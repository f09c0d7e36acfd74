# Programs translated ahead of time by our static recompiler (tools/recompiler) at build time.
#
# kestravin_recompile(<name>
#     EXE <file>                      PS-X EXE to translate
#     [DEPENDS <targets or files...>] what produces the EXE (e.g. mips_<program>)
#     [GAME_TOML <file>]              reads its [recompiler] section (seeds, discovery, patches)
#     [SEEDS <file>]                  extra function entries, one hexadecimal address a line
#     [DISCOVERY whole-image|reachable]
#     [UNITS <n>]                     function units compiled in parallel (default 4)
#     [RUNTIME_HEADER <include>]      header of the runtime routines (default the runtime's own)
#     [NAMESPACE <ns>])               wraps every generated symbol, so several programs can share
#                                     one binary (tests, benchmarks)
#
# Writes ${CMAKE_BINARY_DIR}/recompiled/<name>/<name>_*.{h,cpp} and builds them into the OBJECT
# library recompiled_<name> (objects, so the static constructor that declares
# continuation-passing mode is always linked). Its property RECOMPILED_DIR holds the folder.
function(kestravin_recompile name)
  cmake_parse_arguments(ARG "" "EXE;GAME_TOML;SEEDS;DISCOVERY;UNITS;RUNTIME_HEADER;NAMESPACE" "DEPENDS" ${ARGN})
  if(NOT ARG_EXE)
    message(FATAL_ERROR "kestravin_recompile(${name}): no EXE")
  endif()
  if(NOT ARG_UNITS)
    set(ARG_UNITS 4)
  endif()
  set(dir ${CMAKE_BINARY_DIR}/recompiled/${name})
  set(args --exe ${ARG_EXE} --out-dir ${dir} --stem ${name} --units ${ARG_UNITS} --quiet)
  set(deps ${ARG_EXE} psxrecomp ${ARG_DEPENDS})
  if(ARG_GAME_TOML)
    list(APPEND args --game ${ARG_GAME_TOML})
    list(APPEND deps ${ARG_GAME_TOML})
  endif()
  if(ARG_SEEDS)
    list(APPEND args --seeds ${ARG_SEEDS})
    list(APPEND deps ${ARG_SEEDS})
  endif()
  if(ARG_DISCOVERY)
    list(APPEND args --discovery ${ARG_DISCOVERY})
  endif()
  if(ARG_RUNTIME_HEADER)
    list(APPEND args --runtime-header ${ARG_RUNTIME_HEADER})
  endif()
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()

  set(outputs ${dir}/${name}_decls.h ${dir}/${name}_dispatch.cpp ${dir}/${name}_text.cpp)
  math(EXPR last "${ARG_UNITS} - 1")
  foreach(k RANGE ${last})
    list(APPEND outputs ${dir}/${name}_unit${k}.cpp)
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND psxrecomp ${args}
    DEPENDS ${deps}
    COMMENT "Recompiling ${name}"
    VERBATIM)

  add_library(recompiled_${name} OBJECT ${outputs})
  kestravin_target_defaults(recompiled_${name})
  set_target_properties(recompiled_${name} PROPERTIES RECOMPILED_DIR ${dir})
endfunction()
