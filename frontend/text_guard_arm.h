// The reference copy of the game's executable text that the text-image guard compares guest RAM
// against: the game's PS-X EXE without its 2048-byte header, registered at its load address. It
// comes from the executable file the game configuration names, unless the disc holds another
// executable (the file of that name in the root directory, or the boot file SYSTEM.CNF names):
// the disc's is what runs, so it is taken then, and when there is no such file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The boot file of SYSTEM.CNF's bytes: what follows the first "cdrom:" (in any case), without
// leading slashes, up to a NUL, tab, line end, space or ";" (at most 65 bytes), then only the
// part after its last slash. Empty when there is no "cdrom:".
std::string system_cnf_boot_name(const uint8_t* bytes, size_t size);

// Registers the image with the guard, or writes the warning that it stays unarmed. Where the
// program carries compiled game code, the image holds the bytes that code was compiled from: the
// pages of an executable that differs from them, or holds code beyond them, are marked as changed
// code, which the interpreter runs.
void arm_text_image_guard(const std::string& exe_path, uint32_t load_address, const std::string& disc_path);
