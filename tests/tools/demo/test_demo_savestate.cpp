// Save states on the whole machine: the demo, saved into a slot a few frames in and loaded back a
// few frames later, continues frame for frame exactly as a run that was never interrupted, and
// ends with the same results at the same guest time; compiled and through the interpreter. Saved
// in the middle of the music, the sound after the load is the uninterrupted run's within the level
// tolerance: the audio output re-bases its clock at the first vblank after a load and renders
// nothing there, so from then on the SPU plays one frame behind guest time.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "frontend/psx_sdl_audio.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "savestate/savestate.h"
#include "savestate/state_digest.h"
#include "spu/spu.h"
#include "tests/config/config_test_util.h"
#include "tests/debug/server/debug_harness.h"
#include "tests/support/elf_symbols.h"
#include "tests/support/temp_files.h"
#include "tests/tools/demo/changed_demo_disc.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using config_test::TempDir;
namespace fs = std::filesystem;

// What a frame leaves behind: the displayed side (GPU registers and VRAM) and every part of the
// machine that has a digest, and the sound rendered since the frame before.
struct Frame {
    uint32_t cpu, clocks, timers, ram, dirty, av, cd, dma, spad, spu;
    uint32_t audio, audio_frames;  // CRC and length of the sound rendered since the frame before
    uint32_t level;                // its RMS (left channel)
    bool operator==(const Frame&) const = default;
};

struct Run {
    std::map<int, Frame> frames;   // by frame number; a replayed frame is kept apart
    std::map<int, Frame> replayed;
    int save_at = -1;              // frame after which a save is asked for
    int load_at = -1;              // frame after which the load is asked for
    int saved_frame = -1;          // frame at which the save was taken
    int loads = 0;
};

// A frame (vblank from the start) in the middle of the scene's music, after its CD audio part,
// for the save, and how many frames after it (and the one after the load that renders nothing)
// come before the next note. (While CD audio plays, the sound after a load cannot be the same
// one frame later: when the drive starts, the ring's first frames fall short or not depending on
// where the rendering stands.)
constexpr int kMusicSaveAt = 105;
constexpr int kSameSoundFrames = 6;

CPUState* g_ctx = nullptr;
Run* g_run = nullptr;
int g_frame = 0;
std::string g_root;
uint32_t g_entry = 0;
std::vector<StereoFrame> g_sound;  // rendered by the audio output since the last frame

void tap_render(StereoFrame* out, int frames)
{
    spu_render(out, frames);
    g_sound.insert(g_sound.end(), out, out + frames);
}

Frame take_frame()
{
    StateDigestParts p;
    netplay_core_digest_parts(g_ctx, &p);
    const uint32_t audio = crc32_compute(reinterpret_cast<const uint8_t*>(g_sound.data()),
                                         g_sound.size() * sizeof(StereoFrame));
    const auto audio_frames = uint32_t(g_sound.size());
    double sum = 0;
    for (const StereoFrame& f : g_sound) {
        sum += double(f.left) * f.left;
    }
    const auto level = uint32_t(g_sound.empty() ? 0 : std::lround(std::sqrt(sum / double(g_sound.size()))));
    g_sound.clear();
    return {p.cpu, p.clocks, p.timers, p.ram, p.dirty, netplay_av_digest(), netplay_cdrom_digest(),
            netplay_dma_digest(), netplay_spad_digest(), netplay_spu_digest(), audio, audio_frames, level};
}

// How the run asks for the save and the load: straight from the front end, or as a client of the
// debug server, whose request runs inside the poll of this (emulation) thread.
int request_directly(bool load, int slot) { return load ? savestate_request_load(slot) : savestate_request_save(slot); }

uint16_t g_debug_port = 0;

int request_over_debug_server(bool load, int slot)
{
    const std::string line = "{\"cmd\":\"savestate\",\"id\":" + std::to_string(g_frame) +
                             ",\"slot\":" + std::to_string(slot) + ",\"op\":\"" + (load ? "load" : "save") + "\"}\n";
    std::string reply;
    std::atomic<bool> answered{false};
    std::thread client([&] {
        reply = debug_test::debug_exchange(g_debug_port, line);
        answered = true;
    });
    // The guest stands still in its vblank until the server has run the request here.
    while (!answered.load()) {
        debug_server_poll();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    client.join();
    debug_test::Json r;
    EXPECT_TRUE(debug_test::parses(reply, &r));
    EXPECT_EQ(r["id"].number, g_frame);
    EXPECT_EQ(r["op"].text, load ? "load" : "save");
    return r["ok"].boolean && r["slot"].number == slot ? 1 : 0;
}

int (*g_request)(bool load, int slot) = request_directly;

void on_vblank()
{
    Run& r = *g_run;
    ++g_frame;
    (r.loads != 0 ? r.replayed : r.frames)[g_frame] = take_frame();
    if (g_frame == r.save_at) {
        EXPECT_EQ(g_request(false, 5), 1);
    }
    if (g_frame == r.load_at && r.loads == 0) {
        EXPECT_EQ(g_request(true, 5), 1);
    }
}

void on_notify(int is_load, int, int ok)
{
    EXPECT_EQ(ok, 1) << (is_load ? "load" : "save");
    if (!is_load) {
        g_run->saved_frame = g_frame;
    }
}

void on_loaded()
{
    // The guest goes on from the frame at which it was saved.
    ++g_run->loads;
    g_frame = g_run->saved_frame;
}

// The server of the run that is asked over the loopback; started once the machine is up (the
// uninterrupted run, in a child process, has none).
void start_debug_server()
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        debug_server_test_reset();
        g_debug_port = debug_test::free_loopback_port();
        debug_server_init(g_debug_port);
        int listening = 0;
        debug_server_get_status(&listening, nullptr, nullptr);
        if (listening == 1) {
            return;
        }
    }
    ADD_FAILURE() << "no free loopback port";
}

void prepare(CPUState* ctx)
{
    g_ctx = ctx;
    if (g_request != request_directly && g_run->save_at >= 0) {
        start_debug_server();
    }
    g_frame = 0;
    gpu_set_vblank_callback(on_vblank);
    savestate_reset_for_test();
    savestate_configure(g_root.c_str(), memory_get_bios_checksum(), g_entry, "openbios", 0);
    savestate_set_frontend_hooks(on_loaded, on_notify);
    g_sound.clear();
    sdl_audio_set_render(tap_render);
    audio_output_bring_up(true);
}

// The CRC of `frames` frames of silence.
uint32_t silence_crc(uint32_t frames)
{
    const std::vector<StereoFrame> zero(frames);
    return crc32_compute(reinterpret_cast<const uint8_t*>(zero.data()), zero.size() * sizeof(StereoFrame));
}

// The uninterrupted run, then the run that saves at frame `save_at` and loads at `load_at`; with
// `music`, sound is playing at both.
void expect_load_continues_as_uninterrupted(const std::string& disc, bool hle, int save_at = 4, int load_at = 12,
                                            bool music = false)
{
    TempDir dir;
    g_root = (dir / "states").string();
    g_entry = read_le32(read_binary(DEMO_EXE), 0x10);

    // Each run boots a machine that has never run: the uninterrupted one in a child process,
    // which hands back its frames and its end time.
    const fs::path plain_file = dir / "plain.bin";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Run plain;
        g_run = &plain;
        CPUState ctx;
        demo_boot(disc, &ctx, hle, prepare);
        std::vector<uint8_t> out(8 + plain.frames.size() * (4 + sizeof(Frame)));
        const uint64_t cycles = psx_get_cycle_count();
        std::memcpy(out.data(), &cycles, 8);
        size_t at = 8;
        for (const auto& [n, frame] : plain.frames) {
            std::memcpy(out.data() + at, &n, 4);
            std::memcpy(out.data() + at + 4, &frame, sizeof(Frame));
            at += 4 + sizeof(Frame);
        }
        test_support::write_bytes(plain_file, out);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the uninterrupted run";
    Run plain;
    const std::vector<uint8_t> in = test_support::read_bytes(plain_file);
    ASSERT_GE(in.size(), 8u);
    uint64_t plain_cycles = 0;
    std::memcpy(&plain_cycles, in.data(), 8);
    for (size_t at = 8; at + 4 + sizeof(Frame) <= in.size(); at += 4 + sizeof(Frame)) {
        int n = 0;
        Frame frame{};
        std::memcpy(&n, in.data() + at, 4);
        std::memcpy(&frame, in.data() + at + 4, sizeof(Frame));
        plain.frames[n] = frame;
    }
    ASSERT_GT(plain.frames.size(), size_t(load_at + 4)) << "the demo runs long enough to save and load inside it";

    Run interrupted;
    interrupted.save_at = save_at;
    interrupted.load_at = load_at;
    g_run = &interrupted;
    CPUState ctx;
    demo_boot(disc, &ctx, hle, prepare);
    expect_demo_passed(ctx);
    EXPECT_EQ(psx_get_cycle_count(), plain_cycles) << "the same guest time at the end";
    EXPECT_EQ(interrupted.loads, 1);
    ASSERT_EQ(interrupted.saved_frame, save_at);
    EXPECT_EQ(savestate_slot_exists(5), 1);

    // Up to the load, and again from the saved frame on, every frame is the uninterrupted one.
    for (const auto& [n, frame] : interrupted.frames) {
        EXPECT_TRUE(frame == plain.frames.at(n)) << "frame " << n << " before the load";
    }
    EXPECT_EQ(interrupted.replayed.size(), plain.frames.size() - size_t(save_at));
    for (const auto& [n, frame] : interrupted.replayed) {
        ASSERT_TRUE(plain.frames.count(n)) << n;
        const Frame& want = plain.frames.at(n);
        EXPECT_EQ(frame.cpu, want.cpu) << "frame " << n;
        EXPECT_EQ(frame.clocks, want.clocks) << "frame " << n;
        EXPECT_EQ(frame.timers, want.timers) << "frame " << n;
        EXPECT_EQ(frame.ram, want.ram) << "frame " << n;
        EXPECT_EQ(frame.dirty, want.dirty) << "frame " << n;
        EXPECT_EQ(frame.av, want.av) << "frame " << n;
        EXPECT_EQ(frame.cd, want.cd) << "frame " << n;
        EXPECT_EQ(frame.dma, want.dma) << "frame " << n;
        EXPECT_EQ(frame.spad, want.spad) << "frame " << n;
        if (!music) {
            // Nothing plays yet: the SPU's state does not depend on the frame the re-base skipped.
            EXPECT_EQ(frame.spu, want.spu) << "frame " << n;
            if (n != save_at + 2) {  // the frame the re-base skipped
                EXPECT_EQ(frame.audio, want.audio) << "frame " << n;
            }
        } else if (n > save_at + 2) {
            // After the frame the re-base skipped, as many sound frames each frame; until the next
            // note, exactly the uninterrupted run's sound one frame later; a few notes on, the same
            // level again.
            EXPECT_EQ(frame.audio_frames, want.audio_frames) << "frame " << n;
            if (n <= save_at + kSameSoundFrames + 2) {
                EXPECT_EQ(frame.audio, plain.frames.at(n - 1).audio) << "frame " << n;
            } else if (n > load_at) {
                EXPECT_LE(std::abs(int(frame.level) - int(want.level)), std::max(24, int(want.level) * 3 / 100))
                    << "frame " << n;
            }
        }
    }
    // The frames between the save and the load really were different from the saved one.
    EXPECT_FALSE(plain.frames.at(load_at) == plain.frames.at(save_at));
    if (music) {
        for (const int n : {save_at, save_at + 1, load_at}) {
            const Frame& f = plain.frames.at(n);
            EXPECT_NE(f.audio, silence_crc(f.audio_frames)) << "the music plays at frame " << n;
        }
    }
}

TEST(DemoSaveState, LoadedStateContinuesAsTheUninterruptedRunCompiled)
{
    expect_load_continues_as_uninterrupted(DEMO_DISC, true);
}

// Saved while the tune plays (the scene starts some 70 frames in) and loaded back a few notes
// later.
// The same, with the save and the load asked for by a debug-server client over the loopback.
TEST(DemoSaveState, StateSavedAndLoadedOverTheDebugServerContinuesAsTheUninterruptedRun)
{
    g_request = request_over_debug_server;
    expect_load_continues_as_uninterrupted(DEMO_DISC, true);
    g_request = request_directly;
    debug_server_test_reset();
}

TEST(DemoSaveState, LoadedStateMidMusicContinuesWithTheSameSound)
{
    expect_load_continues_as_uninterrupted(DEMO_DISC, true, kMusicSaveAt, kMusicSaveAt + 20, true);
}

TEST(DemoSaveState, LoadedStateContinuesAsTheUninterruptedRunInterpreted)
{
    TempDir dir;
    const fs::path disc = dir / "changed.cue";
    std::string error;
    ASSERT_GT(demo_test::write_changed_demo_disc(demo_test::built_demo_files(), disc, error), 10u)
        << error;
    expect_load_continues_as_uninterrupted(disc.string(), false);
    EXPECT_GT(g_dirty_ram_insns_run, 1000u) << "the changed code ran through the interpreter";
}

}  // namespace
