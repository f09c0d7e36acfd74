/*
 * Ends child processes by fatal halt, plain exit, bad write and abort, then checks the JSON report
 * and dump each one leaves. The first fixture forks through run_child, so the parent outlives the
 * crash, checks how the child ended and parses the files in the scratch folder. The second calls
 * psx_crash_trace_dump in the test process, after moving into a scratch folder, to check the
 * reason text and the RAM peeks. Handlers are installed inside the children only, so the test
 * program keeps its own signal and exit behaviour.
 */
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "debug/crash_report.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "platform/crash_signals.h"
#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/debug/crash/crash_child.h"

namespace {

using namespace crash_test;

// The child gets a copy of this object through fork, but neither std::exit nor a fatal signal
// destroys it, so the destructor of dir runs in the parent alone, after the files are read.
class CrashReportChild : public ::testing::Test {
protected:
    test_support::TempDir dir;
    fs::path report() const { return dir / CRASH_REPORT_FILE; }
};

TEST_F(CrashReportChild, FatalHaltWithoutReasonExitsOneAndReportsFatal)
{
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        psx_fatal_halt(nullptr);
    });
    ASSERT_TRUE(r.exited());
    // The 1 comes from psx_fatal_halt itself: had it returned, run_child would have ended the
    // child with 0.
    EXPECT_EQ(r.code(), 1);
    const Json j = parse_file(report());
    EXPECT_EQ(j["reason"].text, "(fatal)");
    EXPECT_EQ(j["exit_origin"].text, "unknown");
    // No guest context: no CPU block, and the peeks read RAM at address 0 (not allocated here).
    EXPECT_EQ(j["cpu"].type, Json::Null);
    EXPECT_EQ(j["ram_peeks"]["ra"]["addr"].text, "0x00000000");
    EXPECT_EQ(j["native_stack"].type, Json::Object);
    EXPECT_EQ(j["unknown_dispatch_tail"]["count"].number, 0);
    const auto dumps = dumps_in(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(parse_file(dumps[0])["wedge_kind_name"].text, "fatal");
}

TEST_F(CrashReportChild, SecondFatalHaltRewritesNothing)
{
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        // Runs before the crash report's own exit handler, registered earlier.
        std::atexit([] { psx_fatal_halt("second fatal"); });
        // Exiting from here runs the handler above, so the second halt arrives while the first is
        // still ending the process. The first reason, the exit code and the single dump must all
        // survive it.
        psx_fatal_halt("first fatal");
    });
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(parse_file(report())["reason"].text, "first fatal");
    EXPECT_EQ(dumps_in(dir.path()).size(), 1u);
}

TEST_F(CrashReportChild, ExitHandlerWritesAtexitWithTheExitOrigin)
{
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        // Must come before the exit, because the report that names the origin is written by the
        // exit handler.
        psx_crash_trace_set_exit_origin("sdl_window_close");
        std::exit(0);
    });
    ASSERT_TRUE(r.exited());
    EXPECT_EQ(r.code(), 0);
    const Json j = parse_file(report());
    EXPECT_EQ(j["reason"].text, "atexit");
    EXPECT_EQ(j["exit_origin"].text, "sdl_window_close");
    // A plain exit leaves a report but no dump, unlike the fatal paths.
    EXPECT_TRUE(dumps_in(dir.path()).empty());
}

TEST_F(CrashReportChild, SegmentationFaultLeavesReportAndFatalDump)
{
    // Static, so the lambda needs no capture to use it and the registered pointer stays valid when
    // the fault is handled.
    static CPUState cpu{};
    const ChildResult r = run_child(dir.path(), [] {
        cpu.gpr[31] = 0x80010008;
        cpu.pc = 0xBFC00180;
        debug_server_set_cpu(&cpu);
        psx_crash_trace_install_handlers();
        *reinterpret_cast<volatile int*>(uintptr_t(0x10)) = 1;
    });
    // The handler writes its files and still lets the signal end the process, so the parent sees
    // the real cause and not an exit code.
    EXPECT_TRUE(r.signalled(SIGSEGV)) << r.status;
    const Json j = parse_file(report());
    EXPECT_EQ(j["reason"].text, "seh");
    // The code is the signal number in hex: SIGSEGV is 11, or 0x0B.
    EXPECT_EQ(j["seh"]["code"].text, "0x0000000B");
    EXPECT_EQ(j["seh"]["fault_addr"].text, "0x10");
    EXPECT_EQ(j["seh"]["access"].text, "write");
    EXPECT_NE(j["seh"]["rip"].text, "0x0");
    EXPECT_EQ(j["seh"]["rip"].text.rfind("0x", 0), 0u);
    EXPECT_NE(j["seh"]["module"].text, "?");
    EXPECT_GT(j["native_stack"]["total_frames"].number, 0);
    EXPECT_GT(j["seh"]["stack_scan"].items.size(), 0u);
    EXPECT_EQ(j["cpu"]["pc"].text, "0xBFC00180");
    // The peek starts 0x20 bytes before ra, so that it shows the code around the return address:
    // 0x80010008 - 0x20 = 0x8000FFE8.
    EXPECT_EQ(j["ram_peeks"]["ra"]["addr"].text, "0x8000FFE8");
    const auto dumps = dumps_in(dir.path());
    ASSERT_EQ(dumps.size(), 1u);
    const Json dump = parse_file(dumps[0]);
    EXPECT_EQ(dump["wedge_kind_name"].text, "fatal");
    EXPECT_EQ(dump["cpu"]["pc"].text, "0xBFC00180");
}

// Two threads that crash at the same moment: one report is written whole, not two mixed.
TEST_F(CrashReportChild, TwoCrashingThreadsLeaveOneWholeReport)
{
    // Each thread raises ready and spins until it reads 2, which brings the two faults as close
    // together as possible. Both write to the same address, so the expected fault_addr is the same
    // whichever thread gets to report.
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        std::atomic<int> ready{0};
        auto crash = [&] {
            crash_signals_prepare_thread();
            ++ready;
            while (ready.load() < 2) {
            }
            *reinterpret_cast<volatile int*>(uintptr_t(0x20)) = 1;
        };
        std::thread a(crash);
        std::thread b(crash);
        a.join();
        b.join();
    });
    EXPECT_TRUE(r.signalled(SIGSEGV)) << r.status;
    const Json j = parse_file(report());
    EXPECT_EQ(j["reason"].text, "seh");
    EXPECT_EQ(j["seh"]["fault_addr"].text, "0x20");
    EXPECT_EQ(dumps_in(dir.path()).size(), 1u);
}

TEST_F(CrashReportChild, AbortReportsSignalSix)
{
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        std::abort();
    });
    EXPECT_TRUE(r.signalled(SIGABRT)) << r.status;
    const Json j = parse_file(report());
    // Abort is named by its signal number and leaves the seh block null, while a bad memory access
    // gives the reason "seh" and fills that block.
    EXPECT_EQ(j["reason"].text, "signal_6");
    EXPECT_EQ(j["seh"].type, Json::Null);
    // Walked where abort() was called, which this program's code called.
    EXPECT_GT(j["native_stack"]["total_frames"].number, 0);
    EXPECT_EQ(dumps_in(dir.path()).size(), 1u);
}

TEST_F(CrashReportChild, CrashInsideTheStackWalkLeavesTheSafetyCopy)
{
    const ChildResult r = run_child(dir.path(), [] {
        psx_crash_trace_install_handlers();
        crash_report_fault_in_stack_walk_for_test(1);
        psx_fatal_halt("walk crash");
    });
    EXPECT_TRUE(r.signalled(SIGSEGV)) << r.status;
    const std::string text = test_support::read_file(report());
    // The copy is complete JSON with a null stack, written before the walk begins. A fault in the
    // walk then costs only the stack: the file still parses and still holds the reason.
    const std::string tail = "  \"native_stack\": null\n}\n";
    // Has to stop the test on a short file, since the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    EXPECT_EQ(parse_file(report())["reason"].text, "walk crash");
}

// Reports written in this process (no handlers installed).
class CrashReportText : public ::testing::Test {
protected:
    test_support::TempDir dir;
    // Read when the fixture is built, before SetUp changes folder. TearDown goes back before dir
    // is destroyed, so the process is not left standing in the scratch folder.
    fs::path old_cwd = fs::current_path();
    void SetUp() override { fs::current_path(dir.path()); }
    void TearDown() override { fs::current_path(old_cwd); }
    // Each call replaces the report file, so one test can dump many times; the first-one-wins rule
    // of psx_fatal_halt does not apply here.
    std::string reason_after(const char* reason)
    {
        psx_crash_trace_dump(reason, nullptr);
        return parse_file(dir / CRASH_REPORT_FILE)["reason"].text;
    }
};

TEST_F(CrashReportText, ReasonIsEscapedAndCut)
{
    const std::string long_reason(400, 'a');
    EXPECT_EQ(reason_after(long_reason.c_str()), std::string(383, 'a'));
    // Escaped characters count twice; a pair that would not fit whole is left out.
    const std::string quotes(400, '"');
    // The limit of 383 counts escaped characters: 191 quotes take 382, and the one place left
    // cannot hold another pair.
    EXPECT_EQ(reason_after(quotes.c_str()), std::string(191, '"'));
    // Control characters are dropped, not escaped, and a reason with nothing left counts as
    // missing.
    EXPECT_EQ(reason_after("\x01\x02\n\t"), "(unknown)");
    EXPECT_EQ(reason_after(""), "(unknown)");
    EXPECT_EQ(reason_after(nullptr), "(unknown)");
    EXPECT_EQ(reason_after("a\\b\"c\nd"), "a\\b\"cd");
}

TEST_F(CrashReportText, JumpTargetPeekFollowsTheJalBeforeRa)
{
    static uint8_t ram[0x200000];
    uint8_t* saved = g_psx_ram;
    g_psx_ram = ram;
    CPUState cpu{};
    // JAL 0x80023450 at 0x80010000; ra points after its delay slot.
    const uint32_t jal = (3u << 26) | ((0x80023450u >> 2) & 0x03FFFFFFu);
    // ra - 8 is 0x80010000, at RAM offset 0x10000. The word is 0x0C008D14: its low 26 bits,
    // 0x8D14, times 4 give 0x23450, and the top four address bits come from the jump's own
    // location.
    std::memcpy(ram + 0x10000, &jal, 4);
    cpu.gpr[31] = 0x80010008;
    debug_server_set_cpu(&cpu);
    psx_crash_trace_dump("peek", nullptr);
    const Json j = parse_file(dir / CRASH_REPORT_FILE);
    EXPECT_EQ(j["ram_peeks"]["jal_target"]["addr"].text, "0x80023450");
    EXPECT_EQ(j["ram_peeks"]["jal_target"]["len"].number, 64);
    EXPECT_EQ(j["ram_peeks"]["ra"]["len"].number, 64);

    // An ra in the BIOS area gives empty peeks; below 8 there is no jump target.
    cpu.gpr[31] = 0xBFC00100;
    psx_crash_trace_dump("bios", nullptr);
    EXPECT_EQ(parse_file(dir / CRASH_REPORT_FILE)["ram_peeks"]["ra"]["len"].number, 0);
    // Taking 8 from this ra would wrap below zero, so no jump can be looked up.
    cpu.gpr[31] = 4;
    psx_crash_trace_dump("low", nullptr);
    EXPECT_EQ(parse_file(dir / CRASH_REPORT_FILE)["ram_peeks"]["jal_target"]["len"].number, 0);
    // cpu is a local, so it must be unregistered before the function returns.
    debug_server_set_cpu(nullptr);
    g_psx_ram = saved;
}

}  // namespace
