/*
 * Ends a run, whether the guest's top-level dispatch returned, a stop was requested, or a BREAK
 * reported a failed boot. The first two go through finish_run when a guest context is set: it
 * writes the exit trace and the last frame while the guest and renderer can still be read, logs
 * the outcome, then releases the host. A failed boot warns the user and releases the host without
 * those records. shutdown_runtime leaves the result of the memory card flush in s_cards_not_saved,
 * so exit_code_after_shutdown has to be called after it.
 */
#include "frontend/launch_exit.h"

#include <SDL.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "debug/crash_trace.h"
#include "frontend/host_dialogs.h"
#include "frontend/launch_pending.h"
#include "frontend/overlay_setup.h"
#include "frontend/launch_steps.h"
#include "frontend/png_image.h"
#include "frontend/present.h"
#include "frontend/video_pending.h"
#include "gpu/gpu.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_render.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/autocompile.h"
#include "platform/file_io.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/traps.h"
#include "savestate/psx_netplay.h"
#include "savestate/psx_rewind.h"
#include "sio/sio.h"
#include "tools/bios/boot_failure.h"

namespace {

void append(std::string& out, const char* format, ...) PSX_PRINTF_LIKE(2, 3);
void append(std::string& out, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) {
        // vsnprintf returns the length the whole text would have had, so a 300-character result is
        // appended as the 255 that fit. An encoding error gives a negative count and adds nothing.
        out.append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    }
}

}  // namespace

bool exit_trace_write(const std::filesystem::path& path, const CPUState& ctx, uint64_t seq,
                      FntraceEntryFn entry_at, int* error)
{
    // By MIPS convention register 29 is the stack pointer and register 31, used below, the return
    // address.
    const uint32_t sp = ctx.gpr[29];
    std::string out;
    append(out,
           "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
           "  \"fntrace_seq\": %" PRIu64 ",\n  \"tail\": [\n",
           ctx.pc, ctx.gpr[31], sp, seq);
    // With seq = 1000 the tail covers entries 872 to 999; with seq = 5 it covers 0 to 4; with seq
    // = 0 the array stays empty.
    const uint64_t n = seq < EXIT_TRACE_TAIL_MAX ? seq : EXIT_TRACE_TAIL_MAX;
    for (uint64_t s = seq - n; s < seq; ++s) {
        // The sequence number keeps growing while the ring wraps, so the mask picks the slot. The
        // entry stores sp last, in e[5], but the line prints it ahead of a0 and a1.
        const uint32_t* e = entry_at(uint32_t(s & FNTRACE_RING_MASK));
        append(out,
               "    {\"seq\":%" PRIu64 ",\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
               "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
               s, e[0], e[1], e[2], e[5], e[3], e[4], s + 1 < seq ? "," : "");
    }
    out += "  ],\n  \"stack\": [\n";
    // Starts 16 words below sp, which leaves 24 words from sp upward, and rounds down so that word
    // reads are aligned. An sp of 0x801FFF00 gives addresses 0x801FFEC0 to 0x801FFF5C.
    const uint32_t start = (sp - 64) & ~3u;
    for (uint32_t i = 0; i < EXIT_TRACE_STACK_WORDS; ++i) {
        const uint32_t addr = start + 4 * i;
        append(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, ctx.read_word(addr),
               i + 1 < EXIT_TRACE_STACK_WORDS ? "," : "");
    }
    out += "  ]\n}\n";
    return file_io_write_atomic(path, out, error);
}

namespace {

// The widened picture, as the window shows it while native widescreen draws beyond the 4:3 edges:
// the wide surface of the display's frame buffer, every scale-th pixel, as RGB. Empty when the
// frame is a 4:3 one or the renderer holds no wide surface for it.
std::string wide_last_frame(const GpuDisplayInfo& info, int* width)
{
    // Each refusal in this function returns an empty string and leaves *width alone;
    // last_frame_write then reads the ordinary display area instead.
    if (!g_ws_engaged || info.depth24 != 0 || !video_pending::ws_native_wide_active() || !gr_wide_supported()) {
        return {};
    }
    const int w = info.width + video_pending::ws_nw_extra();
    const int s = std::max(gr_scale(), 1);
    if (w <= info.width) {
        return {};
    }
    // The surface is drawn at the renderer's scale: a width of 426, a height of 240 and s = 2 need
    // 852 x 480 pixels. The pitch passed below is in bytes, hence the factor 4.
    std::vector<uint32_t> argb(size_t(w) * size_t(s) * size_t(info.height) * size_t(s));
    if (gr_render_wide_display(argb.data(), w * s * 4, info.display_x, info.display_y, info.height) < 1) {
        return {};
    }
    std::string rgb(size_t(w) * size_t(info.height) * 3, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(rgb.data());
    for (int y = 0; y < info.height; ++y) {
        // Skips y * s rendered rows of w * s pixels each; with s = 2 and w = 426, row 3 starts at
        // pixel 5112. Together with the column step this picks the top left pixel of each s by s
        // block.
        const uint32_t* row = argb.data() + size_t(y) * size_t(s) * size_t(w) * size_t(s);
        for (int x = 0; x < w; ++x, p += 3) {
            const uint32_t c = row[size_t(x) * size_t(s)];
            // The pixel is 0xAARRGGBB; alpha is dropped.
            p[0] = uint8_t(c >> 16);
            p[1] = uint8_t(c >> 8);
            p[2] = uint8_t(c);
        }
    }
    *width = w;
    return rgb;
}

}  // namespace

LastFrameWrite last_frame_write(const std::filesystem::path& path, int* error)
{
    // Has to come before the pixels are read below, so that what OpenGL drew is included.
    if (gr_backend() == GR_OPENGL) {
        gl_renderer_sync_cpu();
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // Also guarantees positive dimensions, so the size_t conversions in the buffer sizes cannot
    // turn a negative number into a huge one.
    if (info.disabled != 0 || info.width <= 0 || info.height <= 0) {
        return LastFrameWrite::DisplayOff;
    }
    int width = info.width;
    std::string rgb = wide_last_frame(info, &width);
    if (rgb.empty()) {
        rgb.assign(size_t(info.width) * size_t(info.height) * 3, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(rgb.data());
        for (int y = 0; y < info.height; ++y) {
            for (int x = 0; x < info.width; ++x, p += 3) {
                gpu_display_pixel_rgb(&info, x, y, &p[0], &p[1], &p[2]);
            }
        }
    }
    return png_write_rgb_file(path, reinterpret_cast<const uint8_t*>(rgb.data()), width, info.height, error)
               ? LastFrameWrite::Written
               : LastFrameWrite::Failed;
}

namespace {

uint32_t s_cards_not_saved = 0;  // bit n: card n + 1's last write-back failed

}  // namespace

void shutdown_runtime()
{
    psx_netplay_shutdown();
    psx_rewind_shutdown();
    // Kept past the teardown because the exit code is worked out later. Each call overwrites the
    // mask, so a second shutdown would replace the first one's result.
    s_cards_not_saved = launch_steps::memcard_flush_all();
    // The compile job first (its child and the child's own children end with it), then captures.
    autocompile_shutdown();
    overlay_shutdown_captures();
    launch_steps::audio_close();
    launch_steps::controllers_close();
    launch_pending::debug_server_shutdown();
}

namespace {

// Borrowed, not owned. While it is null, a stop request has no registers to trace and takes the
// shorter path in launch_end_run_on_stop.
CPUState* s_guest_ctx = nullptr;
std::string s_boot_disc;

std::string absolute_text(const char* file)
{
    // The error_code overload reports failure without throwing, so a message can still name the
    // file as it was given.
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(file, ec);
    return ec ? std::string(file) : where.string();
}

// A failure may come without an errno, and strerror(0) would read like success.
const char* error_text(int error) { return error != 0 ? std::strerror(error) : "write failed"; }

// The trace and the last frame are diagnostics: a folder that cannot take them does not stop the
// run from ending, but the user hears what failed.
bool write_exit_trace(const CPUState& ctx)
{
    int error = 0;
    if (exit_trace_write(EXIT_TRACE_FILE, ctx, launch_steps::fntrace_seq(), launch_steps::fntrace_entry,
                         &error)) {
        return true;
    }
    psx_log_err("could not write the exit trace %s: %s", absolute_text(EXIT_TRACE_FILE).c_str(), error_text(error));
    return false;
}

// Saves that never reached their card files end with the process: name each card and fail the run,
// so that a script notices.
int exit_code_after_shutdown()
{
    if (s_cards_not_saved == 0) {
        return 0;
    }
    for (int port = 0; port < 2; ++port) {
        // Ports count from 0 and the message from 1: a mask of 2 skips port 0 and reports memory
        // card 2.
        if ((s_cards_not_saved & (1u << port)) == 0) {
            continue;
        }
        char path[MEMCARD_PATH_MAX] = {};
        memcard_debug_info(port, path, sizeof path, nullptr, nullptr, nullptr);
        psx_log_err("memory card %d could not be saved to %s: what was saved on it during this run is lost (the "
                    "file keeps the card it had)",
                    port + 1, path);
    }
    return 1;
}

// Everything that outlives the guest: the runtime's threads and files, then the window and SDL.
void release_host()
{
    shutdown_runtime();
    launch_pending::renderers_shutdown();
    launch_steps::presentation_release();
    // Last, because SDL_Quit shuts down the subsystems that the audio, controllers and window
    // released above may still be using.
    SDL_Quit();
}

// `returned`: the guest's top-level dispatch returned (rather than a stop being asked for).
int finish_run(CPUState* ctx, bool returned)
{
    // The file is written relative to the working directory; the log gives the absolute path so
    // that the user can find it.
    const std::string trace = write_exit_trace(*ctx) ? absolute_text(EXIT_TRACE_FILE) : "(not written)";
    int error = 0;
    switch (last_frame_write(LAST_FRAME_FILE, &error)) {
    case LastFrameWrite::Written:
        psx_log("exit trace: %s; last frame: %s", trace.c_str(), absolute_text(LAST_FRAME_FILE).c_str());
        break;
    case LastFrameWrite::DisplayOff:
        psx_log("exit trace: %s; no last frame (the display was off)", trace.c_str());
        break;
    case LastFrameWrite::Failed:
        psx_log_err("could not write the last frame %s: %s", absolute_text(LAST_FRAME_FILE).c_str(),
                    error_text(error));
        psx_log("exit trace: %s; last frame: (not written)", trace.c_str());
        break;
    }

    static int exit_halt = -1;
    // `returned` is tested first, so a requested stop does not halt here. Both records have been
    // attempted by now and are there to inspect during the halt.
    if (returned && psx_env_switch(&exit_halt, "PSX_EXIT_HALT")) {
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    }
    psx_rt_log("execution completed, PC=0x%08X", ctx->pc);
    psx_rt_log("[slice diag] slice_fired=%" PRIu64 " slice_irq_taken=%" PRIu64 " dirty_insns=%" PRIu64
               " exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u",
               g_slice_fired, g_slice_irq_taken, g_dirty_ram_insns_run, g_slice_exit_pc, g_slice_exit_reason,
               g_slice_exit_iter, g_slice_exit_dispatchable, g_slice_exit_dirty, g_slice_exit_in_text,
               g_slice_exit_want);
    // Reported before release_host, which shuts the overlay captures down.
    overlay_exit_summary();
    release_host();
    return exit_code_after_shutdown();
}

// Accepts the three MIPS views of the same physical memory: 0x00010000, 0x80010000 and 0xA0010000
// all give phys 0x00010000, and 0xBFC00000 gives the start of the ROM. Other segments are refused.
bool readable_text_address(uint32_t addr)
{
    constexpr uint32_t kRamBytes = 0x200000;
    constexpr uint32_t kRomBase = 0x1FC00000;
    constexpr uint32_t kRomBytes = 0x80000;
    const uint32_t seg = addr & 0xE0000000u;
    const uint32_t phys = addr & 0x1FFFFFFFu;
    if (seg != 0 && seg != 0x80000000u && seg != 0xA0000000u) {
        return false;
    }
    // The longest possible text has to fit, not just its first byte. The device registers at
    // 0x1F801000 lie between the two ranges and so fail both tests.
    const uint32_t last = phys + BIOS_BOOT_FAILURE_TEXT_MAX;
    return last < kRamBytes || (phys >= kRomBase && last < kRomBase + kRomBytes);
}

void on_break(CPUState* ctx, uint32_t code, uint32_t)
{
    if (code != BIOS_BREAK_BOOT_FAILED) {
        return;
    }
    // Register 4 is a0, which holds the address of the BIOS's text. This call does not return: the
    // process ends inside the hook.
    launch_end_run_on_failed_boot(s_boot_disc, launch_failed_boot_text(*ctx, ctx->gpr[4]));
}

}  // namespace

int launch_finish_run(CPUState* ctx) { return finish_run(ctx, true); }

void launch_exit_set_guest_context(CPUState* ctx) { s_guest_ctx = ctx; }

void launch_end_run_on_stop()
{
    if (s_guest_ctx) {
        std::exit(finish_run(s_guest_ctx, false));
    }
    // Without a guest context there is no trace or frame to write, but the cards are still flushed
    // and decide the exit code.
    shutdown_runtime();
    std::exit(exit_code_after_shutdown());
}

void launch_watch_for_failed_boot(const std::string& disc)
{
    // The hook's parameters have no room for the disc, so a copy is kept here, stored before the
    // hook is installed so that the hook finds it.
    s_boot_disc = disc;
    psx_break_set_hook(on_break);
}

std::string launch_failed_boot_text(const CPUState& ctx, uint32_t addr)
{
    std::string text;
    // Only memory that reading cannot disturb: a device register could change state when read.
    if (!readable_text_address(addr)) {
        return text;
    }
    // The length limit ends the loop too, so a text of full length needs no terminator.
    for (uint32_t i = 0; i < BIOS_BOOT_FAILURE_TEXT_MAX; ++i) {
        const uint8_t c = ctx.read_byte(addr + i);
        if (c == 0) {
            break;
        }
        // Keeps 0x20 to 0x7E. A newline, 0x0A, becomes '?', so the reason stays on one line of the
        // warning.
        text += c >= 0x20 && c < 0x7F ? char(c) : '?';
    }
    return text;
}

void launch_end_run_on_failed_boot(const std::string& disc, const std::string& why)
{
    const std::string reason = why.empty() ? "no reason given" : why;
    std::string text;
    if (disc.empty()) {
        text = "The BIOS could not start a program: " + reason + ".";
    } else {
        text = "The disc image was mounted, but the BIOS found no program on it that it could start: " + reason +
               ".\n\nDisc:\n" + disc +
               "\n\nCheck that the image is complete: select the game's .cue (with every file it names next to it) or "
               "the whole .bin.";
    }
    // Shown before the teardown, while the window and SDL have not yet been released.
    launcher_warning("Disc Could Not Be Booted", text);
    release_host();
    // Called for its messages, which name each card that could not be saved; its result is dropped
    // because a failed boot exits with 1 either way.
    exit_code_after_shutdown();
    std::exit(1);
}
