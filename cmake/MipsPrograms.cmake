# MIPS R3000A programs built at build time with Debian's mipsel cross toolchain (installed by
# scripts/setup): test programs wrapped into PS-X EXEs, and raw images such as a BIOS ROM.
#
# kestravin_add_mips_program(<name>
#     SOURCES <.S/.c files...>          relative to the calling folder or absolute
#     [LINKER_SCRIPT <file>]            default: tools/psxexe/psxexe.ld (.text at 0x80010000)
#     [ENTRY <symbol>]                  default: _start
#     [STACK <addr>] [STACK_SIZE <n>]   s_addr / s_size of the EXE header
#     [INCLUDE_DIRECTORIES <dirs...>] [COMPILE_OPTIONS <flags...>] [DEPENDS <files...>]
#     [BINARY]                          also write <name>.bin (objcopy -O binary)
#     [FUNCTIONS]                       also write <name>.functions, the function symbols as a
#                                       recompiler seed file (for code reached only by pointer)
#     [NO_EXE])                         no PS-X EXE (for images that are not programs)
#
# Writes ${CMAKE_BINARY_DIR}/mips/<name>.elf, <name>.exe, <name>.bin and <name>.functions, built
# by the target mips_<name>, whose properties MIPS_ELF, MIPS_EXE, MIPS_BIN and MIPS_FUNCTIONS hold
# the paths. Programs are
# freestanding: no C library and no libgcc (Debian's libgcc is not built for the R3000A), so C
# code avoids 64-bit division and floating point.

find_program(KESTRAVIN_MIPS_CC mipsel-linux-gnu-gcc)
find_program(KESTRAVIN_MIPS_LD mipsel-linux-gnu-ld)
find_program(KESTRAVIN_MIPS_OBJCOPY mipsel-linux-gnu-objcopy)
find_program(KESTRAVIN_MIPS_READELF mipsel-linux-gnu-readelf)

set(KESTRAVIN_MIPS_FLAGS
    -march=r3000 -mabi=32 -EL -mno-abicalls -fno-pic -G0 -msoft-float
    -O2 -ffreestanding -fno-builtin -nostdlib -fno-asynchronous-unwind-tables -fno-unwind-tables)

function(kestravin_add_mips_program name)
  cmake_parse_arguments(ARG "BINARY;FUNCTIONS;NO_EXE" "LINKER_SCRIPT;ENTRY;STACK;STACK_SIZE"
                        "SOURCES;INCLUDE_DIRECTORIES;COMPILE_OPTIONS;DEPENDS" ${ARGN})
  if(NOT KESTRAVIN_MIPS_CC OR NOT KESTRAVIN_MIPS_LD OR NOT KESTRAVIN_MIPS_OBJCOPY)
    message(FATAL_ERROR "MIPS program ${name}: the mipsel cross toolchain is missing "
                        "(gcc-mipsel-linux-gnu, binutils-mipsel-linux-gnu); run scripts/setup")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "MIPS program ${name}: no SOURCES")
  endif()
  if(NOT ARG_LINKER_SCRIPT)
    set(ARG_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/tools/psxexe/psxexe.ld)
  endif()
  get_filename_component(script ${ARG_LINKER_SCRIPT} ABSOLUTE)
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY _start)
  endif()

  set(out ${CMAKE_BINARY_DIR}/mips)
  set(exe "")
  set(bin "")
  set(objdir ${out}/${name}.objs)
  set(flags ${KESTRAVIN_MIPS_FLAGS} ${ARG_COMPILE_OPTIONS} -I${CMAKE_SOURCE_DIR})
  foreach(dir ${ARG_INCLUDE_DIRECTORIES})
    get_filename_component(dir ${dir} ABSOLUTE)
    list(APPEND flags -I${dir})
  endforeach()

  set(objs "")
  set(index 0)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    # The index keeps objects of equally named sources from different folders apart.
    set(obj ${objdir}/${index}_${base}.o)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${KESTRAVIN_MIPS_CC} ${flags} -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs} ${ARG_DEPENDS}
      DEPFILE ${obj}.d
      COMMENT "MIPS ${name}: ${base}"
      VERBATIM)
    list(APPEND objs ${obj})
    math(EXPR index "${index} + 1")
  endforeach()

  set(elf ${out}/${name}.elf)
  add_custom_command(
    OUTPUT ${elf}
    COMMAND ${KESTRAVIN_MIPS_LD} -EL -nostdlib --no-warn-rwx-segments -T ${script} -e ${ARG_ENTRY}
            -o ${elf} ${objs}
    DEPENDS ${objs} ${script}
    COMMENT "MIPS ${name}: linking ${name}.elf"
    VERBATIM)
  set(outputs ${elf})

  if(NOT ARG_NO_EXE)
    set(exe ${out}/${name}.exe)
    set(stack_args "")
    if(ARG_STACK)
      list(APPEND stack_args --stack ${ARG_STACK})
    endif()
    if(ARG_STACK_SIZE)
      list(APPEND stack_args --stack-size ${ARG_STACK_SIZE})
    endif()
    add_custom_command(
      OUTPUT ${exe}
      COMMAND psxexe ${stack_args} ${elf} ${exe}
      DEPENDS ${elf} psxexe
      COMMENT "MIPS ${name}: writing ${name}.exe"
      VERBATIM)
    list(APPEND outputs ${exe})
  endif()

  if(ARG_BINARY)
    set(bin ${out}/${name}.bin)
    add_custom_command(
      OUTPUT ${bin}
      COMMAND ${KESTRAVIN_MIPS_OBJCOPY} -O binary ${elf} ${bin}
      DEPENDS ${elf}
      COMMENT "MIPS ${name}: writing ${name}.bin"
      VERBATIM)
    list(APPEND outputs ${bin})
  endif()

  set(functions "")
  if(ARG_FUNCTIONS)
    set(functions ${out}/${name}.functions)
    add_custom_command(
      OUTPUT ${functions}
      COMMAND ${CMAKE_COMMAND} -DREADELF=${KESTRAVIN_MIPS_READELF} -DELF=${elf} -DOUTPUT=${functions}
              -P ${CMAKE_SOURCE_DIR}/cmake/MipsFunctions.cmake
      DEPENDS ${elf} ${CMAKE_SOURCE_DIR}/cmake/MipsFunctions.cmake
      COMMENT "MIPS ${name}: listing its functions"
      VERBATIM)
    list(APPEND outputs ${functions})
  endif()

  add_custom_target(mips_${name} ALL DEPENDS ${outputs})
  set_target_properties(mips_${name} PROPERTIES MIPS_ELF ${elf} MIPS_EXE "${exe}" MIPS_BIN "${bin}"
                        MIPS_FUNCTIONS "${functions}")
endfunction()
