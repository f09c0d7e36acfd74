// The recompiler as one call: read a PS-X EXE (and optionally the [recompiler] section of its
// game.toml), analyse it and produce the generated files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/recompiler/analysis.h"
#include "tools/recompiler/emit.h"

struct RecompileRequest {
    std::filesystem::path exe;        // a game executable, or
    std::filesystem::path bios;       // a BIOS image together with
    std::filesystem::path layout;     // its layout file
    std::filesystem::path game_toml;  // optional
    std::filesystem::path seeds;      // optional; overrides the one game.toml names
    bool discovery_given = false;     // --discovery overrides game.toml
    Discovery discovery = Discovery::WholeImage;
    EmitOptions emit;                 // an empty stem is derived from the EXE's file name
};

struct RecompileResult {
    AnalysisInput input;
    Analysis analysis;
    std::vector<EmittedFile> files;
    std::vector<std::string> warnings;  // analysis warnings and skipped patches
    std::filesystem::path seeds_file;   // the seed file read, empty when none
};

// Throws std::runtime_error on the first problem with the inputs.
RecompileResult recompile(const RecompileRequest& request);

// Builds the analysis input of a game executable; patches are applied to the analysed words only.
// A patch whose word does not hold its expected value is an error when strict, else skipped with
// a warning.
AnalysisInput game_input(const ExeImage& exe, const RecompilerSettings& settings, std::vector<std::string>& warnings);

// Builds the analysis input of a BIOS image and the values of its descriptor. Throws when the
// layout does not describe these bytes.
AnalysisInput bios_input(const std::vector<uint8_t>& rom, const BiosLayout& layout, BiosDescriptor& descriptor);

// Writes each file into dir unless an identical file is already there (so the build does not
// recompile unchanged units); a temporary file is renamed into place.
void write_files(const std::filesystem::path& dir, const std::vector<EmittedFile>& files);
