// The read stream: pacing, the sector ring as the data port and DMA channel 3 see it, INT1 and its
// deferral, continuation of a stream, XA sectors and the audio registration point.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cd_machine.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_audio.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"

using namespace cd_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Reads disc images whose bytes can be worked out from LBA and offset, and checks both the cycle
// at which a sector arrives and the bytes the guest then gets. A test starts a stream with read_n,
// waits for INT1, sets the request bit with want_data and drains the current slot through
// data_port or DMA channel 3. Acknowledging matters to the outcome: while INT1 is up, the next
// sector's INT1 is deferred, unless a running DMA transfer takes the data. The audio player and
// g_xa are global and are set anew for each audio case.
class CdromStream : public FreshDrive {};


// Clearing the bit also rewinds the current slot, so turning it off and on makes the same sector
// readable again from its first byte.
void want_data(bool on)
{
    select(0);
    out(3, on ? 0x80 : 0x00);
}

Bytes data_port(int count)
{
    Bytes b;
    for (int i = 0; i < count; ++i) {
        b.push_back(in(2));
    }
    return b;
}

Bytes user_sector(int32_t lba)
{
    Bytes b(2048);
    for (int i = 0; i < 2048; ++i) {
        b[i] = user_byte(lba, i);
    }
    return b;
}

CdromDebugSnapshot snap()
{
    CdromDebugSnapshot s{};
    cdrom_debug_snapshot(&s);
    return s;
}

TEST_F(CdromStream, FirstSectorAfterTwoPeriodsThenOnePerPeriod)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    const uint64_t start = read_n(5);
    run(2 * N1 - 1);
    EXPECT_EQ(flag(), 0);
    run(1);
    ASSERT_EQ(flag(), 1);
    // 0x22 is motor on (0x02) plus reading (0x20).
    EXPECT_EQ(response(), (Bytes{0x22}));
    ack();
    run(N1 - 1);
    EXPECT_EQ(flag(), 0);
    run(1);
    EXPECT_EQ(flag(), 1);
    // Three full periods since the command: the ack() in between didn't move the schedule, as the
    // second sector is timed from the first.
    EXPECT_EQ(cycle() - start, 3 * N1);
    want_data(true);
    EXPECT_EQ(data_port(2048), user_sector(6));
    EXPECT_EQ(data_port(1), (Bytes{0})) << "a drained slot reads 0";
    want_data(false);
    want_data(true);
    EXPECT_EQ(data_port(4), (Bytes{user_byte(6, 0), user_byte(6, 1), user_byte(6, 2), user_byte(6, 3)}))
        << "clearing the request bit rewinds the slot";

    char json[2048];
    ASSERT_GT(cdrom_timing_stats_json(json, sizeof(json)), 0);
    EXPECT_NE(std::string(json).find("\"data_sectors\":2,\"schedule_exact\":2,"), std::string::npos)
        << "device service must reach every sector on its due cycle: " << json;
}

TEST_F(CdromStream, Size2340OnAUserDataImageBuildsTheHeaderAndCounts515Words)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    command(0x0E, {0x20});
    ack();
    // Words are 4 bytes: 2340 / 4 = 585 and 2048 / 4 = 512.
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585) << "empty slot, 2340-byte mode";
    command(0x0E, {0x00});
    ack();
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512) << "empty slot, 2048-byte mode";
    command(0x0E, {0x20});
    ack();

    read_n(0);
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    // A user-data image has no error bytes to deliver, so the slot holds 12 + 2048 = 2060 bytes,
    // which is 515 words.
    EXPECT_EQ(cdrom_dma_sector_word_count(), 515);
    want_data(true);
    const Bytes slot = data_port(2060);
    EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 12), (Bytes{0x00, 0x02, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(slot.begin() + 12, slot.end()), user_sector(0));
}

TEST_F(CdromStream, Size2340OnARawImageDeliversHeaderSubheaderDataAndErrorBytes)
{
    TempDir dir;
    cdrom_init(write_raw_image(dir, 50).c_str());
    command(0x0E, {0x20});
    ack();
    read_n(3);
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585);
    want_data(true);
    const Bytes slot = data_port(2340);
    EXPECT_EQ(Bytes(slot.begin(), slot.begin() + 8), (Bytes{0x00, 0x02, 0x03, 0x02, 0x00, 0x00, 0x08, 0x00}));
    EXPECT_EQ(Bytes(slot.begin() + 12, slot.begin() + 12 + 2048), user_sector(3));
    // The slot leaves out the 12 sync bytes, so its last byte is byte 2351 of the raw sector; 0xE0
    // ^ 0x92F cut to a byte is 0xCF.
    EXPECT_EQ(slot[2339], static_cast<uint8_t>(0xE0 ^ 2351));
}

TEST_F(CdromStream, SectorsCompletingWhileUnacknowledgedLoseTheOlderInt1AndArmOne500CyclesAfterTheAcknowledge)
{
    TempDir dir;
    cdrom_init(write_raw_image(dir, 50).c_str());
    read_n(0);
    ASSERT_TRUE(wait_flag(1, 2 * N1));  // sector 0, left unacknowledged
    run(N1);                            // sector 1: deferred
    EXPECT_EQ(snap().int1_pended, 1u);
    EXPECT_EQ(snap().int1_lost, 0u);
    run(N1);  // sector 2: replaces the deferred one
    const CdromDebugSnapshot s = snap();
    // Both late sectors count as deferred, yet just one INT1 can wait: the one for sector 2 takes
    // the place of sector 1's, which counts as lost.
    EXPECT_EQ(s.int1_pended, 2u);
    EXPECT_EQ(s.int1_lost, 1u);
    EXPECT_EQ(s.int1_deferred, 1);

    clear_line2();
    ack();
    EXPECT_EQ(flag(), 0);
    run(499);
    EXPECT_EQ(flag(), 0);
    run(1);
    ASSERT_EQ(flag(), 1);
    // Two delays follow one another: 500 cycles from the acknowledge to the flag, then PRESENT
    // cycles from the flag to the interrupt line.
    run(PRESENT - 1);
    EXPECT_FALSE(line2());
    run(1);
    EXPECT_TRUE(line2());
    want_data(true);
    EXPECT_EQ(data_port(2048), user_sector(2)) << "the newest sector is current";
    EXPECT_EQ(snap().int1_lost, 1u) << "exactly one INT1 was lost";
}

TEST_F(CdromStream, ReadNAfterASetlocToTheNextSectorContinuesAndAnyOtherSetlocRestarts)
{
    struct Case {
        const char* what;
        int32_t target;
        bool continues;
    };
    const Case cases[] = {
        {"next sector", 11, true},
        {"elsewhere", 30, false},
        {"the sector just read", 10, false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        cdrom_init(write_user_image(dir, 50).c_str());
        read_n(10);
        ASSERT_TRUE(wait_flag(1, 2 * N1)) << c.what;
        const uint64_t first = cycle();
        ack();
        run(1000);
        setloc(c.target);
        command(0x06);
        const uint64_t again = cycle();
        EXPECT_EQ(flag(), 3) << c.what;
        ack();
        want_data(true);
        // A continued stream keeps sector 10 in the ring, while a restart empties it and the port
        // reads 0.
        EXPECT_EQ(data_port(4).front(), c.continues ? user_byte(10, 0) : 0) << c.what << ": the ring";
        want_data(false);

        // Continuing keeps the old schedule, one period after sector 10, although the new ReadN
        // came later. A restart counts two periods from the new command.
        const uint64_t next = c.continues ? first + N1 : again + 2 * N1;
        run(next - 1 - cycle());
        EXPECT_EQ(flag(), 0) << c.what;
        run(1);
        ASSERT_EQ(flag(), 1) << c.what;
        want_data(true);
        EXPECT_EQ(data_port(2048), user_sector(c.continues ? 11 : c.target)) << c.what;
    }
}

TEST_F(CdromStream, InstantModePacesEverySectorByTheBudgetWithA500CycleFloor)
{
    struct Case {
        int32_t budget;
        uint64_t period;
    };
    // 564,480 cycles, a sixtieth of a second, divided by 32 give 17,640; divided by 4096 they give
    // about 137, which the floor raises to 500.
    for (const Case c : {Case{32, 17640}, Case{4096, 500}}) {
        TempDir dir;
        cdrom_init(write_user_image(dir, 50).c_str());
        cdrom_set_game_speed(0);
        cdrom_notify_game_started();
        cdrom_set_instant_rate(c.budget);
        const uint64_t start = read_n(0);
        for (int sector = 1; sector <= 3; ++sector) {
            // Here the first sector comes after one period, not two. Deadlines are counted from
            // start, so small errors would add up and show.
            run(start + sector * c.period - 1 - cycle());
            EXPECT_EQ(flag(), 0) << c.budget << " sector " << sector;
            run(1);
            EXPECT_EQ(flag(), 1) << c.budget << " sector " << sector;
            ack();
        }
    }
}

TEST_F(CdromStream, AnOvershootingStepFetchesOneSectorAndRestartsAFullPeriod)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    read_n(0);
    const uint64_t before = cdrom_debug_get_sector_history(nullptr);
    // One long step straight into the controller, as a coarse scheduler would make it.
    psx_cycle_count += 6 * N1;
    cdrom_advance(static_cast<uint32_t>(6 * N1));
    EXPECT_EQ(cdrom_debug_get_sector_history(nullptr) - before, 1u);
    // The first sector was due after 2 of the 6 periods. The 4 left over are dropped instead of
    // being made up with a burst of sectors.
    EXPECT_EQ(snap().read_delay, static_cast<int32_t>(N1));
}

TEST_F(CdromStream, DmaTakesTheSectorAndANewSectorRefillsARunningTransferWithoutInt1)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    dma_init();
    psx_write_word(DMA_DPCR_ADDR, dma_get_dpcr() | 0x8000);
    read_n(4);
    ASSERT_TRUE(wait_flag(1, 2 * N1));  // sector 4, left unacknowledged
    want_data(true);
    // Channel registers lie 0x10 apart, so channel 3 starts at 0x30: address, then word count at
    // 0x34 and control at 0x38. Control 0x11000000 sets the start and trigger bits and, with bit 0
    // clear, moves data from the device to memory.
    psx_write_word(DMA_MADR_BASE + 0x30, 0x10000);
    psx_write_word(DMA_MADR_BASE + 0x34, 1024);  // two sectors' worth
    psx_write_word(DMA_MADR_BASE + 0x38, 0x11000000);
    run(2000);
    EXPECT_TRUE(dma_cdrom_transfer_active()) << "half done, waiting for data";
    run(N1);  // sector 5 arrives while the transfer runs and INT1 is still up
    run(2000);
    EXPECT_FALSE(dma_cdrom_transfer_active());
    EXPECT_EQ(psx_read_word(DMA_MADR_BASE + 0x38) & DMA_CHCR_BUSY, 0u);
    const uint8_t* ram = memory_get_ram_ptr();
    EXPECT_EQ(Bytes(ram + 0x10000, ram + 0x10000 + 2048), user_sector(4));
    EXPECT_EQ(Bytes(ram + 0x10800, ram + 0x10800 + 2048), user_sector(5));
    const CdromDebugSnapshot s = snap();
    // Sector 5 went straight into the running transfer, so it was neither signalled nor deferred;
    // the one INT1 is sector 4's.
    EXPECT_EQ(s.int1_pended, 0u);
    EXPECT_EQ(cdrom_get_dataready_fires(), 1u) << "the refill raised no INT1";
}

// Sector 3 is a real-time audio sector of file 1, channel 1.
Subheader audio_at_3(int32_t lba)
{
    // Submode 0x64 is real-time (0x40), Form 2 (0x20) and audio (0x04); 0x08 marks data.
    return lba == 3 ? Subheader{1, 1, 0x64, 0x01} : Subheader{0, 0, 0x08, 0x00};
}

struct XaSeen {
    int calls = 0;
    int32_t lba = -1;
    CdromXaSubheader sub{};
    uint8_t mode = 0;
};
// Global because the callback gets no pointer to the test's own data.
XaSeen g_xa;

int take_audio(CdromAudioState* state, const CdromAudioControls* controls, const uint8_t* raw, int32_t lba,
               const CdromXaSubheader* sub)
{
    // Returning 0 leaves the sector to the controller, which filters it or puts it in the ring; 1
    // takes it. Taking needs both the audio bit 0x04 in the submode and the XA playback bit 0x40
    // in the mode.
    if (!(sub->submode & 0x04) || !(controls->mode_reg & 0x40)) {
        return 0;
    }
    ++g_xa.calls;
    g_xa.lba = lba;
    g_xa.sub = *sub;
    g_xa.mode = raw[15];
    state->xa_stream_active = 1;
    return 1;
}

TEST_F(CdromStream, AudioSectorsGoToTheRegisteredPlayerOrAreFilteredOrReachTheRingAsData)
{
    struct Case {
        const char* what;
        uint8_t mode;
        bool player;
        bool sector3_in_ring;
        bool player_took_it;
    };
    const Case cases[] = {
        {"filter on, no player", 0x08, false, false, false},
        {"filter off, no player", 0x00, false, true, false},
        {"XA playback takes it", 0x40, true, false, true},
        {"a player that XA mode does not reach", 0x00, true, true, false},
    };
    for (const Case& c : cases) {
        g_xa = {};
        const CdromAudioPort port = {take_audio, nullptr, nullptr};
        cdrom_register_audio(c.player ? &port : nullptr);
        TempDir dir;
        cdrom_init(write_raw_image(dir, 50, audio_at_3).c_str());
        command(0x0E, {c.mode});
        ack();
        read_n(2);
        ASSERT_TRUE(wait_flag(1, 2 * N1)) << c.what;  // sector 2
        ack();
        run(N1);  // sector 3
        // INT1 is raised for sector 3 just when it enters the ring, so the flag tells where the
        // sector went.
        EXPECT_EQ(flag() == 1, c.sector3_in_ring) << c.what;
        ack();
        run(N1);  // sector 4
        EXPECT_EQ(flag(), 1) << c.what << ": the read position moved on past sector 3";
        want_data(true);
        EXPECT_EQ(data_port(2048), user_sector(4)) << c.what;
        want_data(false);
        ack();
        EXPECT_EQ(g_xa.calls, c.player_took_it ? 1 : 0) << c.what;
        if (c.player_took_it) {
            EXPECT_EQ(g_xa.lba, 3);
            EXPECT_EQ(g_xa.sub.channel, 1);
            EXPECT_EQ(g_xa.sub.submode, 0x64);
            EXPECT_EQ(g_xa.mode, 2);
        }
    }
    cdrom_register_audio(nullptr);
}

TEST_F(CdromStream, AnUnreadableSectorArrivesAsZerosAndIsReportedOnce)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 20).c_str());
    testing::internal::CaptureStderr();
    read_n(19);
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    want_data(true);
    EXPECT_EQ(data_port(2048), user_sector(19));
    ack();
    ASSERT_TRUE(wait_flag(1, N1));  // sector 20 lies past the end
    EXPECT_EQ(data_port(2048), Bytes(2048, 0));
    ack();
    // Waiting for sector 21 as well gives a second report the chance to appear.
    ASSERT_TRUE(wait_flag(1, N1));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("sector 20 of the disc image could not be read"), std::string::npos) << err;
    EXPECT_EQ(err.find("sector 21"), std::string::npos) << "reported once";
}

}  // namespace

namespace {

TEST_F(CdromStream, SwitchedOnDiagnosticsLogEachReadStartAndTraceEachDmaWord)
{
    setenv("PSX_RB_CD_BISECT", "1", 1);
    setenv("PSX_CD_DMA_TRACE", "yes", 1);
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    testing::internal::CaptureStderr();
    read_n(16);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("kestravin: rb cd-bisect ReadN-arm cyc="), std::string::npos) << err;
    // 903168 is 2 * 451584, the two periods before the first sector.
    EXPECT_NE(err.find(" rd0=903168 mode=00 div=1 cmd=06 lba=16 seek=00:02:16 irq_f=00 "), std::string::npos) << err;

    ASSERT_TRUE(wait_flag(1, 2 * N1));
    want_data(true);
    ASSERT_EQ(cdrom_dma_read(), static_cast<uint32_t>(user_byte(16, 0) | user_byte(16, 1) << 8 |
                                                     user_byte(16, 2) << 16 | user_byte(16, 3) << 24));
    const CdromTraceRecord* ring = nullptr;
    const uint64_t n = cdrom_debug_get_trace(&ring);
    ASSERT_GT(n, 0u);
    // n counts the records ever written, so the newest sits at (n - 1) modulo the capacity; the
    // check for n > 0 keeps n - 1 from wrapping round.
    const CdromTraceRecord& last = ring[(n - 1) % CDROM_TRACE_CAPACITY];
    EXPECT_EQ(last.kind, CDROM_TRACE_DMA_WORD);
    EXPECT_EQ(last.extra, 4);
    EXPECT_EQ(last.slot_read_pos, 4u);
}

}  // namespace
