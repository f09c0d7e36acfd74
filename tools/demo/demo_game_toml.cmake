# Writes the game.toml of the bundled demo from its PS-X EXE header (cmake -P).
# Inputs: EXE, BOOT (its name on the disc), DISC (the disc image), SEEDS (its function list), ELF
# and OVERLAY_ELF (the ELFs of the EXE and of the overlay), READELF (the cross readelf), OUTPUT.
cmake_minimum_required(VERSION 3.25)

file(READ ${EXE} header LIMIT 64 HEX)
string(LENGTH "${header}" digits)
if(digits LESS 128 OR NOT header MATCHES "^50532d5820455845")
  message(FATAL_ERROR "demo: ${EXE} is no PS-X EXE")
endif()

# The little-endian word at byte `offset`, as "0x" and eight upper-case digits.
function(header_word out offset)
  math(EXPR at "${offset} * 2")
  set(v "")
  foreach(k 6 4 2 0)
    math(EXPR from "${at} + ${k}")
    string(SUBSTRING "${header}" ${from} 2 byte)
    string(APPEND v "${byte}")
  endforeach()
  string(TOUPPER "${v}" v)
  set(${out} "0x${v}" PARENT_SCOPE)
endfunction()

# Guest addresses of symbols, as "0x" and eight upper-case digits.
if(NOT READELF OR NOT ELF OR NOT OVERLAY_ELF)
  message(FATAL_ERROR "demo: no readelf or ELFs to find the widescreen addresses in")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/Hex8.cmake)
# `out` the address of `symbol` in `elf`, `out`_end the address just past it.
function(symbol_address out elf symbol)
  execute_process(COMMAND ${READELF} -sW ${elf} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed OR NOT symbols MATCHES "([0-9a-fA-F]+) +([0-9]+) +[A-Z]+ +GLOBAL +DEFAULT +[0-9]+ ${symbol}\n")
    message(FATAL_ERROR "demo: ${elf} has no ${symbol}")
  endif()
  hex8(at "0x${CMAKE_MATCH_1}")
  hex8(end "0x${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
  set(${out} "${at}" PARENT_SCOPE)
  set(${out}_end "${end}" PARENT_SCOPE)
endfunction()
# The HUD's packets (demo_scene.c) and the overlay's two edge tests (overlay/overlay.c).
symbol_address(hud ${ELF} demo_hud_packets)
symbol_address(cull_left ${OVERLAY_ELF} overlay_cull_left_site)
symbol_address(cull_right ${OVERLAY_ELF} overlay_cull_right_site)

header_word(entry 0x10)
header_word(load 0x18)
header_word(size 0x1C)
math(EXPR text_size "(${size} + 0xFFF) & ~0xFFF" OUTPUT_FORMAT HEXADECIMAL)

file(WRITE ${OUTPUT}
"# The game compiled into this build: the Kestravin demo. Its executable is read from the disc.
[game]
name = \"Kestravin Demo\"
id = \"KSTV-00001\"
exe = \"${BOOT}\"
load_address = \"${load}\"
entry_pc = \"${entry}\"
text_size = \"${text_size}\"
stack_base = \"0x801FFFF0\"
discs = [\"${DISC}\"]

# Player 1 plays on the first game controller connected, as a digital pad; the keyboard's bindings
# count as well, with or without one.
[controller]
p1_device = \"auto\"
p1_mode = \"digital\"

[recompiler]
seeds = \"${SEEDS}\"

# Code the game loads at run time (its overlay) runs in the interpreter until the overlay
# toolchain beside the program has compiled what was captured of it; compiled overlays are kept in
# cache/ beside the program and loaded at the next start.
[runtime]
overlay_cache = true

# Widescreen, for a run whose display aspect a plugin makes wider than 4:3 (the demo's own,
# \"kestravin-demo.widescreen\", which a mod package switches on, chooses 16:9): once the game
# has started, every frame but the 24-bit ones is drawn into a wider picture (native_wide,
# full_2d: the whole scene is one picture, its 2D panels and its 3D alike), the HUD's packets (the
# picture panel, in the right third) move out to the picture's right edge, and the overlay's cull
# of the lanterns beyond the 4:3 edges moves both its edges out by the margin (its right < 0 test
# an SLTI against a lower bound, its left < 320 test an SLTI against the width). At 4:3 none of it
# changes anything.
[widescreen]
native_wide = true
full_2d = true
nw_left_hud_packet_lo = \"${hud}\"
nw_left_hud_packet_hi = \"${hud_end}\"

[widescreen.cull]
slti_lower_sites = [\"${cull_left}\"]
slti_sites = [\"${cull_right}\"]
")
