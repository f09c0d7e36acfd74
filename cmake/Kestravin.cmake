# Build helpers shared by the program, the tests, the tools and the benchmarks.

set(KESTRAVIN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# GCC 12's flow-based buffer warnings misfire inside std::string and std::vector (operator+
# chains, assignments of literals, inserts at -O3): whether they fire depends on inlining and
# even on the length of the build folder's path baked into a test, so they would fail builds at
# random. The sanitizer pass checks the real thing at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KESTRAVIN_WARNINGS -Wno-array-bounds -Wno-restrict -Wno-stringop-overflow
       -Wno-stringop-overread)
endif()
if(KESTRAVIN_WERROR)
  list(APPEND KESTRAVIN_WARNINGS -Werror)
endif()
if(KESTRAVIN_SANITIZE)
  # -O1 -g whatever the build type: reports with lines and variables, a suite that still runs
  # fast, and a third of the compile time of a sanitized -O2 build. These come after the build
  # type's flags on the command line, so they win.
  # Undefined behaviour ends the test that meets it: a report that only prints would pass.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -O1 -g)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  # Under the sanitizers GCC's flow analysis reports uninitialised reads inside the standard
  # library (std::function moves in <regex>, for one) that do not exist; the sanitizers check
  # real reads at run time.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    list(APPEND KESTRAVIN_WARNINGS -Wno-maybe-uninitialized)
  endif()
endif()

set_property(GLOBAL PROPERTY KESTRAVIN_MODULES "")

# What every module library links publicly (their headers and definitions reach everything that
# links the runtime). The TOML library is not among them: only the configuration module uses it.
set(KESTRAVIN_MODULE_DEPS PkgConfig::SDL2 ZLIB::ZLIB fmt::fmt Threads::Threads ${CMAKE_DL_LIBS})

# kestravin_add_module(<name> <folder> [EXCLUDE files...])
# A static library kv_<name> from every .cpp/.c file directly in <folder>; nothing when the folder
# has no sources yet.
function(kestravin_add_module name folder)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_SOURCE_DIR}/${folder}/${ex})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_library(kv_${name} STATIC ${srcs})
  kestravin_target_defaults(kv_${name})
  target_link_libraries(kv_${name} PUBLIC ${KESTRAVIN_MODULE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KESTRAVIN_MODULES kv_${name})
endfunction()

function(kestravin_target_defaults target)
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${KESTRAVIN_WARNINGS})
endfunction()

# Links every module library as one group, so their mutual references resolve in any order.
function(kestravin_link_runtime target)
  get_property(mods GLOBAL PROPERTY KESTRAVIN_MODULES)
  kestravin_target_defaults(${target})
  list(JOIN mods "," joined)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>" ${KESTRAVIN_MODULE_DEPS})
endfunction()
