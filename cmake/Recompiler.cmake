# Code translated ahead of time by our static recompiler (tools/recompiler) at build time.
#
# kestravin_recompile(<name>
#     EXE <file>                      PS-X EXE to translate
#     [DEPENDS <targets or files...>] what produces the EXE (e.g. mips_<program>)
#     [GAME_TOML <file>]              reads its [recompiler] section (seeds, discovery, patches)
#     [SEEDS <file>]                  extra function entries, one hexadecimal address a line
#     [DISCOVERY whole-image|reachable]
#     [UNITS <n>]                     function units compiled in parallel (default 4)
#     [NAMESPACE <ns>]                wraps every generated symbol, so several programs can share
#                                     one binary (tests, benchmarks)
#     [TEST])                         a program only tests run: compiled without the inlining
#                                     limits that game code keeps for speed (much cheaper to build)
#
# kestravin_recompile_bios(<name>
#     IMAGE <file> LAYOUT <file>      BIOS image and the layout file written with it
#     [DEPENDS ...] [UNITS <n>] [NAMESPACE <ns>])
#
# kestravin_add_game(<program>
#     NAME <name>                     stem of the generated code (recompiled_<name>)
#     GAME_TOML <file>                the game's game.toml: [game] names the executable, [recompiler]
#                                     its seeds, discovery and patches
#     DIR <dir>                       where <program> is built; game.toml is written beside it
#     [UNITS <n>]
#     [DEPENDS <targets...>])         what lays out the game's files, when the build makes them
# The build of a game of the user's own (KESTRAVIN_GAME): translates the executable game.toml names
# where it lies, links the code into the executable target <program> and writes <dir>/game.toml, the
# same file with every path absolute, where the program looks for it. The executable, the discs and
# the seed file are read from where game.toml says; the build changes none of them.
#
# All write ${CMAKE_BINARY_DIR}/recompiled/<name>/<name>_*.{h,cpp} and build them into the OBJECT
# library recompiled_<name> (objects, so the static constructor that installs the tables or
# registers the image is always linked). Its property RECOMPILED_DIR holds the folder.

# [depfile]: a dependency file the tool writes, naming inputs found only while it runs.
function(kestravin_recompiled_library name units has_text fast_code args deps)
  # Game code (fast_code) is where guest time goes, so it gets the inlining limits below; the
  # BIOS's large units, and programs only tests run, build several times faster without them.
  set(dir ${CMAKE_BINARY_DIR}/recompiled/${name})
  set(outputs ${dir}/${name}_decls.h ${dir}/${name}_dispatch.cpp)
  if(has_text)
    list(APPEND outputs ${dir}/${name}_text.cpp)
  endif()
  math(EXPR last "${units} - 1")
  foreach(k RANGE ${last})
    list(APPEND outputs ${dir}/${name}_unit${k}.cpp)
  endforeach()
  set(depfile "")
  if(ARGC GREATER 6)
    list(APPEND args --depfile ${ARGV6})
    set(depfile DEPFILE ${ARGV6})
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND psxrecomp ${args} --out-dir ${dir} --stem ${name} --units ${units} --quiet
    DEPENDS ${deps} psxrecomp
    ${depfile}
    COMMENT "Recompiling ${name}"
    VERBATIM)

  add_library(recompiled_${name} OBJECT ${outputs})
  kestravin_target_defaults(recompiled_${name})
  # Generated functions are large; without these limits the compiler stops inlining the runtime's
  # per-instruction routines into them, and every guest instruction becomes a call.
  if(fast_code)
    # (GCC's parameters; Clang has none of these names.)
    target_compile_options(recompiled_${name} PRIVATE
      "$<$<CXX_COMPILER_ID:GNU>:--param=large-function-growth=100000;--param=max-inline-insns-single=1000;--param=inline-unit-growth=100000>")
  endif()
  set_target_properties(recompiled_${name} PROPERTIES RECOMPILED_DIR ${dir})
endfunction()

function(kestravin_recompile name)
  cmake_parse_arguments(ARG "TEST" "EXE;GAME_TOML;SEEDS;DISCOVERY;UNITS;NAMESPACE" "DEPENDS" ${ARGN})
  if(NOT ARG_EXE)
    message(FATAL_ERROR "kestravin_recompile(${name}): no EXE")
  endif()
  if(NOT ARG_UNITS)
    set(ARG_UNITS 4)
  endif()
  set(args --exe ${ARG_EXE})
  set(deps ${ARG_EXE} ${ARG_DEPENDS})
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
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()
  set(fast_code TRUE)
  if(ARG_TEST)
    set(fast_code FALSE)
  endif()
  kestravin_recompiled_library(${name} ${ARG_UNITS} TRUE ${fast_code} "${args}" "${deps}")
endfunction()

function(kestravin_recompile_bios name)
  cmake_parse_arguments(ARG "" "IMAGE;LAYOUT;UNITS;NAMESPACE" "DEPENDS" ${ARGN})
  if(NOT ARG_IMAGE OR NOT ARG_LAYOUT)
    message(FATAL_ERROR "kestravin_recompile_bios(${name}): IMAGE and LAYOUT are required")
  endif()
  if(NOT ARG_UNITS)
    set(ARG_UNITS 2)
  endif()
  set(args --bios ${ARG_IMAGE} --layout ${ARG_LAYOUT})
  if(ARG_NAMESPACE)
    list(APPEND args --namespace ${ARG_NAMESPACE})
  endif()
  kestravin_recompiled_library(${name} ${ARG_UNITS} FALSE FALSE "${args}" "${ARG_IMAGE};${ARG_LAYOUT};${ARG_DEPENDS}")
endfunction()

function(kestravin_add_game program)
  cmake_parse_arguments(ARG "" "NAME;GAME_TOML;DIR;UNITS" "DEPENDS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_GAME_TOML OR NOT ARG_DIR)
    message(FATAL_ERROR "kestravin_add_game(${program}): NAME, GAME_TOML and DIR are required")
  endif()
  get_filename_component(toml ${ARG_GAME_TOML} ABSOLUTE)
  if(NOT EXISTS ${toml} OR IS_DIRECTORY ${toml})
    message(FATAL_ERROR "kestravin_add_game(${program}): no game.toml at ${toml}")
  endif()
  if(NOT ARG_UNITS)
    set(ARG_UNITS 4)
  endif()
  # The executable and the seed file come from game.toml, so the tool names them in its depfile.
  kestravin_recompiled_library(${ARG_NAME} ${ARG_UNITS} TRUE TRUE "--game;${toml}" "${toml};${ARG_DEPENDS}"
                               ${CMAKE_BINARY_DIR}/recompiled/${ARG_NAME}/${ARG_NAME}.d)
  target_link_libraries(${program} PRIVATE recompiled_${ARG_NAME})
  set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ARG_DIR})

  set(bundled ${ARG_DIR}/game.toml)
  add_custom_command(
    OUTPUT ${bundled}
    COMMAND psxrecomp --game ${toml} --write-game-toml ${bundled}
    DEPENDS ${toml} psxrecomp ${ARG_DEPENDS}
    COMMENT "Writing game.toml beside ${program}"
    VERBATIM)
  add_custom_target(${ARG_NAME}_bundle ALL DEPENDS ${bundled})
  add_dependencies(${program} ${ARG_NAME}_bundle)
endfunction()
