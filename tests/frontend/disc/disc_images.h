// Small console disc images for the disc tests, made with the disc tool's library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "runtime/core/text_guard.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"

namespace disc_images {

// Each disc test starts as a launch test does, with no disc in the drive and no text image armed.
class FreshDisc : public FreshLaunch {
protected:
    void SetUp() override
    {
        FreshLaunch::SetUp();
        cdrom_reset_for_test();
        dirty_ram_text_guard_reset_for_test();
    }
};

// A disc (.cue and .bin) whose SYSTEM.CNF boots `boot` from the root, holding `exe` under that
// name; a boot name like SLUS_012.34 makes the disc carry serial SLUS-01234.
void write_game_disc(const std::filesystem::path& cue, const std::string& boot, const std::vector<uint8_t>& exe);

// A disc with the given files and no SYSTEM.CNF of its own.
void write_disc(const std::filesystem::path& cue,
                const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files);

// A PS-X EXE of `size` bytes: the header's marker and load address, then recognisable bytes.
std::vector<uint8_t> exe_bytes(uint32_t size, uint32_t load = 0x80010000);

}  // namespace disc_images
