# Writes the game.toml of the bundled demo from its PS-X EXE header (cmake -P).
# Inputs: EXE, BOOT (its name on the disc), DISC (the disc image), SEEDS (its function list), OUTPUT.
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
")
