// Stand-ins for neighbouring modules of the memory bus, and a BIOS file to boot the bus from.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

// Set to make the game count as started.
extern uint32_t g_fake_game_started;
// psx_devices_mmio_sync calls so far.
extern uint64_t g_fake_mmio_syncs;

// A scratch directory of this test process.
std::string fake_temp_dir();
// Writes `bytes` to a file in the scratch directory and returns its path.
std::string fake_write_file(const char* name, const std::vector<uint8_t>& bytes);
// A 512 KB ROM image whose word i is `seed + i * 0x01010101` (little-endian).
std::vector<uint8_t> fake_bios_image(uint32_t seed = 0x12345678);
// Boots the bus from fake_bios_image(seed).
void fake_boot_bus(uint32_t seed = 0x12345678);

// Each test starts with what the bus keeps across boots as at process start: empty mod pools, no
// I_MASK trace, no game text registered, the kernel bless and its counts reset, no BIOS image
// described and the game not started.
class FreshBus : public ::testing::Test {
protected:
    void SetUp() override;
};
