// The determinism self-check's settings, its random input and its register dump. Its windows run on
// the whole machine in tests/tools/demo.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "interp/psx_selfcheck.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"

namespace {

// clean() unsets exactly these, so a new setting has to be added here or it leaks from one test
// into the next.
const char* const kSelfcheckVars[] = {"PSX_RB_SELFCHECK",      "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                                      "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                                      "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

struct EnvSetting {
    const char* name;
    const char* value;
};

class SelfCheck : public testing::Test {
protected:
    CPUState ctx{};

    // Cleaning before as well as after keeps variables inherited from the shell out of the first
    // test.
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }

    static void clean()
    {
        for (const char* v : kSelfcheckVars) {
            unsetenv(v);
        }
        psx_selfcheck_reset_for_test();
        psx_scheduler_reset();
        // Init refuses to enable the check without the HLE scheduler, so the tests start with it
        // on. Idle skip starts at 0 because init prints an extra line when it has to force it off,
        // and the settings test compares the output exactly.
        psx_hle_scheduler_set_default(1);
        g_idle_skip_enabled = 0;
    }

    // Init under these settings; what it printed.
    std::string init_with(const std::vector<EnvSetting>& env)
    {
        for (const EnvSetting& e : env) {
            setenv(e.name, e.value, 1);
        }
        testing::internal::CaptureStderr();
        psx_selfcheck_init(&ctx, 0x1234, 0x80010000u);
        return testing::internal::GetCapturedStderr();
    }

    // The mash word of each of `frames` frames (the game has not started, so no window opens).
    static std::vector<uint16_t> mash_words(int frames)
    {
        std::vector<uint16_t> words;
        for (int f = 0; f < frames; ++f) {
            uint16_t w = 0;
            uint16_t again = 0;
            // The second poll must repeat the first one's word without moving the generator on;
            // psx_selfcheck_finish_frame ends the frame and allows the next decision.
            EXPECT_EQ(psx_selfcheck_mash_override(&w), 1);
            EXPECT_EQ(psx_selfcheck_mash_override(&again), 1);
            EXPECT_EQ(again, w) << "decided once per frame";
            words.push_back(w);
            psx_selfcheck_finish_frame(0);
        }
        return words;
    }
};

TEST_F(SelfCheck, SettingsAreReadOnceAndClampedToTheirBounds)
{
    const std::string head = "kestravin: selfcheck enabled ";
    struct Case {
        std::vector<EnvSetting> env;
        std::string line;  // empty: the check stays off
    };
    // The bounds show in pairs: span 2 becomes 4 and 500 becomes 120, interval 10 becomes 120 and
    // 5000000 becomes 1000000, rate 0 becomes 1 and 250 becomes 100. Prime 9 is cut to 4, fault 2
    // to 1, and seed 0 is raised to 1. The switch accepts 1, yes and on but not 0x1.
    const Case cases[] = {
        {{{"PSX_RB_SELFCHECK", "1"}}, head + "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
        {{{"PSX_RB_SELFCHECK", "yes"},
          {"PSX_RB_SELFCHECK_SPAN", "2"},
          {"PSX_RB_SELFCHECK_INTERVAL", "10"},
          {"PSX_RB_SELFCHECK_PRIME", "0"},
          {"PSX_RB_SELFCHECK_MASH", "1"},
          {"PSX_RB_SELFCHECK_MASH_RATE", "0"},
          {"PSX_RB_SELFCHECK_MASH_SEED", "0"},
          {"PSX_RB_SELFCHECK_FAULT", "2"}},
         head + "interval=120 span=4 fault=1 prime=0 mash=1 rate=1 seed=1\n"},
        {{{"PSX_RB_SELFCHECK", "on"},
          {"PSX_RB_SELFCHECK_SPAN", "500"},
          {"PSX_RB_SELFCHECK_INTERVAL", "5000000"},
          {"PSX_RB_SELFCHECK_PRIME", "9"},
          {"PSX_RB_SELFCHECK_MASH", "0"},
          {"PSX_RB_SELFCHECK_MASH_RATE", "250"},
          {"PSX_RB_SELFCHECK_MASH_SEED", "77"},
          {"PSX_RB_SELFCHECK_FAULT", "0"}},
         head + "interval=1000000 span=120 fault=0 prime=4 mash=0 rate=100 seed=77\n"},
        {{{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_SPAN", "120"}, {"PSX_RB_SELFCHECK_INTERVAL", "120"}},
         head + "interval=120 span=120 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
        {{}, ""},
        {{{"PSX_RB_SELFCHECK", ""}}, ""},
        {{{"PSX_RB_SELFCHECK", "0x1"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.empty() ? "off" : c.line);
        // Settings are read once, so without a reset a later case would still see those of an
        // earlier one.
        clean();
        EXPECT_EQ(init_with(c.env), c.line);
        EXPECT_EQ(psx_selfcheck_enabled(), !c.line.empty());
        EXPECT_EQ(g_psx_selfcheck_poll_hook != nullptr, !c.line.empty()) << "the core polls only while it is on";
        EXPECT_FALSE(psx_selfcheck_resim_active());
        EXPECT_FALSE(psx_selfcheck_replay_input());
    }
}

TEST_F(SelfCheck, StaysOffWithoutTheHleSchedulerAndTurnsIdleSkipOff)
{
    psx_scheduler_reset();
    // Undoes what clean() set in SetUp, so init finds no HLE scheduler.
    psx_hle_scheduler_set_default(0);
    EXPECT_EQ(init_with({{"PSX_RB_SELFCHECK", "1"}}),
              "kestravin: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n");
    EXPECT_FALSE(psx_selfcheck_enabled());
    EXPECT_EQ(g_psx_selfcheck_poll_hook, nullptr);

    clean();
    g_idle_skip_enabled = 1;
    const std::string err = init_with({{"PSX_RB_SELFCHECK", "1"}});
    // rfind with position 0 matches at the start of the text alone, so this asks that the
    // idle-skip line comes first and the enabled line directly after it.
    EXPECT_EQ(err.rfind("kestravin: selfcheck — idle_skip forced off\nkestravin: selfcheck enabled ", 0), 0u) << err;
    EXPECT_EQ(g_idle_skip_enabled, 0);

    clean();
    // From -1 the value has to settle at 0, and the output has to begin with the enabled line:
    // idle skip was not on, so there is no forced-off message.
    g_idle_skip_enabled = -1;  // not yet read, and not asked for
    unsetenv("PSX_IDLE_SKIP");
    EXPECT_EQ(init_with({{"PSX_RB_SELFCHECK", "1"}}).rfind("kestravin: selfcheck enabled ", 0), 0u);
    EXPECT_EQ(g_idle_skip_enabled, 0);
}

// The first words of the xorshift32 sequence, worked out from the generator's definition: seed 1,
// three in four decisions pressing.
TEST_F(SelfCheck, MashFollowsItsGeneratorFromTheSeed)
{
    // Buttons are active low: 0xFFFF is nothing pressed, and 0xF5FF has bits 9 and 11 clear, so
    // two are down. A decision can be held for several frames, which is why words repeat: three
    // frames of 0xF5FF, one with nothing, four of 0xFDDF.
    const std::vector<uint16_t> seed_one = {0xF5FF, 0xF5FF, 0xF5FF, 0xFFFF, 0xFDDF, 0xFDDF,
                                            0xFDDF, 0xFDDF, 0xEFFF, 0xEFFF, 0x5DFF, 0x5DFF};
    init_with({{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "1"}});
    EXPECT_EQ(mash_words(12), seed_one);

    clean();
    init_with({{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "0"}});
    EXPECT_EQ(mash_words(12), seed_one) << "seed 0 starts the generator from 1";

    clean();
    init_with({{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH", "1"}});
    EXPECT_EQ(mash_words(4), (std::vector<uint16_t>{0x7F7F, 0x7F7F, 0xFCBF, 0xFCBF})) << "the default seed 0xC0FFEE";
}

TEST_F(SelfCheck, MashAtFullRatePressesEveryFrameAndOnlyWhenOn)
{
    init_with({{"PSX_RB_SELFCHECK", "1"}, {"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_RATE", "100"}});
    const std::vector<uint16_t> words = mash_words(2000);
    int start = 0;
    for (size_t f = 0; f < words.size(); ++f) {
        ASSERT_NE(words[f], 0xFFFF) << "frame " << f;
        // Start is bit 3, and a clear bit means pressed.
        start += (words[f] & 0x0008) == 0 ? 1 : 0;
    }
    EXPECT_GT(start, 0) << "Start is pressed now and then";
    EXPECT_EQ(psx_selfcheck_mash_override(nullptr), 0);

    clean();
    init_with({{"PSX_RB_SELFCHECK", "1"}});
    uint16_t w = 0x1234;
    EXPECT_EQ(psx_selfcheck_mash_override(&w), 0) << "mash is off";
    // When the override declines, the caller's own word must come back untouched.
    EXPECT_EQ(w, 0x1234);
    clean();
    // The variable alone does nothing, as init has not run since clean().
    setenv("PSX_RB_SELFCHECK_MASH", "1", 1);
    EXPECT_EQ(psx_selfcheck_mash_override(&w), 0) << "the check is off";
}

TEST_F(SelfCheck, RegisterDumpListsAtMostTwelveDifferences)
{
    struct Case {
        int differing;
        std::string line;
    };
    std::string twelve;
    // Register 1 gives r1=00000101/00000201, the first value from a and the second from b; later
    // items are joined by a space.
    for (int r = 1; r <= 12; ++r) {
        char item[32];
        std::snprintf(item, sizeof item, "%sr%d=%08x/%08x", r > 1 ? " " : "", r, 0x100u + r, 0x200u + r);
        twelve += item;
    }
    // With 13 differences the list stops at twelve and n stays at 12 too; the trailing dots are
    // the sign that more differ.
    const Case cases[] = {
        {0, "kestravin: selfcheck win#3 cold idx=5 gpr_diff n=0 (none)\n"},
        {1, "kestravin: selfcheck win#3 cold idx=5 gpr_diff n=1 r1=00000101/00000201\n"},
        {12, "kestravin: selfcheck win#3 cold idx=5 gpr_diff n=12 " + twelve + "\n"},
        {13, "kestravin: selfcheck win#3 cold idx=5 gpr_diff n=12 " + twelve + " ...\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.differing);
        // r0 and the registers above c.differing hold equal values in both arrays, so they must
        // not be listed.
        uint32_t a[32], b[32];
        for (int r = 0; r < 32; ++r) {
            a[r] = b[r] = 0x7000u + uint32_t(r);
        }
        for (int r = 1; r <= c.differing; ++r) {
            a[r] = 0x100u + uint32_t(r);
            b[r] = 0x200u + uint32_t(r);
        }
        testing::internal::CaptureStderr();
        psx_selfcheck_log_gpr_diff("win#3 cold idx=5", a, b);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

}  // namespace
