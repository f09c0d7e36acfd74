# Build helpers shared by the program, the tests, the tools and the benchmarks.

set(KESTRAVIN_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(KESTRAVIN_WERROR)
  list(APPEND KESTRAVIN_WARNINGS -Werror)
endif()
if(KESTRAVIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set_property(GLOBAL PROPERTY KESTRAVIN_MODULES "")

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
  target_link_libraries(kv_${name} PUBLIC PkgConfig::SDL2 ZLIB::ZLIB fmt::fmt toml11::toml11
                        Threads::Threads ${CMAKE_DL_LIBS})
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
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>"
                        PkgConfig::SDL2 ZLIB::ZLIB fmt::fmt toml11::toml11
                        Threads::Threads ${CMAKE_DL_LIBS})
endfunction()
