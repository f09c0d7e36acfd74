// GP1: display control, GPUSTAT, and the display record that everyone who shows a picture reads.
#include <cstdio>

#include "debug/crash_trace.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_ws.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_env.h"

// Goes up by one each time poll_count_read raises a vblank itself. Reaching the read limit with
// the switch off leaves it unchanged.
uint64_t g_pollhack_vblank_count = 0;

namespace gpu_impl {

// Divides the horizontal range, counted in dot-clock ticks, by the ticks per pixel of the current
// mode. With hres1 = 1 a range of 2560 ticks gives 2560 / 8 = 320. hres2 overrides hres1.
int32_t display_width_uncapped(const GpuState& g)
{
    static constexpr int32_t kNominal[4] = {256, 320, 512, 640};
    static constexpr int32_t kDivider[4] = {10, 8, 5, 4};
    const int32_t nominal = g.hres2 ? 368 : kNominal[g.hres1 & 3];
    const int32_t divider = g.hres2 ? 7 : kDivider[g.hres1 & 3];
    // An empty or reversed range has no usable width, so the mode's nominal one stands in and the
    // subtraction below stays positive.
    if (g.h_display_x1 >= g.h_display_x2) {
        return nominal;
    }
    // Adding 2 before clearing the low two bits rounds to the nearest multiple of 4: 365 becomes
    // 364, 366 becomes 368.
    const int32_t w = ((g.h_display_x2 - g.h_display_x1) / divider + 2) & ~3;
    // A quotient of 0 or 1 rounds to 0; returning 4 instead keeps the width above zero for
    // callers.
    return w == 0 ? 4 : w;
}

// Only the first ws_fb_n entries hold origins; note_display_base fills them without duplicates.
uint32_t ws_fb_base[WS_FB_BASES] = {};
int32_t ws_fb_n = 0;

}  // namespace gpu_impl

using namespace gpu_impl;

namespace {

// A game that waits on GPUSTAT bit 31 this often within one frame is taken to poll for the flip.
constexpr uint32_t POLL_FAKE_VBLANK_READS = 1000;
constexpr uint32_t GPU_VERSION = 2;
// Presents to skip after a 24-bit display changes height, while the movie settles.
constexpr uint32_t D24_HEIGHT_CHANGE_HOLD = 3;

int s_poll_fire = -1;

[[noreturn]] void unknown_command(uint32_t word)
{
    char msg[96];
    std::snprintf(msg, sizeof msg, "GPU GP1 unknown command 0x%02X (word 0x%08X)", word >> 24 & 0x3F, word);
    psx_fatal_halt(msg);
}

// An origin already in the list keeps its place, so the order is that of arrival and not of last
// use. A game flipping between 0 and 320 therefore holds two entries however often it flips.
void note_display_base(uint32_t x)
{
    for (int i = 0; i < ws_fb_n; ++i) {
        if (ws_fb_base[i] == x) {
            return;
        }
    }
    if (ws_fb_n < WS_FB_BASES) {
        ws_fb_base[ws_fb_n++] = x;
        return;
    }
    // The list is full: the oldest entry falls out and the others move down, which frees the last
    // slot for the new origin.
    for (int i = 1; i < WS_FB_BASES; ++i) {
        ws_fb_base[i - 1] = ws_fb_base[i];
    }
    ws_fb_base[WS_FB_BASES - 1] = x;
}

// Besides storing the range, this watches for height changes in 24-bit mode. Such a change forgets
// the right edge of earlier uploads and holds back the next presents.
void vertical_range(uint32_t word)
{
    GpuState& g = g_gpu;
    const int32_t y1 = static_cast<int32_t>(word & 0x3FF), y2 = static_cast<int32_t>(word >> 10 & 0x3FF);
    if (y1 < y2) {
        const uint32_t h = static_cast<uint32_t>(y2 - y1);
        if (g.display_depth == 1 && g.s_d24_prev_disp_h != 0 && g.s_d24_prev_disp_h != h) {
            g.s_d24_upload_x1 = 0;
            g.s_d24_present_hold = D24_HEIGHT_CHANGE_HOLD;
        }
        // Stored in 15-bit mode too, so the first range set after a switch to 24-bit is compared
        // with the height that was really in use.
        g.s_d24_prev_disp_h = h;
    } else if (g.display_depth == 1 && g.s_d24_prev_disp_h != 0) {
        // An empty or reversed range counts as a change but leaves the remembered height alone.
        // Going from 240 lines to an empty range and back to 240 arms the hold once, on the empty
        // range.
        g.s_d24_upload_x1 = 0;
        g.s_d24_present_hold = D24_HEIGHT_CHANGE_HOLD;
    }
    // The registers take even a reversed range; vertical_values deals with it when the record is
    // built.
    g.v_display_y1 = y1;
    g.v_display_y2 = y2;
}

void display_mode(uint32_t word)
{
    GpuState& g = g_gpu;
    const int32_t depth = static_cast<int32_t>(word >> 4 & 1);
    // The recorded upload edge belongs to the old depth, so it is dropped on a switch in either
    // direction.
    if (depth != g.display_depth) {
        g.s_d24_upload_x1 = 0;
    }
    g.hres1 = static_cast<int32_t>(word & 3);
    g.vres = static_cast<int32_t>(word >> 2 & 1);
    g.video_mode = static_cast<int32_t>(word >> 3 & 1);
    g.display_depth = depth;
    g.vertical_interlace = static_cast<int32_t>(word >> 5 & 1);
    g.hres2 = static_cast<int32_t>(word >> 6 & 1);
    g.reverse_flag = static_cast<int32_t>(word >> 7 & 1);
    // Without interlace there is no second field, so a field left at 1 must not linger in GPUSTAT
    // bit 13.
    if (!g.vertical_interlace) {
        g.interlace_field = 0;
    }
}

// The wide copies are as wide as the display plus its margins: a new display width resizes them
// before the next drawing reaches them.
void display_width_may_change(int32_t width_before)
{
    // Compares rounded widths, so a range change that ends at the same width costs nothing. The
    // caller has to take width_before ahead of its register writes, or both sides would be equal.
    if (ws_mode == 2 && display_width_uncapped(g_gpu) != width_before) {
        ws_nw_sync_target();
    }
}

// Only the low four bits select the answer, which is left in gpuread_latch.
void info_request(uint32_t word)
{
    GpuState& g = g_gpu;
    switch (word & 0xF) {
    case 2:
        g.gpuread_latch = g.texture_window_value;
        break;
    case 3:
        // Y sits above ten bits of X: top 240 with left 0 gives 0x3C000.
        g.gpuread_latch = static_cast<uint32_t>(g.draw_area_top) << 10 | static_cast<uint32_t>(g.draw_area_left);
        break;
    case 4:
        g.gpuread_latch = static_cast<uint32_t>(g.draw_area_bottom) << 10 | static_cast<uint32_t>(g.draw_area_right);
        break;
    case 5:
        // Offsets are signed, so both are cut to 11 bits. An X of -1 becomes 0x7FF; unmasked, its
        // sign bits would overwrite the Y field.
        g.gpuread_latch = (static_cast<uint32_t>(g.draw_offset_y) << 11 & 0x3FF800) |
                          (static_cast<uint32_t>(g.draw_offset_x) & 0x7FF);
        break;
    case 7:
        g.gpuread_latch = GPU_VERSION;
        break;
    case 8:
        g.gpuread_latch = 0;
        break;
    default:  // the console's other indices leave the latch as it was
        break;
    }
}

// The first 999 reads only count. The 1000th clears the counter and, if the switch allows, does
// what a vblank would: it flips lcf and raises the interrupt.
void poll_count_read()
{
    GpuState& g = g_gpu;
    if (++g.gpustat_poll_count < POLL_FAKE_VBLANK_READS) {
        return;
    }
    // Cleared before the switch is tested, so with the switch off the test comes once per 1000
    // reads and not on every read after the limit.
    g.gpustat_poll_count = 0;
    if (!psx_env_switch(&s_poll_fire, "PSX_POLLHACK_VBLANK", PsxSwitchRule::OnlyWhenOne)) {
        return;
    }
    ++g_pollhack_vblank_count;
    g.lcf ^= 1;
    psx_irq_raise(PSX_IRQ_VBLANK, 0);
    event_ring_record_aux(PSX_EV_DEQ, PSX_EVENT_SOURCE_VBLANK, 0xFFFFFFFFu);
}

// The mask applies before the shift, so a wide or negative value cannot spill into neighbouring
// bits: bit(2, 5, 3) is 0x40.
uint32_t bit(int32_t v, int shift, uint32_t mask = 1) { return (static_cast<uint32_t>(v) & mask) << shift; }

// Display constants of one video standard.
struct Standard {
    int32_t top, bottom;      // standard first and last line
    int32_t field_lines;      // lines per field
    int32_t frame_lines;      // lines per interlaced frame
    int32_t centre_ref;       // top + bottom of a centred range
};
constexpr Standard NTSC = {16, 256, 240, 480, 272};
constexpr Standard PAL = {20, 308, 288, 576, 326};

// Holds the width to 640 for the display record, so 660 is reported as 640. The wide copies are
// sized from the uncapped value.
int32_t display_width(const GpuState& g)
{
    const int32_t w = display_width_uncapped(g);
    return w < 640 ? w : 640;
}

// Clamps the range to the standard's lines, then derives the record. In 15-bit mode the frame is
// just the visible lines; in 24-bit mode it is a full field or frame, with visible_start telling
// where the picture begins. NTSC 36 to 256 in 24-bit without interlace gives visible_start 20,
// height 220 and frame_lines 240.
void vertical_values(const GpuState& g, GpuDisplayInfo* d)
{
    const Standard& s = g.video_mode ? PAL : NTSC;
    const bool interlaced = g.vres != 0, d24 = g.display_depth != 0;
    const int32_t y1 = g.v_display_y1, y2 = g.v_display_y2;
    d->visible_start = d->top_crop = d->screen_offset_y = 0;
    if (y1 >= y2) {
        d->height = d->frame_lines = interlaced ? 480 : 240;  // the same for PAL
        return;
    }
    const int32_t first = y1 < s.top ? s.top : (y1 > s.bottom ? s.bottom : y1);
    const int32_t last = y2 < s.bottom ? y2 : s.bottom;
    // Nothing of the range is visible. A 24-bit display still reports its full frame size, a
    // 15-bit one reports none.
    if (y2 < s.top || last <= first) {
        d->height = 0;
        d->frame_lines = d24 ? (interlaced ? s.frame_lines : s.field_lines) : 0;
        return;
    }
    // The crop counts lines cut off above the standard's top: an NTSC start of 10 loses 6.
    const int32_t lines = last - first, vs = first - s.top, crop = y1 < s.top ? s.top - y1 : 0;
    // Uses the clamped lines, so only the visible part shifts the picture. NTSC 26 to 256 gives
    // (282 - 272) / 2 = 5.
    const int32_t offset = (last + first - s.centre_ref) / 2;
    if (!interlaced) {
        d->screen_offset_y = offset;
        if (!d24) {
            d->height = d->frame_lines = lines;
            return;
        }
        d->frame_lines = s.field_lines;
        d->visible_start = vs < s.field_lines ? vs : s.field_lines;
        d->top_crop = crop;
        d->height = vs < s.field_lines ? (s.field_lines - d->visible_start < lines ? s.field_lines - d->visible_start
                                                                                   : lines)
                                       : 0;
        return;
    }
    // Each register line stands for two rows when interlaced, so offsets, crops and heights are
    // doubled from here on.
    d->screen_offset_y = 2 * offset;
    if (!d24) {
        // A full PAL range of 288 lines doubles to 576 and is cut to 512, the number of rows in
        // VRAM.
        d->height = d->frame_lines = 2 * lines < 512 ? 2 * lines : 512;
        return;
    }
    d->frame_lines = s.frame_lines;
    d->top_crop = 2 * crop;
    if (2 * vs < s.frame_lines) {
        d->visible_start = 2 * vs;
        d->height = s.frame_lines - 2 * vs < 2 * lines ? s.frame_lines - 2 * vs : 2 * lines;
    } else {
        d->visible_start = s.frame_lines;
        d->height = 0;
    }
}

}  // namespace

// Only six command bits count, so 45h acts as 05h. Numbers 09h to 0Fh and 20h to 3Fh end in a
// fatal halt.
void gpu_write_gp1(uint32_t word)
{
    GpuState& g = g_gpu;
    const uint32_t cmd = word >> 24 & 0x3F;
    switch (cmd) {
    case 0x00:
        gpu_reset_state(0);
        break;
    case 0x01:
        // Drops a half-collected command and an unfinished upload, so the next GP0 word starts a
        // new command.
        g.gp0_state = GP0_IDLE;
        g.gp0_words_collected = 0;
        g.gp0_words_needed = 0;
        g.vram_write_remaining = 0;
        break;
    case 0x02:
        g.irq1_flag = 0;
        break;
    case 0x03: {
        const int32_t was_disabled = g.display_disabled;
        g.display_disabled = static_cast<int32_t>(word & 1);
        // Reports only the step from shown to blanked; repeating the command while blanked does
        // nothing more.
        if (g.display_disabled && !was_disabled) {
            ws_note_display_blanked();
        }
        break;
    }
    case 0x04:
        g.dma_direction = static_cast<int32_t>(word & 3);
        break;
    case 0x05:
        g.display_area_x = static_cast<int32_t>(word & 0x3FF);
        g.display_area_y = static_cast<int32_t>(word >> 10 & 0x1FF);
        note_display_base(static_cast<uint32_t>(g.display_area_x));
        break;
    case 0x06: {
        const int32_t width_before = display_width_uncapped(g);
        g.h_display_x1 = static_cast<int32_t>(word & 0xFFF);
        g.h_display_x2 = static_cast<int32_t>(word >> 12 & 0xFFF);
        display_width_may_change(width_before);
        break;
    }
    case 0x07:
        vertical_range(word);
        break;
    case 0x08: {
        const int32_t width_before = display_width_uncapped(g);
        display_mode(word);
        display_width_may_change(width_before);
        break;
    }
    default:
        if (cmd >= 0x10 && cmd <= 0x1F) {
            info_request(word);
            break;
        }
        unknown_command(word);
    }
}

// Counting comes first, so when this read triggers the faked vblank, the value it returns already
// has bit 31 flipped. Bits 26 and 28 are constant ones. Bit 25 is set for a nonzero DMA direction:
// direction 2 contributes 0x42000000.
uint32_t gpu_read_gpustat()
{
    poll_count_read();
    const GpuState& g = g_gpu;
    return bit(g.texpage_x, 0, 0xF) | bit(g.texpage_y, 4) | bit(g.semi_transparency, 5, 3) |
           bit(g.texpage_colors, 7, 3) | bit(g.dither_enabled, 9) | bit(g.draw_to_display, 10) |
           bit(g.set_mask_bit, 11) | bit(g.check_mask_bit, 12) | bit(g.interlace_field, 13) |
           bit(g.reverse_flag, 14) | bit(g.texture_disable, 15) | bit(g.hres2, 16) | bit(g.hres1, 17, 3) |
           bit(g.vres, 19) | bit(g.video_mode, 20) | bit(g.display_depth, 21) | bit(g.vertical_interlace, 22) |
           bit(g.display_disabled, 23) | bit(g.irq1_flag, 24) | bit((g.dma_direction & 3) != 0, 25) |
           1u << 26 |  // ready for a command: the GPU never reports itself busy
           bit(static_cast<int32_t>(g.vram_read_active), 27) | 1u << 28 | bit(g.dma_direction, 29, 3) |
           bit(g.lcf, 31);
}

// A null out is allowed for callers that want only the returned vertical offset. The geometry is
// filled in even while the display is disabled.
int32_t gpu_get_display_info(GpuDisplayInfo* out)
{
    const GpuState& g = g_gpu;
    GpuDisplayInfo d{};
    d.display_x = g.display_area_x;
    d.display_y = g.display_area_y;
    d.width = display_width(g);
    vertical_values(g, &d);
    d.depth24 = g.display_depth & 1;
    d.disabled = g.display_disabled;
    if (out != nullptr) {
        *out = d;
    }
    return d.screen_offset_y;
}
