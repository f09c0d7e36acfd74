// The demo's save on the memory card, end to end: the first run finds no save and writes its high
// score and settings through the BIOS's card files; the card file then holds that record, and the
// second run reads it and shows it on screen. A write that fails at the file-size limit leaves the
// card file as it was, the game learns that its save failed, and the run after it still finds the
// record. Each run boots a machine that
// has never run, in a child process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sio/sio.h"
#include "tests/config/config_test_util.h"
#include "tests/gpu/sw_render/golden_png.h"
#include "tests/support/temp_files.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

constexpr uint32_t kNoSave = 1, kLoaded = 3;
constexpr uint32_t kSaveMagic = 0x5641534B;  // "KSAV"
constexpr char kSaveName[] = "BEKSTV-00001DEMO";
constexpr size_t kFrame = 128, kBlock = 8192;

std::string g_card;

void prepare_card(CPUState*)
{
    const MemcardSlotConfig port1 = {g_card.c_str(), 1};
    const MemcardSlotConfig port2 = {"", 0};
    memcard_init_slots(fs::path(g_card).parent_path().c_str(), &port1, &port2);
    ASSERT_EQ(memcard_is_present(0), 1);
}

struct RunEnd {
    DemoResults results;
    int flushed;  // memcard_flush's answer for port 1
};

// One run on the card `card`, in a child process (with the file-size limit `fsize_limit` when not
// 0); what the demo reported, and whether the card's file could be written. With `golden`, the
// last frame is compared with that golden frame.
RunEnd run_on_card(const fs::path& card, rlim_t fsize_limit, const char* golden = nullptr)
{
    const fs::path out = card.parent_path() / "run.bin";
    const pid_t child = fork();
    if (child == 0) {
        if (fsize_limit != 0) {
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit = {fsize_limit, fsize_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        g_card = card.string();
        CPUState ctx;
        demo_boot(DEMO_DISC, &ctx, true, prepare_card);
        expect_demo_passed(ctx);
        if (golden != nullptr) {
            const Picture p = displayed();
            EXPECT_TRUE(matches_golden_in("tests/tools/demo/golden", golden, p.argb, p.w, p.h));
        }
        RunEnd end{demo_results(), memcard_flush(0)};
        std::vector<uint8_t> bytes(sizeof end);
        std::memcpy(bytes.data(), &end, sizeof end);
        test_support::write_bytes(out, bytes);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    RunEnd end{};
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run on the card, status " << status;
    const std::vector<uint8_t> bytes = test_support::read_bytes(out);
    EXPECT_EQ(bytes.size(), sizeof end);
    if (bytes.size() == sizeof end) {
        std::memcpy(&end, bytes.data(), sizeof end);
    }
    fs::remove(out);
    return end;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// The save's first sector as the card file holds it: found through the directory frame of its
// name (state 0x51, a file's first block), in that block. Empty when there is none.
std::vector<uint8_t> saved_sector(const std::vector<uint8_t>& card)
{
    for (size_t b = 1; b <= 15 && card.size() >= 16 * kBlock; ++b) {
        const uint8_t* frame = &card[b * kFrame];
        if (frame[0] == 0x51 && std::strncmp(reinterpret_cast<const char*>(frame + 10), kSaveName, 20) == 0) {
            return std::vector<uint8_t>(card.begin() + long(b * kBlock), card.begin() + long(b * kBlock + kFrame));
        }
    }
    return {};
}

TEST(DemoCard, SecondRunReadsAndShowsTheSavedHighScore)
{
    TempDir dir;
    const fs::path card = dir / "card1.mcd";
    const RunEnd first = run_on_card(card, 0);
    EXPECT_EQ(first.results.card_state, kNoSave) << "a fresh card has no save";
    EXPECT_EQ(first.results.card_written, 1u);
    EXPECT_EQ(first.results.score, uint32_t(DEMO_FRAMES)) << "nothing moved: the score is the frames shown";
    EXPECT_EQ(first.flushed, 0);

    const std::vector<uint8_t> sector = saved_sector(test_support::read_bytes(card));
    ASSERT_EQ(sector.size(), kFrame) << "the card file holds the demo's save";
    EXPECT_EQ(le32(sector, 0), kSaveMagic);
    EXPECT_EQ(le32(sector, 4), uint32_t(DEMO_FRAMES)) << "high score";
    EXPECT_EQ(le32(sector, 8), 1u) << "runs";
    EXPECT_EQ(le32(sector, 12), 0x3FFFu) << "settings: music volume";
    EXPECT_EQ(le32(sector, 16), 1u) << "settings: reverb";

    // The second run shows "HIGH SCORE 48  RUNS 1" in its panel.
    const RunEnd second = run_on_card(card, 0, "demo_frame_card");
    EXPECT_EQ(second.results.card_state, kLoaded);
    EXPECT_EQ(second.results.saved_high, uint32_t(DEMO_FRAMES));
    EXPECT_EQ(second.results.saved_runs, 1u);
    const std::vector<uint8_t> after = saved_sector(test_support::read_bytes(card));
    ASSERT_EQ(after.size(), kFrame);
    EXPECT_EQ(le32(after, 8), 2u) << "runs";
}

TEST(DemoCard, FailedWriteLeavesTheCardFileAsItWas)
{
    TempDir dir;
    const fs::path card = dir / "card1.mcd";
    ASSERT_EQ(run_on_card(card, 0).flushed, 0);
    const std::vector<uint8_t> before = test_support::read_bytes(card);
    ASSERT_EQ(saved_sector(before).size(), kFrame);

    // The card's file is 128 KB; the process may not write more than 64 KB to any file.
    const RunEnd limited = run_on_card(card, 64 * 1024);
    EXPECT_EQ(limited.results.card_state, kLoaded);
    EXPECT_EQ(limited.results.card_written, 0u) << "the game is told its save failed";
    EXPECT_EQ(limited.flushed, -1) << "the file still cannot be written, and that is reported";
    EXPECT_EQ(test_support::read_bytes(card), before) << "the card file is unchanged";
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        files += e.is_regular_file();
    }
    EXPECT_EQ(files, 1u) << "no partial file left beside the card";

    const RunEnd next = run_on_card(card, 0);
    EXPECT_EQ(next.results.card_state, kLoaded) << "the record survived";
    EXPECT_EQ(next.results.saved_runs, 1u);
}

}  // namespace
