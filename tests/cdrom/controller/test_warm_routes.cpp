// Load acceleration in the controller: warm routes (tracking on Setloc, their pacing and the stall
// for the consumer), the read bursts behind the load queries, and the post-load boost.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cd_machine.h"
#include "cdrom/cdrom.h"
#include "cdrom/cdrom_audio.h"
#include "debug/debug_server.h"
#include "runtime/core/psx_cycles.h"

using namespace cd_test;

namespace {

// Sets up routes, bursts or a boost, issues reads and seeks, and checks on which cycle or frame
// the controller reacts. Routes are added after cdrom_init, which removes them: a Setloc to the
// arm LBA arms a route, a Setloc to its first entry makes it active, and data sectors then come at
// the route's rate as long as the guest takes them. Route state is seen through the text of
// warm_stats(). The load queries go by s_frame_count, which the test sets by hand, while the boost
// shortens delays already pending.
class CdromLoadQueries : public FreshDrive {};
class CdromPostLoadBoost : public FreshDrive {};
class CdromWarmRoutes : public FreshDrive {};

// 33,868,800 cycles a second divided by 75 sectors.
constexpr uint64_t N1 = 451584;  // cycles per sector at single speed
// The answer of cdrom_cycles_to_irq when no deadline is set.
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;

std::string warm_stats()
{
    char json[512];
    cdrom_warm_route_stats_json(json, sizeof(json));
    return json;
}

// Plain text search, so the order of fields counts. A comma at the end of the wanted text matters:
// without it, a 1 would also match 16.
bool has(const std::string& json, const std::string& field) { return json.find(field) != std::string::npos; }

void add_route(int32_t arm, std::vector<uint32_t> lbas, int32_t rate)
{
    cdrom_register_warm_route(arm, lbas.data(), static_cast<uint32_t>(lbas.size()), rate);
}

uint64_t sectors_fetched() { return cdrom_debug_get_sector_history(nullptr); }

TEST_F(CdromWarmRoutes, SetlocSequencesArmFollowAndDropRoutes)
{
    struct Case {
        const char* what;
        std::vector<int32_t> setlocs;
        const char* expect;  // a run of the statistics
    };
    // Route 0 is armed by LBA 2 and holds 5, 9, 13; route 1 is armed by 40 and holds 41. With {2,
    // 5, 9, 13}, 2 arms, 5 makes next_entry 1, 9 makes it 2 and 13 makes it 3; a further 17 has no
    // entry left to match. While no route is active, the route fields show route 0, even if route
    // 1 is the armed one.
    const Case cases[] = {
        {"arming only", {2}, "\"armed\":1,\"active\":0"},
        {"arm then the first entry", {2, 5}, "\"armed\":0,\"active\":1,\"routes\":2,\"active_route\":0,\"arm_lba\":2,"
                                             "\"route_entries\":3,\"next_entry\":1,\"rate\":64,\"matches\":1,"
                                             "\"mismatches\":0"},
        {"entries in order", {2, 5, 9, 13}, "\"active\":1,\"routes\":2,\"active_route\":0,\"arm_lba\":2,"
                                            "\"route_entries\":3,\"next_entry\":3"},
        {"a repeated Setloc changes nothing", {2, 5, 5, 5}, "\"active\":1,\"routes\":2,\"active_route\":0,\"arm_lba\":2,"
                                                            "\"route_entries\":3,\"next_entry\":1,\"rate\":64,"
                                                            "\"matches\":1,\"mismatches\":0"},
        {"a wrong LBA counts one mismatch and ends the route", {2, 5, 7},
         "\"armed\":0,\"active\":0,\"routes\":2,\"active_route\":-1,\"arm_lba\":2,\"route_entries\":3,"
         "\"next_entry\":0,\"rate\":64,\"matches\":1,\"mismatches\":1"},
        {"past the last entry is a mismatch", {2, 5, 9, 13, 17}, "\"active\":0,\"routes\":2,\"active_route\":-1"},
        {"re-arming deactivates the active route", {2, 5, 40}, "\"armed\":1,\"active\":0,\"routes\":2,"
                                                               "\"active_route\":-1,\"arm_lba\":2,"
                                                               "\"route_entries\":3,\"next_entry\":0,\"rate\":64,"
                                                               "\"matches\":1,\"mismatches\":0"},
        {"the second route by its own arm", {40, 41}, "\"active\":1,\"routes\":2,\"active_route\":1,\"arm_lba\":40,"
                                                      "\"route_entries\":1,\"next_entry\":1,\"rate\":4096"},
        {"armed, a wrong first entry disarms", {2, 6}, "\"armed\":0,\"active\":0,\"routes\":2,\"active_route\":-1,"
                                                       "\"arm_lba\":2,\"route_entries\":3,\"next_entry\":0,"
                                                       "\"rate\":64,\"matches\":0,\"mismatches\":1"},
        {"idle, another LBA does nothing", {7}, "\"armed\":0,\"active\":0,\"routes\":2,\"active_route\":-1,"
                                                "\"arm_lba\":2,\"route_entries\":3,\"next_entry\":0,\"rate\":64,"
                                                "\"matches\":0,\"mismatches\":0"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        cdrom_init(write_user_image(dir, 50).c_str());
        add_route(2, {5, 9, 13}, 64);
        add_route(40, {41}, 9000);  // the rate is clamped to 4096
        for (const int32_t lba : c.setlocs) {
            setloc(lba);
        }
        EXPECT_TRUE(has(warm_stats(), c.expect)) << c.what << ": " << warm_stats();
    }
}

TEST_F(CdromWarmRoutes, MalformedRoutesAreIgnoredAndDisablingDropsTracking)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    const uint32_t lbas[65] = {};
    // Tries a count of 0, a count of 65, a null list and a negative arm LBA; the exact text
    // afterwards shows that none left a trace.
    cdrom_register_warm_route(1, lbas, 0, 8);
    cdrom_register_warm_route(1, lbas, 65, 8);
    cdrom_register_warm_route(1, nullptr, 1, 8);
    cdrom_register_warm_route(-1, lbas, 1, 8);
    EXPECT_EQ(warm_stats(), "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,\"active_route\":-1,"
                            "\"arm_lba\":-1,\"route_entries\":0,\"next_entry\":0,\"rate\":0,\"matches\":0,"
                            "\"mismatches\":0,\"sectors\":0,\"consumer_waits\":0,\"consumer_wait_cycles\":0");
    // One more route than the table holds: 16 stay, and arm_lba 100 shows the first still in its
    // place. Rate 0 is raised to 1.
    for (int i = 0; i < 17; ++i) {
        add_route(100 + i, {200}, 0);
    }
    EXPECT_TRUE(has(warm_stats(), "\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":16,"
                                  "\"active_route\":-1,\"arm_lba\":100,\"route_entries\":1,\"next_entry\":0,\"rate\":1,"))
        << warm_stats();

    setloc(100);
    setloc(200);
    EXPECT_TRUE(has(warm_stats(), "\"active\":1")) << warm_stats();
    // Switching off drops the active route at once, not at the next Setloc.
    cdrom_warm_route_set_enabled(0);
    EXPECT_TRUE(has(warm_stats(), "\"enabled\":0,\"armed\":0,\"active\":0")) << warm_stats();
    setloc(100);
    EXPECT_TRUE(has(warm_stats(), "\"armed\":0")) << "a disabled route is not tracked: " << warm_stats();

    cdrom_init(nullptr);
    EXPECT_TRUE(has(warm_stats(), "\"configured\":0,\"enabled\":0,\"armed\":0,\"active\":0,\"routes\":0,"))
        << "the controller's reset removes every route";
}

TEST_F(CdromWarmRoutes, AnActiveRoutePacesDataSectorsAtItsOwnRate)
{
    struct Case {
        int32_t rate;
        uint64_t period;
    };
    // The rate works like the instant budget: 564,480 / 32 = 17,640 cycles, and 564,480 / 4096,
    // about 137, is raised to 500.
    for (const Case c : {Case{32, 17640}, Case{4096, 500}}) {
        TempDir dir;
        cdrom_init(write_user_image(dir, 50).c_str());
        add_route(2, {5}, c.rate);
        setloc(2);
        // read_n issues a Setloc to 5 itself, which is the step that turns the armed route active.
        const uint64_t start = read_n(5);
        for (int sector = 1; sector <= 3; ++sector) {
            run(start + sector * c.period - 1 - cycle());
            EXPECT_EQ(flag(), 0) << c.rate << " sector " << sector;
            run(1);
            EXPECT_EQ(flag(), 1) << c.rate << " sector " << sector;
            // An active route fetches nothing more until the guest takes the sector, so leaving
            // this out would stall the loop.
            ack();
        }
        EXPECT_TRUE(has(warm_stats(), "\"sectors\":3,")) << warm_stats();
    }

    // Without the route the same read keeps the disc's pace.
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    add_route(2, {5}, 32);
    // LBA 3 arms nothing, so the Setloc to 5 finds no armed route and the first sector takes the
    // usual two periods.
    setloc(3);
    const uint64_t start = read_n(5);
    run(start + 2 * N1 - 1 - cycle());
    EXPECT_EQ(flag(), 0);
    run(1);
    EXPECT_EQ(flag(), 1);
}

TEST_F(CdromWarmRoutes, TheStreamWaitsForTheGuestToTakeEachSector)
{
    constexpr uint64_t P = 17640;
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    add_route(2, {5}, 32);
    setloc(2);
    const uint64_t start = read_n(5);
    ASSERT_TRUE(wait_flag(1, P));
    EXPECT_EQ(cycle() - start, P);
    const uint64_t fetched = sectors_fetched();

    run(5000);  // the interrupt is raised and waits for the guest
    EXPECT_EQ(cdrom_cycles_to_irq(NO_EVENT), NO_EVENT) << "no read deadline while the route waits";
    // Long enough for 20 more sectors at this rate, had the stream not stopped.
    run(20 * P);
    EXPECT_EQ(sectors_fetched(), fetched) << "no second sector while the first is unacknowledged and no DMA runs";
    CdromDebugSnapshot s{};
    cdrom_debug_snapshot(&s);
    EXPECT_EQ(s.int1_pended, 0u);
    EXPECT_EQ(s.ring_dropped, 0u);
    // All time since the first sector counts as waiting: 5000 + 20 * 17,640 = 357,800 cycles.
    EXPECT_TRUE(has(warm_stats(), "\"consumer_wait_cycles\":" + std::to_string(5000 + 20 * P))) << warm_stats();
    EXPECT_FALSE(has(warm_stats(), "\"consumer_waits\":0,")) << warm_stats();

    ack();
    const uint64_t acked = cycle();
    ASSERT_TRUE(wait_flag(1, P));
    // The countdown had stopped right after the first sector with a whole period left, so the
    // second comes P cycles after the acknowledge.
    EXPECT_EQ(cycle() - acked, P) << "the countdown resumes where it stopped";
    EXPECT_EQ(sectors_fetched(), fetched + 1);
}

// XA playback takes every audio sector it is offered.
int take_all_audio(CdromAudioState* state, const CdromAudioControls*, const uint8_t*, int32_t,
                   const CdromXaSubheader* sub)
{
    // Unlike a player that checks the mode register, this one takes audio in any mode; other
    // sectors are left to the controller.
    if (!(sub->submode & 0x04)) {
        return 0;
    }
    state->xa_stream_active = 1;
    return 1;
}

Subheader audio_from_10(int32_t lba) { return lba >= 10 ? Subheader{1, 1, 0x64, 0x01} : Subheader{0, 0, 0x08, 0}; }

TEST_F(CdromLoadQueries, ALoadLastsThirtyFramesPastTheNewestBurstsLastSectorAndNeverDuringXa)
{
    TempDir dir;
    cdrom_init(write_raw_image(dir, 50, audio_from_10).c_str());
    s_frame_count = 1000;
    EXPECT_EQ(cdrom_load_in_progress(), 0) << "no burst yet";
    read_n(2);
    EXPECT_EQ(cdrom_load_in_progress(), 1) << "a read stream runs";
    EXPECT_EQ(cdrom_data_read_active(), 1);
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    ack();
    // Moves the second sector to another frame, so that the burst runs from 1000 to 1004.
    s_frame_count = 1004;
    ASSERT_TRUE(wait_flag(1, N1));
    ack();
    command(0x09);  // Pause ends the stream
    ack();
    EXPECT_EQ(cdrom_data_read_active(), 0);

    CdromBurst b[2] = {};
    ASSERT_EQ(cdrom_get_bursts(b, 2), 1);
    EXPECT_EQ(b[0].first_frame, 1000u);
    EXPECT_EQ(b[0].last_frame, 1004u);
    EXPECT_EQ(b[0].sectors, 2u);
    EXPECT_EQ(b[0].divisor, 1u);
    EXPECT_GE(b[0].last_tick, b[0].first_tick);
    // The last sector came in frame 1004, so 1034 is still within 30 frames and 1035 is not.
    for (const uint64_t frame : {1005u, 1034u}) {
        s_frame_count = frame;
        EXPECT_EQ(cdrom_load_in_progress(), 1) << frame;
    }
    s_frame_count = 1035;
    EXPECT_EQ(cdrom_load_in_progress(), 0);

    // A sector more than 30 frames later starts a new burst, which is reported first.
    read_n(4);
    // 1035 - 1004 = 31 frames, one more than the gap that still joins two sectors into one burst.
    ASSERT_TRUE(wait_flag(1, 2 * N1));
    ack();
    ASSERT_EQ(cdrom_get_bursts(b, 2), 2);
    EXPECT_EQ(cdrom_get_burst_total(), 2u);
    EXPECT_EQ(b[0].first_frame, 1035u);
    EXPECT_EQ(b[0].sectors, 1u);
    EXPECT_EQ(b[1].first_frame, 1000u);

    // XA playback is streaming, not loading, even with a read running.
    const CdromAudioPort port = {take_all_audio, nullptr, nullptr};
    cdrom_register_audio(&port);
    command(0x0E, {0x40});
    ack();
    read_n(10);
    run(3 * N1);
    EXPECT_EQ(cdrom_xa_stream_active(), 1);
    EXPECT_EQ(cdrom_fmv_stream_pending(), 1);
    EXPECT_EQ(cdrom_load_in_progress(), 0);
    EXPECT_EQ(cdrom_data_read_active(), 0);
    // The port is local to this test and must not stay registered after it ends.
    cdrom_register_audio(nullptr);
}

TEST_F(CdromPostLoadBoost, PendingDelaysAreCappedAt4096CyclesForTheBoostsVblanks)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
    command(0x1E);  // ReadTOC: its second response comes 30,000,000 cycles later
    const uint64_t issued = cycle();
    ack();
    // 1,000,000 cycles are far above the cap of 4096, so the shortening can be seen.
    run(issued + 30000000 - 1000000 - cycle());  // now due in 1,000,000 cycles

    cdrom_accelerate_after_savestate();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    run(4095);
    EXPECT_EQ(flag(), 0);
    run(1);
    EXPECT_EQ(flag(), 2) << "delivered 4,096 cycles after the load";
    ack();
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0) << "nothing left to wait for";

    // During the boost every vblank caps again: a far seek completes 4,096 cycles after one.
    setloc(40);
    command(0x15);  // SeekL
    ack();
    // This seek was issued after the first capping, so its delay is untouched until a vblank caps
    // it again.
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 179);
    run(4096);
    EXPECT_EQ(flag(), 2);
    ack();
    // 200 vblanks are more than the 179 left; the count stops at 0 and doesn't go below.
    for (int i = 0; i < 200; ++i) {
        cdrom_savestate_boost_vblank();
    }
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    setloc(2);
    command(0x15);
    ack();
    cdrom_savestate_boost_vblank();
    run(4096);
    EXPECT_EQ(flag(), 0) << "after the boost a seek takes its own time";
}

TEST_F(CdromPostLoadBoost, ADataReadResumesWithinTheCapAndTheProbeLogsEachStep)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 50).c_str());
    const uint64_t start = read_n(5);
    run(1000);
    // Set just before the call and removed after it, so that the probe's lines stay out of other
    // tests.
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    const std::string log = testing::internal::GetCapturedStderr();
    unsetenv("PSX_POST_LOAD_PROBE");
    // The first sector was due 903,168 cycles after ReadN; 1000 have passed, so 902,168 are left
    // to be cut to 4096.
    EXPECT_EQ(log, "cdrom: savestate clamped read_delay " + std::to_string(2 * N1 - 1000) +
                       " -> 4096\ncdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n");
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1) << "a data read runs";
    ASSERT_TRUE(wait_flag(1, 4096));
    EXPECT_EQ(cycle() - start, 1000u + 4096u);
}

}  // namespace
