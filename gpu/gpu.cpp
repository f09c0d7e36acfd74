/*
 * Takes the GP0 word stream through a state machine and links the GPU to the rest of the machine.
 * gp0_accept routes each word by gp0_state: an idle word starts a command, further words fill
 * gp0_cmd_buf until gp0_execute_command can run, and polylines and uploads take words until they
 * end. Uploads write the vram array pixel by pixel and reach the renderer as one rectangle at the
 * end. Downloads run beside GP0 and are drained by gpu_read_gpuread. Positions and counters live
 * in g_gpu, which gpu_init resets before it registers the port tables.
 */
#include "gpu/gpu.h"

#include <cstdio>
#include <cstring>

#include "debug/crash_trace.h"
#include "gpu/gpu_diag_internal.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_vram_dirty.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_ui.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/boot_state.h"

namespace gpu_impl {

GpuState g_gpu = {};
alignas(64) uint16_t vram[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

}  // namespace gpu_impl

using namespace gpu_impl;

namespace {

// Both dimensions are powers of two, so a bitwise AND wraps a coordinate: x 1030 & 1023 is 6.
constexpr uint32_t X_MASK = GPU_VRAM_WIDTH - 1;
constexpr uint32_t Y_MASK = GPU_VRAM_HEIGHT - 1;
// Only the top four bits of each half are compared, so 0x55555555 ends a polyline just as
// 0x50005000 does.
constexpr uint32_t POLYLINE_TERMINATOR_MASK = 0xF000F000u;
constexpr uint32_t POLYLINE_TERMINATOR = 0x50005000u;

// A finished upload, row by row with a stride of its width, as the backend receives it.
uint16_t s_vram_write_pixels[GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT];

[[noreturn]] void unknown_command(uint32_t word)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "GPU GP0 unknown command 0x%02X (word 0x%08X)", word >> 24, word);
    psx_fatal_halt(msg);
}

void commit_cpu_to_vram()
{
    // The pixels are read back from vram rather than kept from the incoming words, so the renderer
    // gets the forced mask bits and the old values of pixels the mask check protected.
    GpuState& g = g_gpu;
    const int x = g.vram_write_x, y = g.vram_write_y, w = g.vram_write_w, h = g.vram_write_h;
    for (int r = 0; r < h; ++r) {
        const uint16_t* row = vram + ((y + r) & Y_MASK) * GPU_VRAM_WIDTH;
        uint16_t* out = s_vram_write_pixels + r * w;
        for (int c = 0; c < w; ++c) {
            out[c] = row[(x + c) & X_MASK];
        }
    }
    gr_vram_transfer_in(x, y, w, h, s_vram_write_pixels);
    // Tracks how far right 24-bit picture data has reached, in VRAM columns. Narrow uploads and a
    // running hold are ignored, and a wrapping upload counts to the edge: x 900 with w 200 gives
    // 1024, not 1100.
    if (g.display_depth == 1 && w >= 256 && static_cast<int32_t>(g.s_d24_present_hold) <= 0) {
        const uint32_t right = static_cast<uint32_t>(x + w < GPU_VRAM_WIDTH ? x + w : GPU_VRAM_WIDTH);
        if (right > g.s_d24_upload_x1) {
            g.s_d24_upload_x1 = right;
        }
    }
    g.gp0_state = GP0_IDLE;
    g.vram_write_remaining = 0;
    a0_history_open = false;
    text_xlate_vram_upload(x, y, w, h);
}

// Two pixels of an open CPU-to-VRAM transfer, the low half first.
void cpu_to_vram_word(uint32_t word)
{
    GpuState& g = g_gpu;
    // Noted before the pixels are stored, because the commit inside the loop closes the history
    // and the last word would be lost.
    if (__builtin_expect(a0_history_open, 0)) {
        a0_history_word(word);
    }
    for (int i = 0; i < 2; ++i) {
        const uint16_t pixel = static_cast<uint16_t>(i == 0 ? word : word >> 16);
        const int x = (g.vram_write_x + g.vram_write_col) & X_MASK;
        const int y = (g.vram_write_y + g.vram_write_row) & Y_MASK;
        // A protected pixel is skipped but still advances the position below; the transfer's
        // length does not depend on the mask.
        if (!g.check_mask_bit || !(gr_vram_read(x, y) & 0x8000)) {
            vram[y * GPU_VRAM_WIDTH + x] = g.set_mask_bit ? pixel | 0x8000 : pixel;
            if (g_psx_vram_dirty_tracking) {
                gpu_vram_dirty_mark_row_impl(y);
            }
        }
        if (++g.vram_write_col >= g.vram_write_w) {
            g.vram_write_col = 0;
            if (++g.vram_write_row >= g.vram_write_h) {
                commit_cpu_to_vram();  // the rest of the word is padding
                return;
            }
        }
    }
    if (g.vram_write_remaining <= 1) {
        commit_cpu_to_vram();
    } else {
        --g.vram_write_remaining;
    }
}

void polyline_vertex(uint32_t word, int32_t* x, int32_t* y)
{
    *x = sign_extend11(word & 0x7FF) + g_gpu.draw_offset_x;
    *y = sign_extend11(word >> 16 & 0x7FF) + g_gpu.draw_offset_y;
}

// Segments longer than the console draws are skipped; their end still starts the next one.
bool segment_drawable(int32_t x, int32_t y)
{
    const int32_t dx = x - g_gpu.polyline_prev_x, dy = y - g_gpu.polyline_prev_y;
    return (dx < 0 ? -dx : dx) <= 1023 && (dy < 0 ? -dy : dy) <= 511;
}

void polyline_word(uint32_t word)
{
    GpuState& g = g_gpu;
    // Tested before the word is interpreted, so in shaded lines a colour word with this pattern
    // ends the polyline too.
    if ((word & POLYLINE_TERMINATOR_MASK) == POLYLINE_TERMINATOR) {
        g.gp0_state = GP0_IDLE;
        return;
    }
    int32_t x, y;
    if (g.gp0_state == GP0_POLYLINE_MONO) {
        polyline_vertex(word, &x, &y);
        if (g.polyline_has_prev && segment_drawable(x, y)) {
            gr_draw_line(g.polyline_prev_x, g.polyline_prev_y, x, y, g.polyline_color);
        }
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_has_prev = 1;
        return;
    }
    // Shaded: first vertex, then colour and vertex pairs.
    switch (g.polyline_has_prev) {
    // polyline_has_prev is a three-step counter here: 0 waits for the first vertex, 1 for a
    // colour, 2 for the vertex that uses it.
    case 0:
        polyline_vertex(word, &g.polyline_prev_x, &g.polyline_prev_y);
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 1;
        break;
    case 1:
        g.polyline_color = color24_to_15(word);
        g.polyline_has_prev = 2;
        break;
    default:
        polyline_vertex(word, &x, &y);
        if (segment_drawable(x, y)) {
            gr_draw_shaded_line(g.polyline_prev_x, g.polyline_prev_y, g.polyline_prev_c, x, y, g.polyline_color);
        }
        g.polyline_prev_x = x;
        g.polyline_prev_y = y;
        g.polyline_prev_c = g.polyline_color;
        g.polyline_has_prev = 1;
        break;
    }
}

void command_word(uint32_t word)
{
    GpuState& g = g_gpu;
    const int count = gp0_command_word_count(static_cast<uint8_t>(word >> 24));
    if (count == 0) {
        unknown_command(word);
    }
    // A polyline has no fixed length and bypasses gp0_cmd_buf and gp0_execute_command, so it is
    // reported to the diagnostics and has its blending set here.
    if (count < 0) {
        gp0_diag_note_command(&word, count, g.gp0_next_source_addr);
        g.polyline_has_prev = 0;
        g.polyline_semi_trans = word >> 25 & 1;
        g.polyline_color = g.polyline_prev_c = color24_to_15(word);
        gr_set_semi_transparency(static_cast<int>(g.polyline_semi_trans), g.semi_transparency);
        g.gp0_state = (word & 1u << 28) ? GP0_POLYLINE_SHADED : GP0_POLYLINE_MONO;
        return;
    }
    g.gp0_cmd_buf[0] = word;
    // Saved now because gp0_next_source_addr moves on as the parameter words arrive.
    g.gp0_cmd_source_addr = g.gp0_next_source_addr;
    g.gp0_words_collected = 1;
    g.gp0_words_needed = static_cast<uint32_t>(count);
    if (count == 1) {
        gp0_execute_command();
    } else {
        g.gp0_state = GP0_COLLECTING;
    }
}

void gp0_accept(uint32_t word)
{
    GpuState& g = g_gpu;
    switch (g.gp0_state) {
    case GP0_CPU_TO_VRAM:
        cpu_to_vram_word(word);
        return;
    case GP0_POLYLINE_MONO:
    case GP0_POLYLINE_SHADED:
        polyline_word(word);
        return;
    case GP0_COLLECTING:
        // A word beyond the buffer is dropped but still counted, so the command ends at the right
        // place in the stream.
        if (g.gp0_words_collected < GP0_CMD_WORDS) {
            g.gp0_cmd_buf[g.gp0_words_collected] = word;
        }
        if (++g.gp0_words_collected >= g.gp0_words_needed) {
            // Idle must be set before execution: a CPU-to-VRAM header switches the state to
            // GP0_CPU_TO_VRAM, and setting idle afterwards would turn the pixels into commands.
            g.gp0_state = GP0_IDLE;
            gp0_execute_command();
        }
        return;
    default:
        command_word(word);
        return;
    }
}

// Rectangle of a transfer header: 10-bit x, 9-bit y, sizes of 0 meaning the whole width/height.
void transfer_rect(uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h)
{
    const uint32_t pos = g_gpu.gp0_cmd_buf[1], size = g_gpu.gp0_cmd_buf[2];
    *x = static_cast<uint16_t>(pos & X_MASK);
    *y = static_cast<uint16_t>(pos >> 16 & Y_MASK);
    // A full width of 1024 masks to 0 as well and comes back as 1024, while 1025 would become 1.
    const uint16_t sw = static_cast<uint16_t>(size & X_MASK), sh = static_cast<uint16_t>(size >> 16 & Y_MASK);
    *w = sw != 0 ? sw : GPU_VRAM_WIDTH;
    *h = sh != 0 ? sh : GPU_VRAM_HEIGHT;
}

// ---- attachment to the machine ----

void vram_out(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint16_t* dst)
{
    gr_vram_transfer_out(int(x), int(y), int(w), int(h), dst);
}
void vram_in(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const uint16_t* src)
{
    gr_vram_transfer_in(int(x), int(y), int(w), int(h), src);
}

// The port tables are filled by position, so their entries must stay in the order of the struct's
// fields.
const PsxGpuPorts kBusPorts = {
    gpu_read_gpuread, gpu_read_gpustat, gpu_write_gp0, gpu_write_gp1, gpu_set_gp0_source,
};

void list_restore_rank(int32_t rank) { gpu_ws_restore_linked_list_rank(rank < 0 ? 0xFFFF : static_cast<uint16_t>(rank)); }

const DmaGpuPort kDmaPort = {
    gpu_write_gp0,           gpu_set_gp0_source, gpu_read_gpuread,           gpu_ws_begin_linked_list,
    gpu_ws_end_linked_list,  gpu_set_gp0_linked_list_node, list_restore_rank, gpu_ws_prepass_linked_list,
};

const BootStateVram kBootStateVram = {
    vram_out,
    vram_in,
    []() -> const uint16_t* { return vram; },
    gpu_vram_dirty_tracking,
    gpu_vram_dirty_row_count,
    gpu_vram_dirty_mask,
    gpu_vram_dirty_clear,
    gpu_vram_dirty_verify_enabled,
};

const BootStateDevice kBootStateRegisters = {
    []() -> uint64_t { return gpu_snapshot_bytes(); },
    [](uint8_t* buf) { gpu_snapshot_write(buf); },
    [](const uint8_t* buf, uint64_t len) -> int {
        // Checked before narrowing: a length of 0x100000120 would otherwise be cut to 0x120, the
        // 288 bytes of a real block.
        return len <= 0xFFFFFFFFu ? gpu_snapshot_read(buf, static_cast<uint32_t>(len)) : 0;
    },
};

const PsxGpuVblankHooks kVblankHooks = {gpu_vblank_tick, gpu_vblank_clear_deferred_present};

}  // namespace

namespace gpu_impl {

void gp0_start_cpu_to_vram()
{
    GpuState& g = g_gpu;
    transfer_rect(&g.vram_write_x, &g.vram_write_y, &g.vram_write_w, &g.vram_write_h);
    g.vram_write_col = 0;
    g.vram_write_row = 0;
    // Two pixels travel per word, rounded up: 3 x 3 pixels need 5 words, the last one half used.
    g.vram_write_remaining = (uint32_t{g.vram_write_w} * g.vram_write_h + 1) / 2;
    g.gp0_state = GP0_CPU_TO_VRAM;
    // Comes after the rectangle is decoded, since the history entry copies it from g_gpu.
    a0_history_begin();
}

void gp0_start_vram_to_cpu()
{
    GpuState& g = g_gpu;
    transfer_rect(&g.vram_read_x, &g.vram_read_y, &g.vram_read_w, &g.vram_read_h);
    g.vram_read_col = 0;
    g.vram_read_row = 0;
    // gp0_state is left alone, so GP0 keeps accepting commands while GPUREAD delivers the pixels.
    g.vram_read_active = 1;
    c0_history_begin();
}

}  // namespace gpu_impl

void gpu_init()
{
    // Comes first so that nothing can reach the GPU through the tables below before its registers
    // and renderer are set up.
    gpu_reset_state(1);
    memory_attach_gpu(&kBusPorts);
    dma_register_gpu(&kDmaPort);
    boot_state_register_vram(&kBootStateVram);
    boot_state_register_device(BOOT_STATE_GPU, &kBootStateRegisters);
    psx_register_gpu_vblank(&kVblankHooks);
    ws_register_gte_gates();
}

void gpu_reset_state(int clear_vram)
{
    if (clear_vram) {
        std::memset(vram, 0, sizeof vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(vram);

    GpuState& g = g_gpu;
    const uint64_t words_written = g.gp0_write_count;  // a lifetime statistic
    // Replaces the whole state, which also drops a half-collected command or an open transfer; the
    // assignments below are the exceptions to the defaults.
    g = GpuState{};
    g.gp0_write_count = words_written;
    g.gp0_next_source_addr = GPU_SOURCE_UNKNOWN;
    g.gp0_cmd_source_addr = GPU_SOURCE_UNKNOWN;
    g.display_disabled = 1;
    g.h_display_x1 = 0x200;
    g.h_display_x2 = 0xC00;
    g.v_display_y1 = 16;
    g.v_display_y2 = 256;
    a0_history_open = c0_history_open = false;
    split_trace_reset();
    ws_note_gpu_reset();
}

void gpu_set_gp0_source(uint32_t addr) { g_gpu.gp0_next_source_addr = addr; }

uint64_t gpu_get_gp0_count() { return g_gpu.gp0_write_count; }

void gpu_write_gp0(uint32_t word)
{
    ++g_gpu.gp0_write_count;
    // The caller's phase is put back at the end, since a write can come from inside another phase.
    // During a halt on an unknown command it still reads GpuGp0.
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = static_cast<int32_t>(ExecPhase::GpuGp0);
    gp0_accept(word);
    g_exec_phase = saved_phase;
}

int gp0_command_word_count(uint8_t op)
{
    switch (op >> 5) {
    case 0:  // 00h-1Fh
        return op == 0x02 ? 3 : 1;
    case 1: {  // polygons: 3 or 4 vertices, each with a texture word and/or a colour word
        const bool gouraud = op & 0x10, quad = op & 0x08, textured = op & 0x04;
        const int vertices = quad ? 4 : 3;
        const int per_vertex = 1 + (textured ? 1 : 0) + (gouraud ? 1 : 0);
        // The first colour shares the command word, hence the subtraction: 0x20 takes 1 + 3 = 4
        // words, 0x3C takes 1 + 4 * 3 - 1 = 12.
        return 1 + vertices * per_vertex - (gouraud ? 1 : 0);
    }
    case 2:  // lines
        if (op & 0x08) {
            return -1;
        }
        return (op & 0x10) ? 4 : 3;
    case 3: {  // rectangles: vertex, texture word when textured, size word when variable
        // Opcode 0x64 is textured and variable and takes 4 words; 0x68 is neither and takes 2.
        const bool textured = op & 0x04, variable = (op & 0x18) == 0;
        return 2 + (textured ? 1 : 0) + (variable ? 1 : 0);
    }
    case 4:  // VRAM-to-VRAM copy
        return 4;
    case 5:  // CPU-to-VRAM header
    case 6:  // VRAM-to-CPU header
        return 3;
    default:  // E0h-FFh
        return (op >= 0xF0 && op != 0xFF) ? 0 : 1;
    }
}

uint32_t gpu_read_gpuread()
{
    GpuState& g = g_gpu;
    if (!g.vram_read_active) {
        return g.gpuread_latch;
    }
    uint32_t word = 0;
    for (int i = 0; i < 2; ++i) {
        const uint16_t pixel =
            gr_vram_read((g.vram_read_x + g.vram_read_col) & X_MASK, (g.vram_read_y + g.vram_read_row) & Y_MASK);
        // The first pixel takes the low half. When the pixel count is odd, the last word's high
        // half stays 0.
        word |= uint32_t{pixel} << (16 * i);
        if (++g.vram_read_col >= g.vram_read_w) {
            g.vram_read_col = 0;
            if (++g.vram_read_row >= g.vram_read_h) {
                g.vram_read_active = 0;
                break;
            }
        }
    }
    g.gpuread_latch = word;
    // vram_read_active is already cleared after the last pixel, which is how c0_history_word knows
    // to close the entry.
    if (__builtin_expect(c0_history_open, 0)) {
        c0_history_word(word);
    }
    return word;
}

uint16_t* gpu_get_vram() { return vram; }
uint16_t* gpu_get_vram_ptr() { return vram; }
uint32_t gpu_get_vram_bytes() { return GPU_VRAM_BYTES; }
