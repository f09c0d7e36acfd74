/*
 * Passes drawing, state and display calls on to the function table that g_b points to.
 * gr_set_backend picks the table and records its kind in g_effective. It neither initialises the
 * new table nor copies settings from the old one, so gr_init and the setters reach only the table
 * selected when they are called. The entries for precise vertices, perspective weights and wide
 * surfaces may be null and are tested at each call; the others are called directly, so a table has
 * to provide them.
 */
#include "gpu/gpu_render.h"

#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_vk_renderer.h"
#include "runtime/core/psx_log.h"

// Starts at the software table, so the pointer is valid even before gr_set_backend runs.
const RenderBackend* g_b = &SW_BACKEND;
// Has to name the kind of the table in g_b; change the two together.
int g_effective = GR_SOFTWARE;

namespace {

// Keeps the low 16 bits, the width the tables take for colours, CLUT positions and pages.
inline uint16_t u16(uint32_t v) { return static_cast<uint16_t>(v); }

// A hardware table when its getter gives one; otherwise the line saying why software is used.
bool select_hardware(const RenderBackend* table, int kind, const char* kind_name)
{
    // Neither global is touched on this path; the caller goes on to select software.
    if (table == nullptr) {
        psx_log("renderer = %s requested but unavailable — falling back to software", kind_name);
        return false;
    }
    g_b = table;
    g_effective = kind;
    // The name may be null, which %s must not be given.
    psx_log("renderer = %s (%s)", kind_name, table->name ? table->name : "");
    return true;
}

}  // namespace

// The && asks a getter for its table only when that kind was requested. A refused request,
// GR_SOFTWARE and an unknown kind all end at the software table.
void gr_set_backend(int kind)
{
    if (kind == GR_OPENGL && select_hardware(gl_backend_get(), GR_OPENGL, "opengl")) {
        return;
    }
    if (kind == GR_VULKAN && select_hardware(vk_backend_get(), GR_VULKAN, "vulkan")) {
        return;
    }
    // Written even on a fallback, because an earlier call may have left a hardware table in place.
    g_b = &SW_BACKEND;
    g_effective = GR_SOFTWARE;
}

// Gives the kind in use, which is GR_SOFTWARE after a hardware request that failed.
int gr_backend() { return g_effective; }

// This one entry decides for the whole wide group, although each wide call still tests its own.
int gr_wide_supported() { return g_b->render_wide_display != nullptr ? 1 : 0; }

void gr_init(uint16_t* vram) { g_b->init(vram); }
void gr_set_scale(int scale) { g_b->set_scale(scale); }
int gr_scale() { return g_b->scale(); }
void gr_set_texture_filter(int on) { g_b->set_texture_filter(on); }
int gr_texture_filter() { return g_b->texture_filter(); }
void gr_set_semi_transparency(int enabled, int mode) { g_b->set_semi_transparency(enabled, mode); }
void gr_set_mask_bits(int set, int check) { g_b->set_mask_bits(set, check); }
void gr_set_texture_window(uint32_t window) { g_b->set_texture_window(window); }
void gr_set_color_modulation(int r, int g, int b, int raw) { g_b->set_color_modulation(r, g, b, raw); }

// Has to come before the draw it belongs to. The polygon code sends valid = 0 when it has no
// precise position, so values from an earlier triangle do not carry over. A table without the
// entry yields 0 and the triangle is drawn from its integer coordinates.
int gr_set_precise_triangle(int valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    const auto op = g_b->set_precise_triangle;
    return op != nullptr ? op(valid, x0, y0, x1, y1, x2, y2) : 0;
}

// The polygon code clears this with valid = 0 ahead of each triangle and sets weights only once
// all three depths are known.
int gr_set_perspective_triangle(int valid, float q0, float q1, float q2)
{
    const auto op = g_b->set_perspective_triangle;
    return op != nullptr ? op(valid, q0, q1, q2) : 0;
}

void gr_fill_rect(int x, int y, int w, int h, uint32_t colour15) { g_b->fill_rect(x, y, w, h, u16(colour15)); }

void gr_copy_rect(int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    g_b->copy_rect(src_x, src_y, dst_x, dst_y, w, h);
}

void gr_draw_flat_triangle(int x0, int y0, int x1, int y1, int x2, int y2, uint32_t colour15)
{
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, u16(colour15));
}

// Corner colours are 15-bit pixels here, unlike the 24-bit ones of
// gr_draw_shaded_textured_triangle.
void gr_draw_gouraud_triangle(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1, int x2, int y2,
                              uint32_t c2)
{
    g_b->draw_gouraud_triangle(x0, y0, u16(c0), x1, y1, u16(c1), x2, y2, u16(c2));
}

void gr_draw_textured_triangle(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2,
                               int u2, int v2, uint32_t clut_x, uint32_t clut_y, uint32_t texpage)
{
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, u16(clut_x), u16(clut_y),
                                u16(texpage));
}

// The three rgb values pass through whole, since narrowing would cut 0x808080 down to 0x8080. Only
// CLUT and page are reduced.
void gr_draw_shaded_textured_triangle(int x0, int y0, int u0, int v0, uint32_t rgb0, int x1, int y1, int u1,
                                      int v1, uint32_t rgb1, int x2, int y2, int u2, int v2, uint32_t rgb2,
                                      uint32_t clut_x, uint32_t clut_y, uint32_t texpage, int raw)
{
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, rgb0, x1, y1, u1, v1, rgb1, x2, y2, u2, v2, rgb2,
                                       u16(clut_x), u16(clut_y), u16(texpage), raw);
}

void gr_draw_flat_rect(int x, int y, int w, int h, uint32_t colour15)
{
    g_b->draw_flat_rect(x, y, w, h, u16(colour15));
}

// For texels that map one to one: draw_uv_rect comes here only when the texture span equals the
// size on screen.
void gr_draw_textured_rect(int x, int y, int w, int h, int u, int v, uint32_t clut_x, uint32_t clut_y,
                           uint32_t texpage)
{
    g_b->draw_textured_rect(x, y, w, h, u, v, u16(clut_x), u16(clut_y), u16(texpage));
}

// Takes both texture corners, and u0 may exceed u1: draw_uv_rect passes mirrored quads that way,
// so a table must accept a descending span.
void gr_draw_textured_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint32_t clut_x,
                                  uint32_t clut_y, uint32_t texpage)
{
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, u16(clut_x), u16(clut_y), u16(texpage));
}

void gr_draw_line(int x0, int y0, int x1, int y1, uint32_t colour15)
{
    g_b->draw_line(x0, y0, x1, y1, u16(colour15));
}

void gr_draw_shaded_line(int x0, int y0, uint32_t c0, int x1, int y1, uint32_t c1)
{
    g_b->draw_shaded_line(x0, y0, u16(c0), x1, y1, u16(c1));
}

// The pitch is in bytes although dst points to 32-bit pixels: a tightly packed row of 320 needs
// 1280.
int gr_render_display(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    return g_b->render_display(dst, pitch_bytes, x, y, w, h);
}

int gr_render_display_hires(uint32_t* dst, int pitch_bytes, int x, int y, int w, int h)
{
    return g_b->render_display_hires(dst, pitch_bytes, x, y, w, h);
}

void gr_vram_write(int x, int y, uint32_t value) { g_b->vram_write(x, y, u16(value)); }
uint16_t gr_vram_read(int x, int y) { return g_b->vram_read(x, y); }

void gr_vram_transfer_in(int x, int y, int w, int h, const uint16_t* src)
{
    g_b->vram_transfer_in(x, y, w, h, src);
}

void gr_vram_transfer_out(int x, int y, int w, int h, uint16_t* dst) { g_b->vram_transfer_out(x, y, w, h, dst); }
void gr_set_draw_area(int x1, int y1, int x2, int y2) { g_b->set_draw_area(x1, y1, x2, y2); }
void gr_get_draw_area(int* x1, int* y1, int* x2, int* y2) { g_b->get_draw_area(x1, y1, x2, y2); }
void gr_set_draw_offset(int x, int y) { g_b->set_draw_offset(x, y); }

// Does nothing on a table without wide surfaces, so callers need not ask gr_wide_supported first.
void gr_wide_configure(int width, int margin)
{
    if (const auto op = g_b->wide_configure) {
        op(width, margin);
    }
}

// Null when the table has no such entry.
void* gr_wide_set_target(int base)
{
    const auto op = g_b->wide_set_target;
    return op != nullptr ? op(base) : nullptr;
}

void gr_wide_disable_target()
{
    if (const auto op = g_b->wide_disable_target) {
        op();
    }
}

// A result of 0 also covers a table that cannot clear wide surfaces.
int gr_wide_clear(int base, int y, int h, uint32_t colour15)
{
    const auto op = g_b->wide_clear;
    return op != nullptr ? op(base, y, h, u16(colour15)) : 0;
}

void gr_wide_clear_margins(int base, int y, int h, uint32_t colour15, int sides)
{
    if (const auto op = g_b->wide_clear_margins) {
        op(base, y, h, u16(colour15), sides);
    }
}

// Returns 0 and leaves dst untouched when the table lacks the entry.
int gr_render_wide_display(uint32_t* dst, int pitch_bytes, int base, int y, int rows)
{
    const auto op = g_b->render_wide_display;
    return op != nullptr ? op(dst, pitch_bytes, base, y, rows) : 0;
}

// Without the entry neither dst nor the two sizes are written, so check for 0 before reading them.
int gr_wide_dump_full(uint32_t* dst, int capacity, int* out_w, int* out_h, int base)
{
    const auto op = g_b->wide_dump_full;
    return op != nullptr ? op(dst, capacity, out_w, out_h, base) : 0;
}
