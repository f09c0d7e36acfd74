/*
 * Drives the emulated CD controller from tests through its byte ports, as a guest program would,
 * and writes disc images whose contents can be computed again for comparison. Port 0 selects what
 * the other ports mean, and that choice stays in force, so the helpers that need a certain index
 * set it first. Time stands still between calls: only run moves the global cycle counter, and
 * wait_flag goes through it. The interrupt line is read from and cleared in the global i_stat,
 * apart from the controller's own flag.
 */
#include "cd_machine.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "cdrom/cdrom.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"

namespace cd_test {

namespace {

// For 0 to 99: 59 gives 5 * 16 + 9 = 0x59.
uint8_t bcd(int v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

}  // namespace

void FreshDrive::SetUp()
{
    cdrom_reset_for_test();
    i_stat = 0;
}

// i * 13 alone would repeat every 256 bytes; the i >> 8 term shifts each block by one. In sector
// 1, byte 0 is 7 and byte 256 is 8.
uint8_t user_byte(int32_t lba, int i) { return static_cast<uint8_t>(lba * 7 + i * 13 + (i >> 8)); }

std::string write_user_image(const TempDir& dir, int sectors)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(sectors) * 2048);
    for (int lba = 0; lba < sectors; ++lba) {
        for (int i = 0; i < 2048; ++i) {
            bytes[static_cast<size_t>(lba) * 2048 + i] = user_byte(lba, i);
        }
    }
    const auto path = dir / "user.iso";
    disc_test::write_bytes(path, bytes);
    return path.string();
}

std::string write_raw_image(const TempDir& dir, int sectors, Subheader (*subheader)(int32_t lba))
{
    std::vector<uint8_t> bytes(static_cast<size_t>(sectors) * 2352);
    for (int lba = 0; lba < sectors; ++lba) {
        uint8_t* s = bytes.data() + static_cast<size_t>(lba) * 2352;
        s[0] = 0;
        std::fill(s + 1, s + 11, 0xFF);
        s[11] = 0;
        // Disc addresses start two seconds, or 150 frames, before LBA 0, so sector 0 is stamped
        // 00:02:00. A minute is 60 * 75 = 4500 frames.
        const int abs = lba + 150;
        s[12] = bcd(abs / 4500);
        s[13] = bcd((abs % 4500) / 75);
        s[14] = bcd(abs % 75);
        s[15] = 2;
        const Subheader h = subheader ? subheader(lba) : Subheader{0, 0, 0x08, 0};
        // Mode 2 sectors carry the subheader twice, at bytes 16 and 20.
        for (int k = 0; k < 2; ++k) {
            s[16 + 4 * k] = h.file;
            s[17 + 4 * k] = h.channel;
            s[18 + 4 * k] = h.submode;
            s[19 + 4 * k] = h.coding;
        }
        for (int i = 0; i < 2048; ++i) {
            s[24 + i] = user_byte(lba, i);
        }
        for (int i = 2072; i < 2352; ++i) {
            s[i] = static_cast<uint8_t>(0xE0 ^ i);  // stands in for the error-correction bytes
        }
    }
    const auto path = dir / "raw.bin";
    disc_test::write_bytes(path, bytes);
    return path.string();
}

uint64_t cycle() { return psx_cycle_count; }

void run(uint64_t cycles)
{
    // The counter moves first, so that the devices are serviced up to the new time.
    psx_cycle_count += cycles;
    psx_devices_service_to_now();
}

void out(int port, uint8_t value) { psx_write_byte(PORT0 + static_cast<uint32_t>(port), value); }

uint8_t in(int port) { return psx_read_byte(PORT0 + static_cast<uint32_t>(port)); }

void select(int index) { out(0, static_cast<uint8_t>(index)); }

void param(uint8_t value)
{
    select(0);
    out(2, value);
}

void command(uint8_t cmd, std::vector<uint8_t> params)
{
    select(0);
    for (uint8_t p : params) {
        out(2, p);
    }
    out(1, cmd);
}

// Leaves index 1 selected, which is why command and param select 0 again before they write.
uint8_t flag()
{
    select(1);
    return in(3) & 7;
}

void ack(uint8_t bits)
{
    select(1);
    out(3, bits);
}

std::vector<uint8_t> response()
{
    std::vector<uint8_t> bytes;
    // Bit 0x20 of the status says that response bytes are left.
    while (status() & 0x20) {
        bytes.push_back(in(1));
    }
    return bytes;
}

uint8_t status() { return in(0); }

bool line2() { return (i_stat & (1u << PSX_IRQ_CDROM)) != 0; }

void clear_line2() { i_stat &= ~(1u << PSX_IRQ_CDROM); }

bool wait_flag(uint8_t n, uint64_t limit)
{
    uint64_t spent = 0;
    while (flag() != n) {
        if (spent >= limit) {
            return false;
        }
        uint32_t step = cdrom_cycles_to_irq(1u << PSX_IRQ_CDROM);
        // 0xFFFFFFFF means that no interrupt is scheduled, so time moves on in steps of 10000. A
        // step of 0 becomes 1, or the loop would not advance. With a limit of 25000 and nothing
        // scheduled, the steps are 10000, 10000 and 5000.
        step = step == 0xFFFFFFFFu ? 10000 : std::max<uint32_t>(step, 1);
        step = static_cast<uint32_t>(std::min<uint64_t>(step, limit - spent));
        run(step);
        spent += step;
    }
    return true;
}

void setloc(int32_t lba)
{
    const int abs = lba + 150;
    command(0x02, {bcd(abs / 4500), bcd((abs % 4500) / 75), bcd(abs % 75)});
    ack();
}

uint64_t read_n(int32_t lba)
{
    setloc(lba);
    command(0x06);
    // Taken before the acknowledge. No time passes in this function, so the drive must raise flag
    // 3 at the command itself.
    const uint64_t at = cycle();
    EXPECT_EQ(flag(), 3);
    ack();
    return at;
}

}  // namespace cd_test
