// Game options: small variables of the game in guest RAM whose values are kept across runs.
// game_options.toml declares them; a values file (name ending in ".options") holds the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace KestravinV4 {

struct GameOption {
    std::string name;
    uint32_t addr = 0;
    int32_t size = 1;            // bytes, 1 or 2
    uint32_t init_store_pc = 0;  // the game's instruction that initialises the variable; 0 none
    bool has_range = false;
    int64_t min = 0;
    int64_t max = 0;
};

// The [[option]] declarations in file order; an empty or missing path gives none. Throws
// std::runtime_error naming the file for a bad declaration.
std::vector<GameOption> load_game_options(const std::filesystem::path& path);

}  // namespace KestravinV4

// Arms persistence of up to 32 options and loads the values the previous run saved. `sizes`:
// 2 means two bytes, anything else one; a null name is "f"; null `mins`/`maxs` mean the full
// signed 32-bit range.
void game_options_configure(const char* values_path, const uint32_t* addrs, const uint8_t* sizes,
                            const char* const* names, const int32_t* mins, const int32_t* maxs, int count);

// Writes the options' current values from guest RAM to the values file (registered for exit).
void game_options_save_now();

// The value a guest store of `value` to `addr` should write: the saved one for an armed option.
uint32_t psx_game_option_store(uint32_t addr, uint32_t value);

// A JSON report of the armed options into `buffer` (always terminated, never overrun); returns
// its length.
size_t game_options_debug_json(char* buffer, size_t size);
