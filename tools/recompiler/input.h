// What the recompiler reads: the program image (a PS-X EXE, or a BIOS ROM with its layout file),
// the [recompiler] section of game.toml, and the seed file it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "tools/recompiler/code_space.h"

// The loadable part of a PS-X EXE, read by the runtime's own parser, so an executable the runtime
// would refuse is refused here too.
struct ExeImage {
    uint32_t entry = 0;      // pc0, promoted to KSEG0 when given as a physical RAM address
    uint32_t load_address = 0;
    std::vector<uint8_t> payload;
};

bool read_exe_file(const std::filesystem::path& path, ExeImage& out, std::string& error);

// The layout file written with a BIOS image: where its code lies and runs, and the values its
// descriptor records. Addresses are the guest addresses the code uses (run-time forms).
struct BiosLayout {
    std::string image_id;
    std::string symbol_prefix;
    uint32_t size = 0;
    std::string sha256;
    uint32_t reset_entry = 0;
    uint32_t bev_exception_handler = 0;
    uint32_t kernel_ram_lo = 0, kernel_ram_hi = 0;  // physical, end exclusive
    CopyRegion kernel;
    CopyRegion shell;
    uint32_t shell_entry = 0;  // where the BIOS calls it (run-time form)
    uint32_t shell_entry_phys = 0;
    uint32_t exception_handler = 0;
    std::vector<uint32_t> context_restore;
    uint32_t deliver_event_ret = 0;
    std::vector<uint32_t> functions;  // every function of the image
};

// Throws std::runtime_error with the file's path on the first problem.
BiosLayout read_bios_layout(const std::filesystem::path& path);
std::vector<uint8_t> read_binary_file(const std::filesystem::path& path);

enum class Discovery { WholeImage, Reachable };

using InstructionPatch = KestravinV4::RecompilerPatch;

struct RecompilerSettings {
    std::filesystem::path seeds;  // empty: none
    Discovery discovery = Discovery::WholeImage;
    bool strict = true;
    std::string out_stem;  // empty: not given
    std::vector<InstructionPatch> patches;
};

// Reads [recompiler] of a game.toml with the configuration loader's own rules; relative paths
// resolve against its project root. Throws std::runtime_error with the file's path on the first
// problem.
RecompilerSettings read_recompiler_settings(const std::filesystem::path& game_toml);

// Seed file: one guest address per line in hexadecimal ("80012340" or "0x80012340"), optionally
// followed by blanks and a free label; '#' starts a comment. Throws on a malformed line.
std::vector<uint32_t> read_seed_file(const std::filesystem::path& path);
std::vector<uint32_t> parse_seeds(const std::string& text, const std::string& origin);
