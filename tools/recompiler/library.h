// The recompiler's library mode: one captured window of overlay code becomes the C source of one
// overlay library (a native function per entry, reaching the runtime only through the host table)
// and the manifest that tells the runtime which RAM bytes each function was translated from. The
// instruction forms are the game translation's own (emit.cpp); see overlay/LIBRARY_CONTRACT.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct OverlayWindow {
    uint32_t load_addr = 0;          // where the bytes lie in RAM, any segment
    std::vector<uint8_t> bytes;      // whole words
    std::vector<uint32_t> entries;   // function entries the dispatcher saw, any segment
    // The game's widescreen cull sites ([widescreen.cull] slti_sites and slti_lower_sites), any
    // segment.
    std::vector<uint32_t> cull_slti_sites, cull_slti_lower_sites;
};

struct OverlayLibraryFunction {
    uint32_t entry = 0;  // KSEG0
    uint32_t checksum = 0;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;  // KSEG0 start, length in bytes
};

struct OverlayLibrarySource {
    std::string source;    // C, for gcc or tcc with the runtime include folder on the path
    std::string manifest;  // the .ranges text
    std::vector<OverlayLibraryFunction> functions;
    std::vector<std::string> warnings;
};

// Takes the window's cull sites from a game.toml (checked with the runtime's loader, which throws
// std::runtime_error with its message).
void overlay_window_cull_sites(OverlayWindow& window, const std::filesystem::path& game_toml);

// Throws std::runtime_error when the window does not lie in RAM in whole words.
OverlayLibrarySource translate_overlay_window(const OverlayWindow& window);

// The most ranges a manifest function may have.
inline constexpr size_t OVERLAY_LIBRARY_MAX_RANGES = 16;

// The code words of a function (image addresses, ascending) as at most `max_ranges` ranges: its
// runs of consecutive words, the smallest gaps filled while there are too many. A filled gap must
// hold only instructions whose delay slots lie in the ranges, so the runtime's validation holds;
// empty when that cannot be had.
std::vector<std::pair<uint32_t, uint32_t>> overlay_function_ranges(const std::vector<uint32_t>& code_words,
                                                                   const std::vector<uint8_t>& bytes,
                                                                   uint32_t base, size_t max_ranges);

// The cache folder the runtime reads a toolchain's libraries from for this game.toml:
// <cache>/<game id>/<gcc|tcc>/linux-x64/<tag of this build and the configuration hash>.
// Throws std::runtime_error (naming the file, or the game id) when there is none.
std::filesystem::path overlay_library_folder(const std::filesystem::path& cache_dir,
                                             const std::filesystem::path& game_toml, const std::string& toolchain);
