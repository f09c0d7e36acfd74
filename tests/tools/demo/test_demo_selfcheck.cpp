// The determinism self-check on the whole machine: the demo on a disc whose scene runs long enough
// for windows to open (the first opens at frame 900), headless. Mashed input replays exactly and
// every window passes; a fault injected into the checker's own record is seen as a cold mismatch
// yet passes; a random value written into RAM each frame fails the window, naming RAM; a save
// request while recording aborts the window; a snapshot that does not load back fails the window
// and leaves the running machine exactly as it was. After each the game goes on to its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "frontend/host_frame.h"
#include "frontend/launch.h"
#include "frontend/psx_sdl_audio.h"
#include "gpu/gpu.h"
#include "interp/psx_selfcheck.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/boot_state.h"
#include "savestate/savestate.h"
#include "savestate/state_digest.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/config/config_test_util.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

// Long enough for the windows each test needs; the test ends the scene with Start after them.
constexpr uint32_t kLongScene = 3000;
constexpr uint16_t kSelfcheckStart = 0x0008;
constexpr uint16_t kSelfcheckReleased = 0xFFFF;
// A RAM word the demo never touches (between its data and its stack).
constexpr uint32_t kNoiseAddress = 0x801C0000u;

const char* const kSelfcheckEnv[] = {"PSX_RB_SELFCHECK",      "PSX_RB_SELFCHECK_INTERVAL",  "PSX_RB_SELFCHECK_SPAN",
                                     "PSX_RB_SELFCHECK_FAULT", "PSX_RB_SELFCHECK_PRIME",     "PSX_RB_SELFCHECK_MASH",
                                     "PSX_RB_SELFCHECK_MASH_RATE", "PSX_RB_SELFCHECK_MASH_SEED"};

// What happens to a window while it runs.
enum class WindowEvent {
    None,
    RamNoise,         // a random value written to RAM every frame
    SaveWhileRecording,
    SnapshotRefused,  // the MDEC turns the snapshot's block down once
};

struct SelfcheckRun {
    CPUState* ctx = nullptr;
    uint32_t entry = 0;
    std::string states;                  // the save-state root, when saves are made
    bool mash_harness = false;           // input as the host frame takes it, Start kept released
    std::vector<WindowEvent> events;     // by window, from 1
    uint32_t windows_wanted = 0;         // then Start ends the scene
    uint32_t window = 0;                 // the window open or last opened
    bool was_open = false;
    bool ending = false;
    uint64_t frame = 0;
    int saves_requested = 0;
    int refused_loads_checked = 0;
    std::mt19937 noise{std::random_device{}()};
};

SelfcheckRun* g_scr = nullptr;

WindowEvent current_event()
{
    const SelfcheckRun& r = *g_scr;
    return r.window >= 1 && r.window <= r.events.size() ? r.events[r.window - 1] : WindowEvent::None;
}

// Every digest of the machine and the context's state, to see that nothing changed. A fixed record:
// a load that is made leaves by a long jump, which would skip a destructor.
struct WholeMachine {
    uint32_t words[17 + PSX_CPU_MACHINE_STATE_BYTES / 4];
    bool operator==(const WholeMachine&) const = default;
};

WholeMachine whole_machine()
{
    StateDigestParts core{};
    netplay_core_digest_parts(g_scr->ctx, &core);
    SioDigestParts sio{};
    netplay_sio_digest_parts(&sio);
    const uint64_t cycles = psx_get_cycle_count();
    WholeMachine m{{core.cpu, core.clocks, core.timers, core.ram, core.dirty, netplay_av_digest(), netplay_aux_digest(),
                    netplay_cdrom_digest(), netplay_spad_digest(), netplay_dma_digest(), sio.header, sio.pads, sio.cards,
                    sio.pacing, sio.tail, uint32_t(cycles), uint32_t(cycles >> 32)}};
    std::memcpy(m.words + 17, g_scr->ctx, PSX_CPU_MACHINE_STATE_BYTES);
    return m;
}

// The MDEC's block, turned down once: it is the last device of the image, so every section before
// it has been applied when the load fails.
BootStateDevice g_real_mdec{};
int g_mdec_refusals = 0;
const BootStateDevice kRefusingMdec = {
    []() -> uint64_t { return g_real_mdec.bytes(); },
    [](uint8_t* buf) { g_real_mdec.write(buf); },
    [](const uint8_t* buf, uint64_t len) -> int {
        if (g_mdec_refusals > 0) {
            --g_mdec_refusals;
            return 0;
        }
        return g_real_mdec.read(buf, len);
    },
};

// The host frame's input step, with Start kept released: it ends the demo's scene.
void mashed_input()
{
    if (psx_selfcheck_replay_input()) {
        return;
    }
    uint16_t w = kSelfcheckReleased;
    if (psx_selfcheck_mash_override(&w)) {
        w |= kSelfcheckStart;
    }
    if (g_scr->ending) {
        w = kSelfcheckReleased & ~kSelfcheckStart;
    }
    sio_set_pad_state_slot(0, w);
    sio_set_pad_sticks(0, 0x80, 0x80, 0x80, 0x80);
    sio_request_pad_type(0, 0);
    psx_selfcheck_note_pad(0, w, 0x80, 0x80, 0x80, 0x80, 0);
}

void selfcheck_vblank()
{
    SelfcheckRun& r = *g_scr;
    ++r.frame;
    // As the save-state menu would, in the host frame before the self-check's frame step.
    const bool recording = psx_selfcheck_resim_active() && !psx_selfcheck_replay_input();
    if (current_event() == WindowEvent::SaveWhileRecording && recording && r.saves_requested == 0) {
        EXPECT_EQ(savestate_request_save(3), 1);
        ++r.saves_requested;
    }
    if (current_event() == WindowEvent::RamNoise && psx_selfcheck_defer_present()) {
        psx_write_word(kNoiseAddress, r.noise());
    }
    if (r.mash_harness) {
        psx_scheduler_top_level_resume_clear();
        mashed_input();
        psx_selfcheck_finish_frame(0);
        if (!psx_selfcheck_resim_active()) {
            sdl_audio_frame_step(r.frame, 0, 0);
        }
    } else {
        (void)sdl_vblank_present_body();
        if (r.ending) {
            sio_set_pad_state_slot(0, kSelfcheckReleased & ~kSelfcheckStart);
        }
    }

    // A window opens with the arming of its snapshot.
    const bool open = psx_selfcheck_defer_present();
    if (open && !r.was_open) {
        ++r.window;
        if (current_event() == WindowEvent::SnapshotRefused) {
            g_real_mdec = *boot_state_device(BOOT_STATE_MDEC);
            g_mdec_refusals = 1;
            boot_state_register_device(BOOT_STATE_MDEC, &kRefusingMdec);
        }
    }
    r.was_open = open;
    if (current_event() == WindowEvent::SnapshotRefused && g_mdec_refusals > 0) {
        const WholeMachine before = whole_machine();
        psx_selfcheck_flush_load();  // returns only when the load was not made
        if (g_mdec_refusals == 0) {
            EXPECT_TRUE(whole_machine() == before) << "a refused load changes nothing";
            ++r.refused_loads_checked;
            boot_state_register_device(BOOT_STATE_MDEC, &g_real_mdec);
        }
    } else {
        psx_selfcheck_flush_load();
    }
    if (!open && psx_selfcheck_windows_passed() + psx_selfcheck_windows_failed() +
                         uint32_t(r.saves_requested) >= r.windows_wanted) {
        r.ending = true;
    }
}

// A reload puts the SPU one frame behind the recording: the audio output re-bases its clock at the
// first vblank after a load and renders nothing there (as after any load of a save state), so
// every replay differs from the recording in the SPU from its second frame on, and in nothing else.
const std::string kSpuDrift = "restore-drift 7/8 (first idx=1 parts=aux)";

class DemoSelfCheck : public testing::Test {
protected:
    TempDir dir;
    fs::path disc = dir / "long.cue";
    SelfcheckRun run;
    std::string err;

    void SetUp() override
    {
        run.entry = read_le32(read_binary(DEMO_EXE), 0x10);
        g_scr = &run;
    }

    void TearDown() override
    {
        for (const char* v : kSelfcheckEnv) {
            unsetenv(v);
        }
        psx_selfcheck_reset_for_test();
        savestate_reset_for_test();
        g_headless = 0;
        g_scr = nullptr;
    }

    // The demo's disc with a long scene; `interpreted`: with its code changed, so that it runs
    // through the interpreter.
    void make_disc(bool interpreted)
    {
        demo_test::DemoFiles files = demo_test::built_demo_files();
        files.frames = kLongScene;
        std::string error;
        if (interpreted) {
            ASSERT_GT(demo_test::write_changed_demo_disc(files, disc, error), 10u) << error;
        } else {
            ASSERT_TRUE(demo_test::write_demo_disc(files, read_binary(files.exe), disc, error)) << error;
        }
    }

    static void prepare(CPUState* ctx)
    {
        SelfcheckRun& r = *g_scr;
        r.ctx = ctx;
        g_headless = 1;
        host_frame_reset_for_boot();
        // The SPU is rendered as the program renders it: by the audio output's pump, headless.
        sdl_audio_set_render(spu_render);
        audio_output_bring_up(true);
        gpu_set_vblank_callback(selfcheck_vblank);
        savestate_reset_for_test();
        if (!r.states.empty()) {
            savestate_configure(r.states.c_str(), memory_get_bios_checksum(), r.entry, "openbios", 0);
        }
        psx_selfcheck_reset_for_test();
        psx_selfcheck_init(ctx, memory_get_bios_checksum(), r.entry);
    }

    void boot(const std::vector<std::pair<const char*, const char*>>& env)
    {
        setenv("PSX_RB_SELFCHECK", "1", 1);
        setenv("PSX_RB_SELFCHECK_SPAN", "8", 1);
        setenv("PSX_RB_SELFCHECK_INTERVAL", "120", 1);
        for (const auto& [name, value] : env) {
            setenv(name, value, 1);
        }
        CPUState ctx;
        testing::internal::CaptureStderr();
        demo_boot(disc.string(), &ctx, true, prepare);
        err = testing::internal::GetCapturedStderr();
        expect_demo_passed(ctx, true, kLongScene);
    }

    // The self-check's lines that start with `head` (after "kestravin: selfcheck ").
    std::vector<std::string> lines(const std::string& head) const
    {
        std::vector<std::string> out;
        const std::string key = "kestravin: selfcheck " + head;
        for (size_t at = err.find(key); at != std::string::npos; at = err.find(key, at + 1)) {
            out.push_back(err.substr(at, err.find('\n', at) - at));
        }
        return out;
    }

    // The window reports, in order.
    std::vector<std::string> reports() const
    {
        std::vector<std::string> out;
        for (const std::string& l : lines("win#")) {
            if (l.find(" PASS warm-resim") != std::string::npos || l.find(" FAIL ") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
};

// Compiled and through the interpreter. A window that finds no block edge to snapshot at within
// its ten frames (the demo idles in the kernel, where none is taken) gives way to the next.
TEST_F(DemoSelfCheck, MashedWindowsReplayTheRecordingExactly)
{
    for (const bool interpreted : {false, true}) {
        SCOPED_TRACE(interpreted ? "interpreted" : "compiled");
        make_disc(interpreted);
        run = SelfcheckRun{};
        run.entry = read_le32(read_binary(DEMO_EXE), 0x10);
        run.mash_harness = true;
        run.windows_wanted = 3;
        boot({{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_PRIME", "0"}});
        const std::vector<std::string> got = reports();
        ASSERT_EQ(got.size(), 3u) << err;
        for (uint32_t k = 1; k <= 3; ++k) {
            const std::string want = " PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=0/8; " + kSpuDrift +
                                     " (pass=" + std::to_string(k) + " fail=0) mash_edges=";
            EXPECT_NE(got[k - 1].find(want), std::string::npos) << got[k - 1];
        }
        EXPECT_EQ(err.find("ambient-prime"), std::string::npos) << "prime 0: the first load is counted replay #1";
        for (const std::string& l : lines("win#")) {
            if (l.find(" aborted (") != std::string::npos) {
                EXPECT_NE(l.find(" aborted (no BB-edge save opportunity)"), std::string::npos) << l;
            }
        }
        const DemoResults results = demo_results();
        EXPECT_TRUE(results.pad_x != 0 || results.pad_y != 0) << "the mashed pad moved the cube";
        // The first window opens at frame 900 and takes its snapshot within its ten frames.
        const std::vector<std::string> first = lines("win#1 snap boundary=");
        if (!interpreted) {
            ASSERT_EQ(first.size(), 1u) << err;
            const unsigned long at = std::stoul(first[0].substr(first[0].find('=') + 1));
            EXPECT_GE(at, 900u) << first[0];
            EXPECT_LE(at, 910u) << first[0];
        }
    }
}

TEST_F(DemoSelfCheck, FaultsAreReportedAndTheGameGoesOn)
{
    make_disc(false);
    run.events = {WindowEvent::None, WindowEvent::RamNoise, WindowEvent::SaveWhileRecording,
                  WindowEvent::SnapshotRefused, WindowEvent::None};
    run.windows_wanted = 5;
    run.states = (dir / "states").string();
    boot({{"PSX_RB_SELFCHECK_FAULT", "1"}});

    // 1: the record of replay #1 is damaged on purpose: #2 differs from it (cold) where the fault
    // was put, #3 agrees with #2.
    EXPECT_EQ(lines("win#1 ambient-prime done — starting counted resims").size(), 1u) << err;
    EXPECT_EQ(lines("win#1 fault injected idx=4").size(), 1u);
    EXPECT_EQ(lines("win#1 COLD idx=4 parts=ram raw_pc=").size(), 1u);
    EXPECT_EQ(lines("win#1 cold idx=4 gpr_diff n=0 (none)").size(), 1u);
    EXPECT_EQ(lines("win#1 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=1/8; " + kSpuDrift +
                    " (pass=1 fail=0)")
                  .size(),
              1u);

    // 2: what the machine does no longer follows from its state: the verdict names RAM.
    const std::vector<std::string> diverge = lines("win#2 DIVERGE idx=");
    EXPECT_EQ(diverge.size(), 8u) << err;
    for (const std::string& l : diverge) {
        EXPECT_NE(l.find(" parts=ram core="), std::string::npos) << l;
    }
    EXPECT_EQ(lines("win#2 FAIL warm-resim(#2vs#3) mismatched=8/8 first_idx=0; cold(#1vs#2) mismatched=8/8 "
                    "first_idx=0; restore-drift 8/8 (first idx=0 parts=ram) (pass=1 fail=1)")
                  .size(),
              1u);

    // 3: the player's save is not replayed; the window gives way and the save is made.
    EXPECT_EQ(lines("win#3 aborted (user savestate during record)").size(), 1u);
    EXPECT_TRUE(lines("win#3 PASS").empty());
    EXPECT_EQ(savestate_slot_exists(3), 1);

    // 4: the snapshot does not load back; the machine stays as it was and the window fails.
    EXPECT_EQ(run.refused_loads_checked, 1);
    EXPECT_EQ(lines("win#4 FAIL snap load failed (pass=1 fail=2)").size(), 1u);
    EXPECT_EQ(lines("win#4 aborted (snap load failed)").size(), 1u);

    // 5: and the next window passes again.
    EXPECT_EQ(lines("win#5 PASS warm-resim(#2vs#3) 8/8; cold(#1vs#2) mismatched=1/8; " + kSpuDrift +
                    " (pass=2 fail=2)")
                  .size(),
              1u);
    EXPECT_EQ(psx_selfcheck_windows_passed(), 2u);
    EXPECT_EQ(psx_selfcheck_windows_failed(), 2u);
}

}  // namespace
