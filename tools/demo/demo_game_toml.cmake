# Writes the game.toml of the bundled demo from its PS-X EXE header (cmake -P).
# Inputs: EXE, BOOT (its name on the disc), DISC (the disc image), SEEDS (its function list), ELF
# and READELF (the ELF the EXE was made from, the cross readelf), OUTPUT.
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

# The HUD's packets (demo_hud_packets in demo_scene.c): "0x" and eight upper-case digits of their
# first address and of the address just past them.
if(NOT READELF OR NOT ELF)
  message(FATAL_ERROR "demo: no readelf or ELF to find the HUD's packets in")
endif()
execute_process(COMMAND ${READELF} -sW ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed OR NOT symbols MATCHES "([0-9a-fA-F]+) +([0-9]+) +OBJECT +GLOBAL +DEFAULT +[0-9]+ demo_hud_packets\n")
  message(FATAL_ERROR "demo: ${ELF} has no demo_hud_packets")
endif()
math(EXPR hud_lo "0x${CMAKE_MATCH_1}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR hud_hi "0x${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}" OUTPUT_FORMAT HEXADECIMAL)
string(SUBSTRING "${hud_lo}" 2 -1 hud_lo)
string(SUBSTRING "${hud_hi}" 2 -1 hud_hi)
string(TOUPPER "${hud_lo}" hud_lo)
string(TOUPPER "${hud_hi}" hud_hi)
string(PREPEND hud_lo "0x")
string(PREPEND hud_hi "0x")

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
# full_2d: the whole scene is one picture, its 2D panels and its 3D alike), and the HUD's packets
# (the picture panel, in the right third) move out to the picture's right edge. At 4:3 none of it
# changes anything.
[widescreen]
native_wide = true
full_2d = true
nw_left_hud_packet_lo = \"${hud_lo}\"
nw_left_hud_packet_hi = \"${hud_hi}\"
")
