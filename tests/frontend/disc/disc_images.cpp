/*
 * Writes disc images to disk and builds the executables they hold: write_game_disc makes a
 * SYSTEM.CNF for the boot name and passes it with the executable to write_disc, which throws if
 * the image cannot be made.
 */
#include "tests/frontend/disc/disc_images.h"

#include <stdexcept>

#include "tools/mkdisc/disc_image.h"

namespace disc_images {

void write_disc(const std::filesystem::path& cue, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files)
{
    mkdisc::DiscSpec spec;
    for (const auto& [name, data] : files) {
        spec.volume.files.push_back({name, data});
    }
    std::string error;
    std::filesystem::create_directories(cue.parent_path());
    if (!mkdisc::write_disc(spec, cue, error)) {
        throw std::runtime_error("cannot make " + cue.string() + ": " + error);
    }
}

void write_game_disc(const std::filesystem::path& cue, const std::string& boot, const std::vector<uint8_t>& exe)
{
    const std::string cnf = mkdisc::system_cnf_text(boot);
    write_disc(cue, {{boot, exe}, {"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())}});
}

std::vector<uint8_t> exe_bytes(uint32_t size, uint32_t load)
{
    std::vector<uint8_t> b(size);
    for (uint32_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes; adding i >> 8 tells the blocks apart, so byte 0 is
        // 0 and byte 256 is 1.
        b[i] = uint8_t(i * 7 + (i >> 8));
    }
    const char marker[] = "PS-X EXE";
    for (uint32_t i = 0; i < 8 && i < size; ++i) {
        b[i] = uint8_t(marker[i]);
    }
    // Little-endian: 0x80010000 is stored as 00 00 01 80.
    for (uint32_t k = 0; k < 4 && 0x18 + k < size; ++k) {
        b[0x18 + k] = uint8_t(load >> (8 * k));
    }
    return b;
}

}  // namespace disc_images
