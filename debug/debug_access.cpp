// What a debug command may touch outside the server: files only below the diagnostics folder
// (anyone on this machine can reach a loopback port, so a client must not be able to name any
// file the user can write), and guest memory only where reading has no side effects.
#include <filesystem>
#include <string>
#include <system_error>

#include "debug/debug_command.h"
#include "mods/mod_files.h"
#include "runtime/core/memory.h"

namespace fs = std::filesystem;

namespace {

std::string s_output_folder;

}  // namespace

void debug_output_folder_set(const std::string& folder) { s_output_folder = folder; }

const std::string& debug_output_folder() { return s_output_folder; }

bool debug_output_path(const char* name, std::string* path, const char** error)
{
    *error = kDebugPathRefused;
    if (s_output_folder.empty() || name == nullptr || !KestravinV4::safe_archive_name(name)) {
        return false;
    }
    std::string relative(name);
    for (char& c : relative) {
        if (c == '\\') {
            c = '/';  // written elsewhere, a backslash separates
        }
    }
    std::error_code ec;
    const fs::path root = fs::canonical(s_output_folder, ec);
    if (ec) {
        return false;
    }
    // Links resolved: the place written must still be below the folder.
    const fs::path target = fs::weakly_canonical(root / fs::path(relative), ec);
    if (ec) {
        return false;
    }
    const fs::path inside = target.lexically_relative(root);
    if (inside.empty() || inside == "." || *inside.begin() == "..") {
        return false;
    }
    const fs::file_status st = fs::status(target, ec);
    if (fs::exists(st) && !fs::is_regular_file(st) && !fs::is_directory(st)) {
        *error = "path is not a regular file or folder";
        return false;  // no devices, FIFOs or sockets
    }
    *path = target.string();
    *error = nullptr;
    return true;
}

uint8_t debug_guest_peek_byte(uint32_t addr)
{
    if (addr >= 0xC0000000u) {
        return 0;  // KSEG2: the cache-control register, nothing to read
    }
    const uint32_t p = addr & PSX_PHYS_MASK;
    if (p < 4 * PSX_RAM_BYTES) {
        return memory_get_ram_ptr()[p & (PSX_RAM_BYTES - 1)];
    }
    if (p >= 0x1F800000u && p < 0x1F800000u + PSX_SCRATCHPAD_BYTES) {
        return memory_get_scratchpad_ptr()[p - 0x1F800000u];
    }
    if (p >= 0x1FC00000u && p < 0x1FC00000u + PSX_BIOS_ROM_BYTES) {
        return memory_get_bios_rom_ptr()[p - 0x1FC00000u];
    }
    return 0;
}

uint32_t debug_guest_peek_word(uint32_t addr)
{
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        v |= uint32_t(debug_guest_peek_byte(addr + i)) << (8 * i);
    }
    return v;
}
