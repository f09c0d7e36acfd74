// The host frame on a clock the test drives, with the subsystems it reaches scripted
// (fake_host_frame_pending.cpp). Tests that need a window run under Xvfb and are skipped without
// a display.
#include <gtest/gtest.h>

#include <SDL.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "frontend/frame_pacing.h"
#include "frontend/host_frame.h"
#include "frontend/host_frame_pending.h"
#include "frontend/launch.h"
#include "frontend/launch_exit.h"
#include "runtime/core/cpu_state.h"
#include "tests/frontend/host_frame/fake_host_frame_pending.h"
#include "tests/support/fake_host_clock.h"
#include "platform/sdl_leak_suppressions.h"
#include "tests/support/temp_files.h"

using test_support::FakeHostClock;
namespace pending = host_frame_pending;

namespace {

// Converts milliseconds to nanosecond ticks, at 1e9 ticks a second: 1.0 ms is 1,000,000. Fractions
// of a tick are dropped.
uint64_t ticks(double ms) { return uint64_t(ms / 1000.0 * 1e9); }

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

struct HostFrame : testing::Test {
    void SetUp() override
    {
        // A value inherited from the caller's environment must not reach these tests, one of which
        // compares standard error exactly.
        unsetenv("PSX_FPS_TELEMETRY");
        fake_frame::reset();
        FakeHostClock::install();
        g_headless = 0;
        s_frame_count = 0;
        // Comes after the fakes and the clock are in place, so the boot state is set up against
        // them and not against what the previous test left.
        host_frame_reset_for_boot();
    }
};

TEST_F(HostFrame, HeadlessFramesAreNotPacedOrPresentedAndThePadsAreReleased)
{
    g_headless = 1;
    const uint64_t start = FakeHostClock::now;
    // With no pacing, all 120 frames must fit within one millisecond of the driven clock, and no
    // sleep may be recorded.
    for (int frame = 0; frame < 120; ++frame) {
        const HostFrameResult r = sdl_vblank_present_body();
        EXPECT_EQ(r.skipped, 1);
        EXPECT_EQ(r.netplay_active, 0);
    }
    EXPECT_EQ(s_frame_count, 120u);
    EXPECT_TRUE(FakeHostClock::sleeps.empty());
    EXPECT_LT(FakeHostClock::now - start, ticks(1.0)) << "no frame waited";
    EXPECT_TRUE(fake_frame::calls("present").empty());
    EXPECT_TRUE(fake_frame::calls("rumble").empty());
    EXPECT_TRUE(fake_frame::calls("sample pads").empty());
    // A pad word has a bit cleared for each button held, so FFFF means nothing is pressed. Both
    // slots get it on each headless frame.
    EXPECT_EQ(fake_frame::calls("pad 0=FFFF").size(), 120u);
    EXPECT_EQ(fake_frame::calls("pad 1=FFFF").size(), 120u);
    EXPECT_EQ(fake_frame::calls("probe turbo=0 reached=0").size(), 120u);

    // The same frames with the front end up are paced to the console's rate.
    g_headless = 0;
    const uint64_t paced_start = FakeHostClock::now;
    // The first paced frame only sets a deadline and does not wait, so 61 frames span 60 periods.
    // The upper bound allows one millisecond more in total.
    for (int frame = 0; frame < 61; ++frame) {
        EXPECT_EQ(sdl_vblank_present_body().skipped, 0);
    }
    const uint64_t sixty = 60 * ticks(GUEST_FRAME_PERIOD_NTSC_MS);
    EXPECT_GE(FakeHostClock::now - paced_start, sixty);
    EXPECT_LT(FakeHostClock::now - paced_start, sixty + ticks(1.0));
    EXPECT_EQ(fake_frame::calls("present").size(), 61u);
}

TEST_F(HostFrame, StepsRunInOrder)
{
    struct Case {
        const char* name;
        bool turbo_key;
        bool hold;
        int skipped;
        std::vector<std::string> log;
    };
    // Each log is the frame's full sequence. The second "sample pads" is the low-latency sample
    // taken after the wait, so the fast-forward frame, which skips that wait, has just one. In the
    // hold case the mods still run, but nothing is presented and the probe gets reached=0.
    const Case cases[] = {
        {"presented",
         false,
         false,
         0,
         {"sample pads", "rumble", "audio fmv=0 turbo=0", "sample pads", "mods", "present",
          "probe turbo=0 reached=1"}},
        {"24-bit hold",
         false,
         true,
         0,
         {"sample pads", "rumble", "audio fmv=0 turbo=0", "sample pads", "mods", "probe turbo=0 reached=0"}},
        // Fast-forward's first held frame is thinned away: no normal wait, hooks or present.
        {"fast-forward",
         true,
         false,
         1,
         {"sample pads", "rumble", "audio fmv=0 turbo=0", "osd Fast forward: 4x (900 ms)",
          "probe turbo=0 reached=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reset clears the key and the hold, so it must come before they are scripted. The
        // boot reset then makes the frame a first frame again, whatever the previous case did to
        // the pacing.
        fake_frame::reset();
        fake_frame::turbo_key = c.turbo_key;
        fake_frame::depth24_hold = c.hold;
        host_frame_reset_for_boot();
        EXPECT_EQ(sdl_vblank_present_body().skipped, c.skipped);
        // Comparing the whole log catches an extra call as well as a missing or misplaced one.
        EXPECT_EQ(fake_frame::log, c.log);
    }
}

TEST_F(HostFrame, LowLatencyInputIsSampledAfterTheWait)
{
    sdl_vblank_present_body();  // sets the first deadline
    fake_frame::log.clear();
    g_low_latency_input = 0;
    sdl_vblank_present_body();
    EXPECT_EQ(fake_frame::calls("sample pads").size(), 1u);
    g_low_latency_input = 1;
    sdl_vblank_present_body();
    // The log was not cleared after the previous frame, so this is its one sample plus two from
    // the low-latency frame.
    EXPECT_EQ(fake_frame::calls("sample pads").size(), 3u);
}

TEST_F(HostFrame, FmvAutoSkip)
{
    // Headless frames do not wait, and they write a known pad word to the slots, which leaves the
    // skip logic as the only thing that changes it.
    g_headless = 1;
    g_auto_skip_fmv = 1;
    struct Case {
        const char* name;
        int xa;
        int no_xa;
        int no_xa_hold;
        std::string fired;  // per frame: decoding for frames 1-5, then not
    };
    // In no-XA mode the hold includes the last decoding frame. With 4, frame 5 is the last to
    // decode and frames 6 to 8 still fire, which gives eight ones. With 2 only frame 6 follows,
    // and with 0 nothing fires even while decoding.
    const Case cases[] = {
        {"XA movie: decoding plus three frames", 1, 0, 4, "1111111100"},
        {"silent movie, no-XA mode off", 0, 0, 4, "0000000000"},
        {"silent movie, no-XA mode", 0, 1, 4, "1111111100"},
        {"silent movie, no-XA hold 2", 0, 1, 2, "1111110000"},
        {"silent movie, no-XA hold 0", 0, 1, 0, "0000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps a hold left running at the end of one case from firing in the next.
        host_frame_reset_for_boot();
        fake_frame::xa_streaming = c.xa;
        g_fmv_skip_no_xa = c.no_xa;
        g_fmv_skip_no_xa_hold = c.no_xa_hold;
        std::string fired;
        for (int frame = 1; frame <= 10; ++frame) {
            // Cleared per frame so that the checks below see this frame's calls alone.
            fake_frame::log.clear();
            if (frame <= 5) {
                // A movie decoding is shown by the total going up. From frame 6 on it stays the
                // same.
                ++fake_frame::mdec_decodes;
            }
            sdl_vblank_present_body();
            // FFF7 has bit 3 (0x0008) cleared, which is Start held down.
            const bool start = !fake_frame::calls("pad 0=FFF7").empty();
            const bool muted = !fake_frame::calls("audio fmv=1").empty();
            // The Start press and the movie flag passed to the audio step must begin and end on
            // the same frame.
            EXPECT_EQ(start, muted) << "frame " << frame;
            fired += start ? '1' : '0';
        }
        EXPECT_EQ(fired, c.fired);
    }

    // With the game's movie-total table, the movie is marked finished instead of pressing Start.
    host_frame_reset_for_boot();
    fake_frame::xa_streaming = 1;
    // The table holds one halfword per movie. The id byte reads as 5, so the entry is at
    // 0x80100000 + 5 * 2 = 0x8010000A, and the end total 3 is written there.
    g_fmv_skip_total_table = 0x80100000;
    g_fmv_skip_movie_id = 0x80100200;
    g_fmv_skip_end_total = 3;
    fake_frame::movie_byte = 5;
    fake_frame::log.clear();
    ++fake_frame::mdec_decodes;
    sdl_vblank_present_body();
    EXPECT_TRUE(fake_frame::calls("pad 0=FFF7").empty());
    // Comparing whole lists also proves that the frame makes exactly one read and one write.
    EXPECT_EQ(fake_frame::calls("read8 "), std::vector<std::string>{"read8 80100200"});
    EXPECT_EQ(fake_frame::calls("write16 "), std::vector<std::string>{"write16 8010000A=3"});
}

TEST_F(HostFrame, FpsReadoutFirstToggleTurnsItOnAndReportsAfterOneSecond)
{
    g_headless = 1;
    FakeHostClock::install(1000000000, 1000000000, 0);
    host_frame_fps_toggle();
    EXPECT_EQ(fake_frame::calls("osd FPS"), std::vector<std::string>{"osd FPS readout on (1500 ms)"});

    testing::internal::CaptureStderr();
    const uint64_t period = ticks(GUEST_FRAME_PERIOD_NTSC_MS);
    for (int frame = 0; frame < 60; ++frame) {
        sdl_vblank_present_body();
        // Headless frames are not paced, so the test moves the clock on by one console period
        // itself.
        FakeHostClock::now += period;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "less than a second measured";
    testing::internal::CaptureStderr();
    // At 59.9 fps, 59 periods come to about 0.985 s and 60 to just over 1 s. The report is
    // therefore due on the frame that sees the 60th period end, and not one earlier.
    sdl_vblank_present_body();  // frame 61: 60 frames over 60 periods
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[FPS] game: 59.9 fps (1.00x) | frames: 61\n");

    host_frame_fps_toggle();
    testing::internal::CaptureStderr();
    // 130 frames are more than two seconds, long enough for two reports had the readout stayed on.
    for (int frame = 0; frame < 130; ++frame) {
        sdl_vblank_present_body();
        FakeHostClock::now += period;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(fake_frame::calls("osd FPS").back(), "osd FPS readout off (1500 ms)");
}

// Runs one host frame with about 16 KiB more of the stack in use per level.
__attribute__((noinline)) void frame_deeper(int levels)
{
    // Levels 4 down to 0 each hold one of these arrays, so frame_deeper(4) adds five of them,
    // about 80 KiB.
    char pad[16384];
    // The whole array escapes into an opaque statement, so no compiler can shrink it.
    asm volatile("" : : "r"(pad) : "memory");
    if (levels > 0) {
        frame_deeper(levels - 1);
    } else {
        sdl_vblank_present_body();
    }
    // Using the array again after the call keeps it alive across the call, so the levels stay
    // stacked. The noinline attribute gives each level a stack frame of its own.
    asm volatile("" : : "r"(pad) : "memory");
}

TEST_F(HostFrame, StackUseIsSampledEveryFrameAndProfiledEvery128th)
{
    g_headless = 1;
    g_stack_prof_seq = 0;
    g_stack_used_max_kb = 0;
    // Stops one frame short of 256, so the second profiled frame is the one run deep in the stack
    // below.
    for (int frame = 0; frame < 255; ++frame) {
        sdl_vblank_present_body();
    }
    const uint32_t shallow = g_stack_used_now_kb;
    frame_deeper(4);  // frame 256
    EXPECT_EQ(g_stack_frame_now, 256u);
    // The expected growth is about 80 KiB. The bounds of 64 and 100 leave room for differences in
    // frame layout and would still expose a result in the wrong unit.
    EXPECT_GE(g_stack_used_now_kb, shallow + 64) << "measured from the main thread's stack base";
    EXPECT_LT(g_stack_used_now_kb, shallow + 100) << "in KiB";
    EXPECT_EQ(g_stack_used_max_kb, g_stack_used_now_kb);
    sdl_vblank_present_body();
    // Called from the same depth as the loop above, so the reading returns to exactly the earlier
    // value while the maximum stays.
    EXPECT_EQ(g_stack_used_now_kb, shallow);
    EXPECT_GT(g_stack_used_max_kb, shallow) << "the deepest frame is kept";
    // Two entries, for frames 128 and 256. The counter was zeroed above, so they sit at indexes 0
    // and 1.
    ASSERT_EQ(g_stack_prof_seq, 2u);
    EXPECT_EQ(g_stack_prof[0].frame, 128u);
    EXPECT_EQ(g_stack_prof[0].kb, shallow);
    EXPECT_EQ(g_stack_prof[1].frame, 256u);
    EXPECT_GE(g_stack_prof[1].kb, shallow + 64);
}

void push_key(SDL_Keycode key, uint16_t mod = KMOD_NONE, bool repeat = false)
{
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.keysym.sym = key;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat ? 1 : 0;
    // SDL_PushEvent returns 1 when the event is queued, 0 when a filter drops it and a negative
    // value on error. A failed assertion here leaves this helper only, and the calling test goes
    // on.
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

TEST_F(HostFrame, HotkeysActOnceUnlessTheyRepeatOnPurpose)
{
    // The event subsystem alone gives a working queue, so this test needs no window or display.
    ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
    fake_frame::hotkeys = {{pending::HOTKEY_VOLUME_UP, SDLK_KP_PLUS},
                           {pending::HOTKEY_SCANLINES, SDLK_F6},
                           {pending::HOTKEY_REWIND, SDLK_F5},
                           {pending::HOTKEY_SAVE_STATE_MENU, SDLK_F7}};
    g_video_scanlines = 0;
    // All the keys are queued first and a single frame handles them. The press and two repeats of
    // the volume key give three steps of 5, while F6 toggles on its press and ignores its repeat.
    // F5 arrives only as a repeat and so does nothing.
    push_key(SDLK_KP_PLUS);
    push_key(SDLK_KP_PLUS, KMOD_NONE, true);
    push_key(SDLK_KP_PLUS, KMOD_NONE, true);
    push_key(SDLK_F6);
    push_key(SDLK_F6, KMOD_NONE, true);
    push_key(SDLK_F5, KMOD_NONE, true);
    push_key(SDLK_F7);
    // Ctrl+C is not in the hotkey map above, so the frame recognises it by key and modifier. It
    // acts even though the event is marked as a repeat.
    push_key(SDLK_c, KMOD_LCTRL, true);
    push_key(SDLK_c);  // without Ctrl: nothing
    testing::internal::CaptureStdout();
    sdl_vblank_present_body();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake_frame::calls("volume"), (std::vector<std::string>{"volume +5", "volume +5", "volume +5"}));
    EXPECT_EQ(fake_frame::calls("scanlines"), std::vector<std::string>{"scanlines 1"});
    EXPECT_EQ(g_video_scanlines, 1);
    EXPECT_TRUE(fake_frame::calls("rewind").empty()) << "a held rewind key does not toggle it again";
    EXPECT_EQ(fake_frame::calls("savestate menu"),
              std::vector<std::string>{"savestate menu key=" + std::to_string(int(SDLK_F7))});
    EXPECT_EQ(out, "[DEBUG] Forzando reinserción de CD...\n");
    EXPECT_EQ(fake_frame::calls("osd "), (std::vector<std::string>{"osd Scanlines on (1200 ms)",
                                                                     "osd CD reinsert (1500 ms)"}));
    SDL_Quit();
}

// --- With a window (Xvfb). ---

TEST_F(HostFrame, WindowCloseEndsTheRunWithTheExitTrace)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    test_support::TempDir dir;
    // Runs in the child process of the death test. The exit codes 3, 4 and 5 tell a failed setup
    // or an unexpected return apart from the expected 0, and _Exit skips destructors, so the child
    // does not remove the directory the parent reads afterwards.
    const auto close_window = [&] {
        // The trace is written under a relative name, so the child moves into the temporary
        // directory first.
        if (chdir(dir.path().c_str()) != 0 || SDL_Init(SDL_INIT_VIDEO) != 0) {
            std::_Exit(3);
        }
        fake_frame::window = SDL_CreateWindow("Kestravin", 0, 0, 320, 240, SDL_WINDOW_HIDDEN);
        if (!fake_frame::window) {
            std::_Exit(4);
        }
        CPUState ctx;
        psx_cpu_state_init(&ctx);
        // Guest memory in which each word reads as its own address, so reads need no backing
        // store.
        ctx.read_word = [](uint32_t addr) { return addr; };
        ctx.pc = 0x80012344;
        // Register 29 is the MIPS stack pointer.
        ctx.gpr[29] = 0x801FFF00;
        launch_exit_set_guest_context(&ctx);
        SDL_Event quit{};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
        sdl_vblank_present();
        std::_Exit(5);  // not reached: closing the window ends the process
    };
    // The pattern is matched against the child's standard error, where the fake prints the origin
    // it was given.
    EXPECT_EXIT(close_window(), testing::ExitedWithCode(0), "exit origin: sdl_window_close\n");
    const std::string trace = test_support::read_file(dir / "psx_cps_exit_trace.json");
    EXPECT_NE(trace.find("\"final_pc\": \"0x80012344\""), std::string::npos) << trace;
}

TEST_F(HostFrame, FullscreenToggleAndTheFpsTitleOnAWindow)
{
    if (!have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    fake_frame::window = SDL_CreateWindow("Kestravin Test", 0, 0, 320, 240, 0);
    ASSERT_NE(fake_frame::window, nullptr) << SDL_GetError();
    fake_frame::hotkeys = {{pending::HOTKEY_FULLSCREEN, SDLK_f}, {pending::HOTKEY_DISPLAY_PERF, SDLK_TAB}};

    // One press and two repeats must give a single toggle. Acting on the repeats would switch the
    // mode three times.
    push_key(SDLK_f);
    push_key(SDLK_f, KMOD_NONE, true);
    push_key(SDLK_f, KMOD_NONE, true);
    push_key(SDLK_TAB);
    sdl_vblank_present_body();
    EXPECT_EQ(fake_frame::calls("osd "),
              (std::vector<std::string>{"osd Fullscreen (1500 ms)", "osd FPS readout on (1500 ms)"}));

    // The title gains the rate after one full second of frames, which the pacer spaces out.
    testing::internal::CaptureStderr();
    // Starts at 1 for the frame already run above.
    int frames = 1;
    // Here the pacer's waits move the clock. Until it reads 1.99 seconds the title must not
    // change, which shows that the rate is not published early.
    while (FakeHostClock::now < 1000000000ull + 990000000ull) {
        sdl_vblank_present_body();
        ++frames;
        ASSERT_EQ(std::string(SDL_GetWindowTitle(fake_frame::window)), "Kestravin Test");
    }
    // The limit of 120 frames turns a title that never changes into a failed check below and not
    // an endless loop.
    while (std::string(SDL_GetWindowTitle(fake_frame::window)) == "Kestravin Test" && frames < 120) {
        sdl_vblank_present_body();
        ++frames;
    }
    testing::internal::GetCapturedStderr();
    // The title rounds to a whole number, whereas the report on standard error gives one decimal.
    EXPECT_EQ(std::string(SDL_GetWindowTitle(fake_frame::window)), "Kestravin Test  [Game 60 fps 1.00x]");

    push_key(SDLK_TAB);
    sdl_vblank_present_body();
    EXPECT_EQ(std::string(SDL_GetWindowTitle(fake_frame::window)), "Kestravin Test") << "the readout's end restores it";
    SDL_DestroyWindow(fake_frame::window);
    // The fake hands this pointer to the host frame, so it must not outlive the window.
    fake_frame::window = nullptr;
    SDL_Quit();
}

}  // namespace
