// The CD-ROM controller on the real bus, clock, interrupt controller and DMA, driven the way a
// guest program drives it: byte accesses to the four ports, DMA through the channel registers,
// and time through device service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/cdrom/disc/disc_fixtures.h"

namespace cd_test {

using disc_test::TempDir;

inline constexpr uint32_t PORT0 = 0x1F801800;
// Cycles per sector at single speed.
inline constexpr uint64_t N1 = 451584;
// Cycles from a command to its first response.
inline constexpr uint64_t PRESENT = 5000;

// Each test starts with no disc, the drive's settings, records and counts as at process start and
// no interrupt pending, whatever the test before it left.
class FreshDrive : public ::testing::Test {
protected:
    void SetUp() override;
};

// The user-data byte i of sector lba in the test images.
uint8_t user_byte(int32_t lba, int i);
// N sectors of 2048 bytes.
std::string write_user_image(const TempDir& dir, int sectors);
// N raw Mode 2 sectors; sector lba carries the subheader (file, channel, submode, coding) that
// `subheader` gives it.
struct Subheader {
    uint8_t file, channel, submode, coding;
};
std::string write_raw_image(const TempDir& dir, int sectors, Subheader (*subheader)(int32_t lba) = nullptr);

// Guest clock.
uint64_t cycle();
void run(uint64_t cycles);  // advances the clock and lets device service catch up
// Runs one cycle at a time until pred holds; the cycles it took, or limit + 1 when it never did.
template <class Pred>
uint64_t run_until(Pred pred, uint64_t limit)
{
    for (uint64_t n = 0; n <= limit; ++n) {
        if (pred()) {
            return n;
        }
        run(1);
    }
    return limit + 1;
}

// Ports.
void out(int port, uint8_t value);
uint8_t in(int port);
void select(int index);
void param(uint8_t value);
void command(uint8_t cmd, std::vector<uint8_t> params = {});
uint8_t flag();  // the interrupt type now raised, 0..7
void ack(uint8_t bits = 0x1F);
std::vector<uint8_t> response();  // every unread response byte
uint8_t status();
// Line 2 of the interrupt controller; clearing it is what a handler does.
bool line2();
void clear_line2();

// Runs until the flag shows the interrupt type n; false after limit cycles.
bool wait_flag(uint8_t n, uint64_t limit);

// Setloc to an LBA, acknowledged.
void setloc(int32_t lba);
// ReadN at the Setloc target, its first response checked and acknowledged; the cycle of the
// command.
uint64_t read_n(int32_t lba);

}  // namespace cd_test
