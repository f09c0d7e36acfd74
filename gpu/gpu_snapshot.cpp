// The GPU's registers as one packed little-endian block, for save states, the boot-state image and
// state digests. One field list serves the size, the writer, the reader and the text dump. A read
// checks that every field holds a value the live GPU can hold before anything is applied, so a
// damaged or foreign image can neither half-load nor point the command buffer or a transfer
// outside its arrays.
#include <cstdio>
#include <cstring>

#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_ws.h"
#include "runtime/recompiled/boot_state_sections.h"

using namespace gpu_impl;

namespace {

// ---- cursor helpers: a null cur counts only ----

struct SnapshotCursor {
    uint8_t* cur;
    uint8_t* end;
    uint64_t total;
};

struct SnapshotReadCursor {
    const uint8_t* cur;
    const uint8_t* end;
};

int pst_w_bytes(SnapshotCursor* c, const void* src, uint32_t len)
{
    if (c->cur != nullptr) {
        if (c->end == nullptr || static_cast<uint64_t>(c->end - c->cur) < len) {
            return 0;
        }
        std::memcpy(c->cur, src, len);
        c->cur += len;
    }
    c->total += len;
    return 1;
}

int pst_w_u32(SnapshotCursor* c, uint32_t value)
{
    uint8_t b[4];
    bs_put_u32(b, value);
    return pst_w_bytes(c, b, 4);
}

int pst_w_u16(SnapshotCursor* c, uint16_t value)
{
    uint8_t b[2];
    bs_put_u16(b, value);
    return pst_w_bytes(c, b, 2);
}

int pst_r_u32(SnapshotReadCursor* c, uint32_t* out)
{
    if (c->cur == nullptr || c->end - c->cur < 4) {
        return 0;
    }
    *out = bs_get_u32(c->cur);
    c->cur += 4;
    return 1;
}

int pst_r_u16(SnapshotReadCursor* c, uint16_t* out)
{
    if (c->cur == nullptr || c->end - c->cur < 2) {
        return 0;
    }
    *out = bs_get_u16(c->cur);
    c->cur += 2;
    return 1;
}

// ---- the field list ----

// Walks the block in its fixed order. `tail` marks the fields the text dump leaves out.
template <class V>
void walk(GpuState& g, V& v)
{
    v.u32("texpage_x", g.texpage_x);
    v.u32("texpage_y", g.texpage_y);
    v.u32("semi_transparency", g.semi_transparency);
    v.u32("texpage_colors", g.texpage_colors);
    v.u32("dither_enabled", g.dither_enabled);
    v.u32("draw_to_display", g.draw_to_display);
    v.u32("texture_disable", g.texture_disable);
    v.u32("texture_window_value", g.texture_window_value);
    v.u32("set_mask_bit", g.set_mask_bit);
    v.u32("check_mask_bit", g.check_mask_bit);
    v.u32("interlace_field", g.interlace_field);
    v.u32("reverse_flag", g.reverse_flag);
    v.u32("draw_area_left", g.draw_area_left);
    v.u32("draw_area_top", g.draw_area_top);
    v.u32("draw_area_right", g.draw_area_right);
    v.u32("draw_area_bottom", g.draw_area_bottom);
    v.u32("draw_offset_x", g.draw_offset_x);
    v.u32("draw_offset_y", g.draw_offset_y);
    v.u32("hres1", g.hres1);
    v.u32("hres2", g.hres2);
    v.u32("vres", g.vres);
    v.u32("video_mode", g.video_mode);
    v.u32("display_depth", g.display_depth);
    v.u32("vertical_interlace", g.vertical_interlace);
    v.u32("display_disabled", g.display_disabled);
    v.u32("irq1_flag", g.irq1_flag);
    v.u32("dma_direction", g.dma_direction);
    v.u32("lcf", g.lcf);
    v.u32("display_area_x", g.display_area_x);
    v.u32("display_area_y", g.display_area_y);
    v.u32("h_display_x1", g.h_display_x1);
    v.u32("h_display_x2", g.h_display_x2);
    v.u32("v_display_y1", g.v_display_y1);
    v.u32("v_display_y2", g.v_display_y2);
    v.u32("gpuread_latch", g.gpuread_latch);
    v.u32("gp0_state", g.gp0_state);
    v.words("gp0_cmd_buf", g.gp0_cmd_buf, GP0_CMD_WORDS);
    v.u32("gp0_words_collected", g.gp0_words_collected);
    v.u32("gp0_words_needed", g.gp0_words_needed);
    v.u32("gp0_next_source_addr", g.gp0_next_source_addr);
    v.u32("gp0_cmd_source_addr", g.gp0_cmd_source_addr);
    v.u16("polyline_color", g.polyline_color);
    v.u32("polyline_prev_x", g.polyline_prev_x);
    v.u32("polyline_prev_y", g.polyline_prev_y);
    v.u16("polyline_prev_c", g.polyline_prev_c);
    v.u32("polyline_semi_trans", g.polyline_semi_trans);
    v.u32("polyline_has_prev", g.polyline_has_prev);
    v.u16("vram_write_x", g.vram_write_x);
    v.u16("vram_write_y", g.vram_write_y);
    v.u16("vram_write_w", g.vram_write_w);
    v.u16("vram_write_h", g.vram_write_h);
    v.u16("vram_write_col", g.vram_write_col);
    v.u16("vram_write_row", g.vram_write_row);
    v.u32("vram_write_remaining", g.vram_write_remaining);
    v.u32("vram_read_active", g.vram_read_active);
    v.u16("vram_read_x", g.vram_read_x);
    v.u16("vram_read_y", g.vram_read_y);
    v.u16("vram_read_w", g.vram_read_w);
    v.u16("vram_read_h", g.vram_read_h);
    v.u16("vram_read_col", g.vram_read_col);
    v.u16("vram_read_row", g.vram_read_row);
    v.tail_u32(g.s_d24_upload_x1);
    v.tail_u32(g.s_d24_present_hold);
    v.tail_u32(g.s_d24_prev_disp_h);
}

struct Writer {
    SnapshotCursor c;
    int ok = 1;
    void u32(const char*, int32_t x) { ok &= pst_w_u32(&c, static_cast<uint32_t>(x)); }
    void u32(const char*, uint32_t x) { ok &= pst_w_u32(&c, x); }
    void u16(const char*, uint16_t x) { ok &= pst_w_u16(&c, x); }
    void words(const char* name, const uint32_t* w, int n)
    {
        for (int i = 0; i < n; ++i) {
            u32(name, w[i]);
        }
    }
    void tail_u32(uint32_t x) { u32(nullptr, x); }
};

struct Reader {
    SnapshotReadCursor c;
    int ok = 1;
    void u32(const char*, uint32_t& x) { ok &= pst_r_u32(&c, &x); }
    void u32(const char* name, int32_t& x)
    {
        uint32_t v = 0;
        u32(name, v);
        x = static_cast<int32_t>(v);
    }
    void u16(const char*, uint16_t& x) { ok &= pst_r_u16(&c, &x); }
    void words(const char* name, uint32_t* w, int n)
    {
        for (int i = 0; i < n; ++i) {
            u32(name, w[i]);
        }
    }
    void tail_u32(uint32_t& x) { u32(nullptr, x); }
};

// Appends " name value" in hex of the field's width; stops for good once the buffer is full.
struct Dumper {
    char* buf;
    uint32_t size;
    uint32_t len = 0;
    bool full = false, failed = false;
    void append(int n, const char* piece)
    {
        if (n < 0) {
            failed = true;
            return;
        }
        if (full) {
            return;
        }
        const uint32_t room = size - 1 - len;
        const uint32_t take = static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
        std::memcpy(buf + len, piece, take);
        len += take;
        buf[len] = '\0';
        full = take < static_cast<uint32_t>(n);
    }
    void field(const char* name, unsigned long long value)
    {
        char piece[80];
        append(std::snprintf(piece, sizeof piece, " %s %llx", name, value), piece);
    }
    void u32(const char* name, int32_t x) { field(name, static_cast<uint32_t>(x)); }
    void u32(const char* name, uint32_t x) { field(name, x); }
    void u16(const char* name, uint16_t x) { field(name, x); }
    void words(const char*, const uint32_t* w, int n)
    {
        for (int i = 0; i < n; ++i) {
            char piece[40];
            append(std::snprintf(piece, sizeof piece, " gp0_cmd_buf%d %08x", i, static_cast<unsigned>(w[i])), piece);
        }
    }
    void tail_u32(uint32_t) {}
};

bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }
bool flag(int32_t v) { return v == 0 || v == 1; }

// A rectangle of an open transfer: inside VRAM, sized as a header can size it, the position inside.
bool transfer_ok(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint16_t col, uint16_t row)
{
    return x < GPU_VRAM_WIDTH && y < GPU_VRAM_HEIGHT && w >= 1 && w <= GPU_VRAM_WIDTH && h >= 1 &&
           h <= GPU_VRAM_HEIGHT && col < w && row < h;
}

// Bounds of a finished or never-started transfer's leftovers.
bool transfer_rest_ok(uint16_t x, uint16_t y, uint16_t w, uint16_t h, uint16_t col, uint16_t row)
{
    return x < GPU_VRAM_WIDTH && y < GPU_VRAM_HEIGHT && w <= GPU_VRAM_WIDTH && h <= GPU_VRAM_HEIGHT &&
           col <= GPU_VRAM_WIDTH && row <= GPU_VRAM_HEIGHT;
}

// Vertex coordinates a polyline can carry: 11-bit vertices plus an 11-bit drawing offset, with room
// to spare; beyond this a segment's length could not even be computed.
constexpr int32_t POLYLINE_COORD_LIMIT = 1 << 24;

// Values every field of a live GPU stays within.
bool consistent(const GpuState& g)
{
    const bool registers =
        within(g.texpage_x, 0, 15) && flag(g.texpage_y) && within(g.semi_transparency, 0, 3) &&
        within(g.texpage_colors, 0, 3) && flag(g.dither_enabled) && flag(g.draw_to_display) &&
        flag(g.texture_disable) && g.texture_window_value < (1u << 20) && flag(g.set_mask_bit) &&
        flag(g.check_mask_bit) && flag(g.interlace_field) && flag(g.reverse_flag) &&
        within(g.draw_area_left, 0, 1023) && within(g.draw_area_top, 0, 1023) && within(g.draw_area_right, 0, 1023) &&
        within(g.draw_area_bottom, 0, 1023) && within(g.draw_offset_x, -1024, 1023) &&
        within(g.draw_offset_y, -1024, 1023) && within(g.hres1, 0, 3) && flag(g.hres2) && flag(g.vres) &&
        flag(g.video_mode) && flag(g.display_depth) && flag(g.vertical_interlace) && flag(g.display_disabled) &&
        flag(g.irq1_flag) && within(g.dma_direction, 0, 3) && flag(g.lcf) && within(g.display_area_x, 0, 1023) &&
        within(g.display_area_y, 0, 511) && within(g.h_display_x1, 0, 0xFFF) && within(g.h_display_x2, 0, 0xFFF) &&
        within(g.v_display_y1, 0, 0x3FF) && within(g.v_display_y2, 0, 0x3FF);
    if (!registers) {
        return false;
    }
    // The command assembler indexes its 16-word buffer by the collected count.
    if (g.gp0_state > GP0_POLYLINE_SHADED || g.gp0_words_needed > GP0_CMD_WORDS ||
        g.gp0_words_collected > g.gp0_words_needed) {
        return false;
    }
    if (g.gp0_state == GP0_COLLECTING && (g.gp0_words_collected == 0 || g.gp0_words_collected >= g.gp0_words_needed)) {
        return false;
    }
    const bool polyline = g.polyline_semi_trans <= 1 && g.polyline_has_prev <= 2 &&
                          within(g.polyline_prev_x, -POLYLINE_COORD_LIMIT, POLYLINE_COORD_LIMIT) &&
                          within(g.polyline_prev_y, -POLYLINE_COORD_LIMIT, POLYLINE_COORD_LIMIT);
    if (!polyline) {
        return false;
    }
    // An open upload continues pixel by pixel and is copied to the backend whole at its end.
    if (g.gp0_state == GP0_CPU_TO_VRAM) {
        const uint32_t words = (uint32_t{g.vram_write_w} * g.vram_write_h + 1) / 2;
        if (!transfer_ok(g.vram_write_x, g.vram_write_y, g.vram_write_w, g.vram_write_h, g.vram_write_col,
                         g.vram_write_row) ||
            g.vram_write_remaining == 0 || g.vram_write_remaining > words) {
            return false;
        }
    } else if (!transfer_rest_ok(g.vram_write_x, g.vram_write_y, g.vram_write_w, g.vram_write_h, g.vram_write_col,
                                 g.vram_write_row) ||
               g.vram_write_remaining > (uint32_t{GPU_VRAM_WIDTH} * GPU_VRAM_HEIGHT + 1) / 2) {
        return false;
    }
    if (g.vram_read_active > 1) {
        return false;
    }
    if (g.vram_read_active ? !transfer_ok(g.vram_read_x, g.vram_read_y, g.vram_read_w, g.vram_read_h,
                                          g.vram_read_col, g.vram_read_row)
                           : !transfer_rest_ok(g.vram_read_x, g.vram_read_y, g.vram_read_w, g.vram_read_h,
                                               g.vram_read_col, g.vram_read_row)) {
        return false;
    }
    return g.s_d24_upload_x1 <= GPU_VRAM_WIDTH && g.s_d24_present_hold <= 3 && g.s_d24_prev_disp_h <= 0x3FF;
}

uint32_t block_bytes()
{
    Writer w{{nullptr, nullptr, 0}};
    walk(g_gpu, w);
    return static_cast<uint32_t>(w.c.total);
}

int write_block(uint8_t* buf)
{
    const uint32_t size = block_bytes();
    Writer w{{buf, buf != nullptr ? buf + size : nullptr, 0}};
    walk(g_gpu, w);
    return w.ok;
}

// The restored copy is assembled here and becomes the GPU's state only when whole and consistent.
GpuState s_restored;

}  // namespace

uint32_t gpu_snapshot_bytes() { return block_bytes(); }

int gpu_snapshot_write(uint8_t* buf) { return write_block(buf); }

int gpu_snapshot_read(const uint8_t* buf, uint32_t size)
{
    if (buf == nullptr || size != block_bytes()) {
        return 0;
    }
    GpuState& r = s_restored;
    r = g_gpu;  // fields outside the block (statistics, the poll count) stay as they are
    Reader in{{buf, buf + size}};
    walk(r, in);
    if (!in.ok || !consistent(r)) {
        return 0;
    }
    g_gpu = r;
    // The backend draws with its own copies of these; a restored state must draw as it was saved.
    gr_set_draw_area(r.draw_area_left, r.draw_area_top, r.draw_area_right, r.draw_area_bottom);
    ws_nw_sync_target();
    gr_set_draw_offset(r.draw_offset_x, r.draw_offset_y);
    gr_set_mask_bits(r.set_mask_bit, r.check_mask_bit);
    gr_set_texture_window(r.texture_window_value);
    // A polyline's segments blend by the state its command word set, which no later word repeats.
    if (r.gp0_state == GP0_POLYLINE_MONO || r.gp0_state == GP0_POLYLINE_SHADED) {
        gr_set_semi_transparency(static_cast<int>(r.polyline_semi_trans), r.semi_transparency);
    }
    return 1;
}

uint32_t gpu_cosim_snapshot_bytes() { return block_bytes(); }

int gpu_cosim_snapshot_write(uint8_t* buf) { return write_block(buf); }

void gpu_cosim_dump(char* buf, uint32_t size)
{
    if (buf == nullptr || size == 0) {
        return;
    }
    buf[0] = '\0';
    Dumper d{buf, size};
    walk(g_gpu, d);
    d.append(1, "\n");
    if (d.failed) {
        buf[0] = '\0';
    }
}
