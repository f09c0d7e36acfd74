// What the recompiler reads: the program image (a PS-X EXE), the [recompiler] section of
// game.toml, and the seed file it names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The loadable part of a PS-X EXE. Only what the recompiler needs is read here; the header
// checks mirror the runtime's loader, so an image the runtime would refuse is refused here too.
struct ExeImage {
    uint32_t entry = 0;      // pc0, promoted to KSEG0 when given as a physical RAM address
    uint32_t load_address = 0;
    std::vector<uint8_t> payload;
};

bool read_exe_file(const std::filesystem::path& path, ExeImage& out, std::string& error);
bool parse_exe(const std::vector<uint8_t>& bytes, ExeImage& out, std::string& error);

enum class Discovery { WholeImage, Reachable };

struct InstructionPatch {
    std::string id;
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t replacement = 0;
};

struct RecompilerSettings {
    std::filesystem::path seeds;  // empty: none
    Discovery discovery = Discovery::WholeImage;
    bool strict = true;
    std::string out_stem;  // empty: not given
    std::vector<InstructionPatch> patches;
};

// Reads [recompiler] of a game.toml; relative paths resolve against the project root (the
// nearest of the file's directory and seven ancestors holding .gitignore, .git or
// CMakeLists.txt). Throws std::runtime_error with the file's path on the first problem.
RecompilerSettings read_recompiler_settings(const std::filesystem::path& game_toml);

// Seed file: one guest address per line in hexadecimal ("80012340" or "0x80012340"), optionally
// followed by blanks and a free label; '#' starts a comment. Throws on a malformed line.
std::vector<uint32_t> read_seed_file(const std::filesystem::path& path);
std::vector<uint32_t> parse_seeds(const std::string& text, const std::string& origin);
