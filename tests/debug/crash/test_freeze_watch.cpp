#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/freeze_watch.h"
#include "frontend/host_signals.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "sio/sio.h"
#include "tests/debug/crash/crash_child.h"

namespace {

using namespace crash_test;

HeartbeatSample sample_at(uint64_t frame, uint64_t exc_re = 0, uint32_t cur_fn = 0, uint64_t insns = 0)
{
    HeartbeatSample s{};
    s.frame = frame;
    s.exc_re = exc_re;
    s.cur_fn = cur_fn;
    s.dirty_insns = insns;
    return s;
}

TEST(FreezeClassify, KindsFromTwoSamples)
{
    struct Case {
        HeartbeatSample oldest, newest;
        uint32_t kind;
    } cases[] = {
        {sample_at(100), sample_at(100), WEDGE_HARD_FREEZE},
        {sample_at(100), sample_at(90), WEDGE_HARD_FREEZE},  // the counter went back
        {sample_at(100, 0), sample_at(160, 1300000), WEDGE_REENTRY_STORM},
        {sample_at(100, 0), sample_at(160, 1200000, 1), WEDGE_NONE},  // exactly 20,000 a frame
        {sample_at(100, 500), sample_at(160, 0, 1), WEDGE_NONE},  // re-entries went back: no storm
        {sample_at(100), sample_at(105, 0, 1), WEDGE_SLOW_FRAMES},
        {sample_at(100, 0, 7, 9), sample_at(160, 0, 7, 9), WEDGE_SPIN_FREEZE},
        {sample_at(100, 0, 7, 9), sample_at(160, 0, 7, 10), WEDGE_NONE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(freeze_classify(c.oldest, c.newest), c.kind) << c.newest.frame << " " << c.newest.exc_re;
    }
}

TEST(FreezeDumpPolicyTest, OneHardAndOneOtherDumpPerRun)
{
    FreezeDumpPolicy p{};
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_SLOW_FRAMES, 0), 1);
    freeze_dump_policy_record_result(&p, 1);
    // The counter stops inside the same episode: the hard freeze is still dumped.
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_NONE, 0), 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_HARD_FREEZE, 0), 1);
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_HARD_FREEZE, 0), 0);
    EXPECT_EQ(p.events_suppressed, 0u);  // the same episode goes on
    for (uint32_t i = 0; i < FREEZE_QUIET_TO_CLOSE; ++i) {
        freeze_dump_policy_observe(&p, WEDGE_NONE, 0);
    }
    EXPECT_EQ(p.in_episode, 0u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_SPIN_FREEZE, 0), 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_HARD_FREEZE, 0), 0);
    EXPECT_EQ(p.events_suppressed, 2u);
    EXPECT_EQ(p.dumps_written, 2u);
    // The fatal kind and a fatal reason never dump.
    FreezeDumpPolicy q{};
    EXPECT_EQ(freeze_dump_policy_observe(&q, WEDGE_FATAL, 0), 0);
    EXPECT_EQ(freeze_dump_policy_observe(&q, WEDGE_HARD_FREEZE, 1), 0);
    EXPECT_EQ(q.in_episode, 0u);
}

TEST(FreezeDumpPolicyTest, ThreeFailuresEndAClass)
{
    FreezeDumpPolicy p{};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(freeze_dump_policy_observe(&p, WEDGE_HARD_FREEZE, 0), 1) << i;
        freeze_dump_policy_record_result(&p, 0);  // a failure closes the episode: the next sample retries
    }
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_HARD_FREEZE, 0), 0);
    EXPECT_EQ(p.dumps_failed, 3u);
    EXPECT_EQ(p.hard_done, 1u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, WEDGE_NONE, 0), 0);
}

TEST(FreezeDumpPath, NameAndFit)
{
    char buf[128];
    ASSERT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000, 3), 1);
    EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
    char small[20];
    EXPECT_EQ(freeze_dump_format_path(small, sizeof small, "psx-runtime", 1700000000, 3), 0);
}

// Beats driven by hand in a child (the fatal reason is set once per process).
TEST(FreezeHeartbeat, AfterAFatalReasonTheFileNamesItAndNoDumpFollows)
{
    test_support::TempDir dir;
    const ChildResult r = run_child(dir.path(), [] {
        psx_fatal_reason_note("card \"1\" lost");
        for (int i = 0; i < 30; ++i) {
            heartbeat_write();  // the frame counter never moves
        }
    });
    ASSERT_TRUE(r.exited());
    EXPECT_TRUE(dumps_in(dir.path()).empty());
    const Json j = parse_file(dir / FREEZE_HEARTBEAT_FILE);
    EXPECT_EQ(j["fatal"].text, "card \"1\" lost");
    EXPECT_EQ(j["ring"].items.size(), 30u);
    EXPECT_EQ(j["automatic_freeze_dumps"].number, 0);
    EXPECT_FALSE(fs::exists(dir / FREEZE_HEARTBEAT_TEMP));
}

TEST(FreezeHeartbeat, RingKeepsTheLastSixtyFourOldestFirst)
{
    test_support::TempDir dir;
    const ChildResult r = run_child(dir.path(), [] {
        for (int i = 0; i < 70; ++i) {
            s_frame_count = uint64_t(i) * 100;  // far from frozen
            g_debug_current_func_addr = uint32_t(i);
            heartbeat_write();
        }
    });
    ASSERT_TRUE(r.exited());
    const Json j = parse_file(dir / FREEZE_HEARTBEAT_FILE);
    ASSERT_EQ(j["ring"].items.size(), 64u);
    EXPECT_EQ(j["ring"][0]["frame"].number, 600);
    EXPECT_EQ(j["ring"][63]["frame"].number, 6900);
    EXPECT_TRUE(dumps_in(dir.path()).empty());
}

// A fatal dump asked for while another thread writes a dump waits for it, and is written.
TEST(FreezeHeartbeat, FatalDumpWaitsForADumpInProgress)
{
    test_support::TempDir dir;
    const ChildResult r = run_child(dir.path(), [] {
        std::atomic<bool> holding{false};
        std::atomic<bool> released{false};
        std::thread writer([&] {
            freeze_watch_hold_dump_for_test(1);
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            released = true;
            freeze_watch_hold_dump_for_test(0);
        });
        while (!holding) {
        }
        freeze_heartbeat_fatal_dump("late");
        const bool waited = released.load();
        writer.join();
        std::exit(waited ? 0 : 3);
    });
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.code(), 0) << "the fatal dump did not wait";
    const auto dumps = dumps_in(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(parse_file(dumps[0])["wedge_kind_name"].text, "fatal");
}

// The real thread: the frame counter stands still while the main thread keeps running.
TEST(FreezeHeartbeat, StoppedFrameCounterGivesOneHardFreezeDumpWithTheMainStack)
{
    test_support::TempDir dir;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) {
            _exit(99);
        }
        psx_crash_trace_install_handlers();
        freeze_heartbeat_start("psx-runtime");
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(4500);
        while (std::chrono::steady_clock::now() < end) {
        }
        _exit(0);
    }
    // Read the heartbeat file while the thread rewrites it: it is always whole.
    int reads = 0;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        std::ifstream in(dir / FREEZE_HEARTBEAT_FILE, std::ios::binary);
        if (!in) {
            continue;  // not written yet
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Json j;
        std::string err;
        ASSERT_TRUE(test_support::JsonReader::parse(text, &j, &err)) << err;
        ++reads;
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_GT(reads, 10);
    const auto dumps = dumps_in(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    const Json d = parse_file(dumps[0]);
    EXPECT_EQ(d["wedge_kind_name"].text, "hard_freeze");
    // Classified at the twentieth sample: 1.9 s after the counter was first seen standing.
    EXPECT_EQ(d["heartbeat_ring"].items.size(), 20u);
    // The sampling handler, the signal frame, then the main thread's own frames.
    ASSERT_GE(d["main_stack"].items.size(), 3u);
    EXPECT_EQ(d["main_stack"][0]["depth"].number, 0);
    EXPECT_FALSE(d["main_stack"][2]["module"].text.empty());
    EXPECT_TRUE(d["main_stack_samples"].items.empty());
}

// A stop signal while the memory card is being written leaves the card whole, old or new.
TEST(StopSignal, MemoryCardFileStaysWhole)
{
    for (const bool heed_stop : {true, false}) {
        test_support::TempDir dir;
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir.path().c_str()) != 0) {
                _exit(99);
            }
            host_signals_start();
            memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
            uint8_t sector[MEMCARD_SECTOR_BYTES];
            for (uint32_t round = 1;; ++round) {
                std::memset(sector, int(round & 0xFF), sizeof sector);
                for (uint32_t s = 1; s < MEMCARD_SECTORS; ++s) {
                    memcard_write_sector(0, s, sector);
                }
                memcard_flush(0);
                if (heed_stop && host_stop_requested()) {
                    memcard_flush_all();
                    std::exit(0);
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(pid, SIGTERM);
        if (!heed_stop) {
            // A second signal a second later ends the process at once, in the middle of a write.
            std::this_thread::sleep_for(std::chrono::milliseconds(1100));
            kill(pid, SIGTERM);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), heed_stop ? 0 : 128 + SIGTERM);
        const std::string card = test_support::read_file(dir / "card1.mcd");
        ASSERT_EQ(card.size(), MEMCARD_IMAGE_BYTES);
        EXPECT_EQ(card.substr(0, 2), "MC");
        const char fill = card[MEMCARD_SECTOR_BYTES];
        EXPECT_EQ(card.find_first_not_of(fill, MEMCARD_SECTOR_BYTES), std::string::npos) << heed_stop;
    }
}

}  // namespace
