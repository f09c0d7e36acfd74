// Why the process ends: the exit origin and the first fatal reason.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/debug/diag/diag_fixture.h"

namespace {

using ExitOriginTest = diag_test::DiagTest;

TEST_F(ExitOriginTest, StartsUnknownWithoutFatalReason)
{
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "unknown");
    EXPECT_EQ(g_psx_fatal_reason, nullptr);
}

// Null is ignored, while any later real origin replaces the one before, so the last real origin is
// the one reported.
TEST_F(ExitOriginTest, NullOriginKeepsThePreviousOne)
{
    psx_crash_trace_set_exit_origin("sdl_window_close");
    psx_crash_trace_set_exit_origin(nullptr);
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "sdl_window_close");
    psx_crash_trace_set_exit_origin("tcp_quit");
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "tcp_quit");
}

// The opposite rule to the exit origin: the first reason stays. Null returns false and leaves the
// place free, so a real reason can still take it afterwards.
TEST_F(ExitOriginTest, SecondFatalEventDoesNotReplaceTheReason)
{
    EXPECT_FALSE(psx_fatal_reason_note(nullptr));
    EXPECT_EQ(g_psx_fatal_reason, nullptr);
    static const char first[] = "gpu: GP1 command 0x20";
    EXPECT_TRUE(psx_fatal_reason_note(first));
    EXPECT_FALSE(psx_fatal_reason_note("signal_11"));
    // Compares pointers, not text: the very string passed in is kept.
    EXPECT_EQ(g_psx_fatal_reason, first);
}

// Crash handlers on several threads at once: exactly one reason wins and stays.
TEST_F(ExitOriginTest, RacingFatalEventsKeepExactlyOneReason)
{
    static const char* const reasons[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
    std::vector<std::thread> threads;
    // One int per thread, so that no two threads write the same object; the packed bits of a
    // vector<bool> would race.
    std::vector<int> won(8, 0);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([i, &won] { won[size_t(i)] = psx_fatal_reason_note(reasons[i]) ? 1 : 0; });
    }
    // The results are read only after every join, which makes the threads' writes visible here.
    for (auto& t : threads) {
        t.join();
    }
    int winners = 0;
    for (int i = 0; i < 8; ++i) {
        if (won[size_t(i)] != 0) {
            ++winners;
            EXPECT_EQ(g_psx_fatal_reason, reasons[i]);
        }
    }
    EXPECT_EQ(winners, 1);
}

}  // namespace
