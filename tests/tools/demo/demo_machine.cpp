/*
 * Boots the demo disc on a freshly reset emulated console inside the test process, then checks
 * what the guest left behind. Booting clears state from an earlier run, initialises the devices,
 * points the CPU at the reset vector and runs the scheduler until it returns. The results are then
 * read from guest memory at an address looked up in the demo's ELF, so they have to be collected
 * before another boot. Frame capture works during the run instead, through the vblank callback and
 * a file-level pointer.
 */
#include "tests/tools/demo/demo_machine.h"

#include <gtest/gtest.h>

#include <vector>

#include "cdrom/cdrom.h"
#include "debug/debug_server.h"
#include "frontend/psx_sdl_audio.h"
#include "cdrom/crc32.h"
#include "coproc/mdec.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "frontend/text_guard_arm.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "sio/sio.h"
#include "spu/spu.h"
#include "tests/support/elf_symbols.h"
#include "xlate/xlate_state.h"

namespace {

// 300 records of 28 bytes make 8400 bytes, the exact size the data file must have.
constexpr uint32_t kRecords = 300;
constexpr uint32_t kRecordBytes = 28;
constexpr uint32_t kPassed = 0x600D;
constexpr uint32_t kMagic = 0x4F4D444B;  // "KDMO"

}  // namespace

// The SR and CAUSE pointers bound here still point into ctx after the return, so ctx must outlive
// any later use of this machine. A failed ASSERT leaves only this function, and the caller carries
// on.
void demo_boot(const std::string& disc, CPUState* ctx, bool hle, void (*prepare)(CPUState*))
{
    // What an earlier boot bound may be gone (its context, the callbacks' data): nothing may
    // reach it through this machine.
    memory_set_sr_ptr(nullptr);
    psx_irq_set_cause_ptr(nullptr);
    gpu_set_vblank_callback(nullptr);
    audio_output_reset_for_test();
    // Nothing interpreted and no loop fast-forwarded yet.
    dirty_ram_interp_reset_for_test();
    g_poll_skip_count = g_poll_skip_passes = g_poll_skip_cycles = 0;
    psx_cycles_reset_for_boot();
    s_frame_count = 0;
    g_debug_current_func_addr = 0;
    g_debug_last_store_pc = 0;
    g_psx_dispatch_depth = 0;
    // No translation tables: a run that wants them loads them in its `prepare`.
    xlate::text_xlate_reset_for_tests();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    gpu_init();  // the software renderer at 1x, current from the program's start
    dma_init();
    mdec_init();
    timers_init();
    interrupts_init();
    sio_init();
    psx_event_step_conservative_env_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_analog(0, 0, 0x80, 0x80, 0x80, 0x80);
    spu_init();
    cdrom_init(disc.c_str());
    ASSERT_EQ(cdrom_has_disc(), disc.empty() ? 0 : 1);
    ASSERT_NE(psx_bios_bundled(), nullptr);
    ASSERT_EQ(psx_bios_activate(psx_bios_bundled()), 1);
    psx_bios_hle_configure(hle ? 1 : 0, hle ? 1 : 0);
    const std::vector<uint8_t> exe = read_binary(DEMO_EXE);
    // In the PS-X EXE header, 0x18 holds the load address of the text and 0x10 the program's first
    // PC.
    arm_text_image_guard("", read_le32(exe, 0x18), disc);
    fntrace_set_game_range(read_le32(exe, 0x10));

    psx_cpu_state_init(ctx);
    psx_icache_reset();
    ctx->pc = PSX_RESET_VECTOR;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    psx_irq_set_cause_ptr(&ctx->cop0[PSX_COP0_CAUSE]);
    // Runs last before the guest starts, so its changes to the context or the callbacks survive
    // the setup above.
    if (prepare != nullptr) {
        prepare(ctx);
    }
    psx_scheduler_run(ctx);
}

DemoResults demo_results()
{
    const uint32_t at = elf_file_symbol(DEMO_ELF, "demo_results");
    EXPECT_NE(at, 0u);
    DemoResults r{};
    // Fills the struct as an array of words starting at magic, so magic must come first and each
    // field must be 32 bits wide, in the guest's order.
    uint32_t* words = &r.magic;
    for (uint32_t i = 0; i < sizeof r / 4; ++i) {
        words[i] = psx_read_word(at + 4 * i);
    }
    return r;
}

void expect_demo_passed(const CPUState& ctx, bool ended_early, uint32_t scene_frames)
{
    // Zero stands for the frame count the demo was built with.
    if (scene_frames == 0) {
        scene_frames = uint32_t(DEMO_FRAMES);
    }
    const std::vector<uint8_t> data = read_binary(DEMO_DATA);
    ASSERT_EQ(data.size(), kRecords * kRecordBytes);
    const DemoResults r = demo_results();
    EXPECT_EQ(r.magic, kMagic) << "the demo got to its end";
    EXPECT_EQ(r.file_bytes, data.size());
    EXPECT_EQ(r.records_ok, kRecords);
    EXPECT_EQ(r.file_crc, crc32_compute(data.data(), data.size())) << "the demo read the file's exact bytes";
    EXPECT_EQ(r.waits, 8u) << "WaitEvent returned for every root-counter event waited for";
    EXPECT_EQ(r.handler_ok, 1u) << "the handler event ran for each of them";
    EXPECT_EQ(r.closed, 3u);
    if (ended_early) {
        EXPECT_EQ(r.ended_early, 1u);
        EXPECT_LT(r.frames, scene_frames) << "Start ended the scene";
    } else {
        EXPECT_EQ(r.ended_early, 0u);
        EXPECT_EQ(r.frames, scene_frames) << "the scene ran the frames its settings file asks for";
        EXPECT_EQ(r.cd_audio, 1u) << "the drive played the disc's CD-DA track in its part of the scene";
        EXPECT_EQ(r.xa_audio, 1u) << "the drive streamed the XA file's audio sectors in its part";
    }
    // Checked for both endings: a scene cut short may not have reached 1, but 2 is refused either
    // way.
    EXPECT_NE(r.cd_audio, 2u);
    EXPECT_NE(r.xa_audio, 2u);
    EXPECT_EQ(r.overlay, 1u) << "the overlay computed each frame what the demo's own copy of its code does";
    // Once a sprite and once a lantern's cull every frame drawn (the 24-bit frames draw nothing of
    // the scene).
    EXPECT_GT(r.overlay_calls, 0u);
    // Six calls for a drawn frame: 100 frames allow at most 600, and fewer when some are 24-bit.
    EXPECT_EQ(r.overlay_calls % 6, 0u);
    EXPECT_LE(r.overlay_calls, 6 * r.frames);
    EXPECT_EQ(r.vram_ok, 1u) << "the textures read back from VRAM as uploaded";
    EXPECT_EQ(r.gte_ok, 1u) << "the GTE projected the known vertex where it belongs";
    EXPECT_EQ(r.mdec_ok, 1u) << "the MDEC decoded the picture's flat corner to its colour";
    EXPECT_EQ(r.sound_ok, 1u) << "the sound bank reached sound RAM and the SPU plays with reverb";
    // Rounds up, as the first note falls on the first frame: 12 frames give 1 note, 13 give 2.
    EXPECT_EQ(r.notes, (r.frames + 11) / 12) << "a note of the tune every 12 frames";
    EXPECT_EQ(r.status, kPassed);
    // main returned its status into the BIOS's exit routine, which ended the guest.
    EXPECT_EQ(ctx.gpr[2], kPassed);
    EXPECT_EQ(ctx.pc, 0u);
    EXPECT_EQ(fntrace_is_game_started(), 1u);
}

Picture displayed()
{
    // The pixels below are read on the CPU side, so the OpenGL renderer is synced first.
    if (gr_backend() == GR_OPENGL) {
        gl_renderer_sync_cpu();
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    Picture p;
    p.w = info.width;
    p.h = info.height;
    p.depth24 = info.depth24 != 0;
    p.argb.resize(size_t(p.w) * size_t(p.h));
    for (int y = 0; y < p.h; ++y) {
        for (int x = 0; x < p.w; ++x) {
            p.argb[size_t(y) * size_t(p.w) + size_t(x)] = gpu_display_pixel_argb(&info, x, y);
        }
    }
    return p;
}


namespace {

// Borrowed from the caller and dereferenced unchecked by the callback.
ChosenFrames* s_chosen = nullptr;

void take_chosen_frame()
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // A disabled display is not counted, so the numbers below count only displays that were on.
    if (info.disabled != 0) {
        return;
    }
    ChosenFrames& c = *s_chosen;
    ++c.shown;
    if (c.shown == 2) {
        c.chosen["demo_frame_early"] = displayed();
    } else if (c.shown == 31) {
        c.chosen["demo_frame_30"] = displayed();
    }
    // Tested apart from the counts above, so one display can be stored under two names; the lookup
    // keeps the first 24-bit one.
    if (info.depth24 != 0 && c.chosen.count("demo_frame_24bit") == 0) {
        c.chosen["demo_frame_24bit"] = displayed();
    }
}

}  // namespace

// Call this from demo_boot's prepare: a callback set earlier is cleared when the boot begins. The
// frames object must stay alive while the callback is installed.
void choose_demo_frames(ChosenFrames* frames)
{
    s_chosen = frames;
    gpu_set_vblank_callback(take_chosen_frame);
}
