#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "platform/fiber.h"

namespace {

PlatformFiber* s_main = nullptr;
PlatformFiber* s_worker = nullptr;
std::string s_log;
const void* s_worker_local = nullptr;

void worker(void* param)
{
    int local = 0;
    s_worker_local = &local;
    s_log += static_cast<const char*>(param);
    for (int round = 1; round <= 3; ++round) {
        s_log += "w" + std::to_string(round) + " ";
        local += round;
        fiber_switch(s_main);
    }
    s_log += "sum" + std::to_string(local) + " ";
    fiber_switch(s_main);
}

TEST(Fiber, SwitchesResumeEachStackWhereItStopped)
{
    EXPECT_EQ(fiber_current(), nullptr);
    s_main = fiber_convert_thread();
    ASSERT_NE(s_main, nullptr);
    EXPECT_EQ(fiber_current(), s_main);
    EXPECT_EQ(fiber_convert_thread(), nullptr) << "a thread is converted once";

    char start[] = "start ";
    s_worker = fiber_create(100000, worker, start);
    ASSERT_NE(s_worker, nullptr);
    EXPECT_GE(fiber_stack_size(s_worker), 100000u);
    EXPECT_EQ(fiber_stack_size(s_worker) % 4096, 0u);
    EXPECT_EQ(fiber_stack_size(s_main), 0u);

    for (int i = 0; i < 4; ++i) {
        s_log += "m ";
        fiber_switch(s_worker);
        EXPECT_EQ(fiber_current(), s_main);
    }
    EXPECT_EQ(s_log, "m start w1 m w2 m w3 m sum6 ");
    EXPECT_TRUE(fiber_stack_contains(s_worker, s_worker_local));
    int here = 0;
    EXPECT_FALSE(fiber_stack_contains(s_worker, &here));
    EXPECT_FALSE(fiber_stack_contains(s_main, &here));
    // The worker's frame lies near its stack's top; off its stack nothing is in use.
    const size_t used = fiber_stack_used(s_worker, s_worker_local);
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, 16384u);
    EXPECT_EQ(fiber_stack_used(s_worker, &here), 0u);
    EXPECT_EQ(fiber_stack_used(s_main, &here), 0u);

    fiber_destroy(s_main);   // the converted thread is never freed
    fiber_destroy(s_worker);
    fiber_destroy(nullptr);
    EXPECT_EQ(fiber_current(), s_main);
}

// Touches the stack a page at a time, deeper and deeper.
int descend(int depth)
{
    volatile char page[1024];
    page[0] = static_cast<char>(depth);
    return depth > 1000000 ? page[0] : descend(depth + 1) + page[0];
}

TEST(Fiber, StackOverflowFaultsInTheGuardPage)
{
    EXPECT_EXIT(
        {
            fiber_convert_thread();
            PlatformFiber* f = fiber_create(16384, [](void*) { descend(0); }, nullptr);
            fiber_switch(f);
        },
#if defined(__SANITIZE_ADDRESS__)
        // The address sanitizer catches the fault itself and exits with its own code.
        ::testing::ExitedWithCode(1), "stack-overflow|SEGV");
#else
        ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
