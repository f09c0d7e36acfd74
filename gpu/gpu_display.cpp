// Displayed pixels for the CPU side (software present, thumbnails, screenshots): 15-bit pixels
// through the screen colour model, 24-bit pixels as packed bytes, and the 24-bit upload edge and
// present hold that keep a movie from showing half-uploaded or resized frames.
#include "gpu/color_lut.h"
#include "gpu/gpu.h"
#include "gpu/gpu_internal.h"
#include "runtime/core/psx_env.h"

using namespace gpu_impl;

namespace {

constexpr uint32_t OPAQUE_BLACK = 0xFF000000u;
constexpr int ROW_BYTES = GPU_VRAM_WIDTH * 2;

// The kind last set through gpu_set_screen_kind; a kind named by PSX_SCREEN takes precedence over
// it at each rebuild.
int s_screen_kind_cfg = SCREEN_RAW;
// A null table is also a finished result, so this flag, not the pointer, tells whether a rebuild
// is due.
int s_screen_lut_init = 0;  // 0: rebuild before the next conversion
ColorLut* s_screen_lut = nullptr;

// Leaves the table null for SCREEN_RAW, for a failed creation and for a table that would change
// nothing; depth15_pixel then expands the colours by plain shifts. The flag is set first, so a
// failed creation is not retried for each pixel.
void rebuild_screen_lut()
{
    s_screen_lut_init = 1;
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int kind = s_screen_kind_cfg;
    int named = 0;
    if (screen_kind_from_name(psx_env_get("PSX_SCREEN"), &named)) {
        kind = named;
    }
    if (kind == SCREEN_RAW) {
        return;
    }
    const ColorLutConfig config = {kind, -1.0, 0};
    ColorLut* table = color_lut_create(&config);
    if (table != nullptr && color_lut_is_passthrough(table)) {
        color_lut_destroy(table);
        table = nullptr;
    }
    s_screen_lut = table;
}

// Byte k of a VRAM row read as packed bytes (each halfword little-endian).
inline uint8_t row_byte(const uint16_t* row, int k) { return static_cast<uint8_t>(row[k >> 1] >> (8 * (k & 1))); }

// Rows wrap at the bottom of VRAM: with 512 rows, display_y 500 and y 20 give row 8.
const uint16_t* vram_row(int display_y, int y)
{
    return vram + ((display_y + y) & (GPU_VRAM_HEIGHT - 1)) * GPU_VRAM_WIDTH;
}

// The three bytes of 24-bit pixel x, or false past the row's end.
bool depth24_pixel(const GpuDisplayInfo* info, int x, int y, uint8_t rgb[3])
{
    // display_x counts halfwords and x counts three-byte pixels. With a 2048-byte row and
    // display_x 0, pixel 681 ends at byte 2045 and fits, while pixel 682 would end at byte 2048
    // and is refused.
    const int p = 2 * (info->display_x & (GPU_VRAM_WIDTH - 1)) + 3 * x;
    if (x < 0 || p + 2 > ROW_BYTES - 1) {
        return false;
    }
    const uint16_t* row = vram_row(info->display_y, y);
    rgb[0] = row_byte(row, p);
    rgb[1] = row_byte(row, p + 1);
    rgb[2] = row_byte(row, p + 2);
    return true;
}

// Unlike 24-bit pixels, these wrap around the right edge of VRAM, so there is no failure case.
void depth15_pixel(const GpuDisplayInfo* info, int x, int y, uint8_t rgb[3])
{
    const uint16_t c = vram_row(info->display_y, y)[(info->display_x + x) & (GPU_VRAM_WIDTH - 1)];
    if (!s_screen_lut_init) {
        rebuild_screen_lut();
    }
    if (s_screen_lut != nullptr) {
        color_lut_map555(s_screen_lut, c, &rgb[0], &rgb[1], &rgb[2]);
        return;
    }
    // The low three bits stay 0, so full intensity 31 becomes 248, not 255.
    rgb[0] = static_cast<uint8_t>((c & 31) << 3);
    rgb[1] = static_cast<uint8_t>((c >> 5 & 31) << 3);
    rgb[2] = static_cast<uint8_t>((c >> 10 & 31) << 3);
}

}  // namespace

void gpu_set_screen_kind(int kind)
{
    if (kind < SCREEN_RAW || kind > SCREEN_TRINITRON) {
        kind = SCREEN_RAW;
    }
    // Setting the same kind again keeps the table; a change only marks it stale, and the next
    // 15-bit pixel rebuilds it.
    if (kind != s_screen_kind_cfg) {
        s_screen_kind_cfg = kind;
        s_screen_lut_init = 0;
    }
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int x, int y)
{
    uint8_t rgb[3];
    if (info->depth24) {
        if (!depth24_pixel(info, x, y, rgb)) {
            return OPAQUE_BLACK;
        }
    } else {
        depth15_pixel(info, x, y, rgb);
    }
    return OPAQUE_BLACK | uint32_t{rgb[0]} << 16 | uint32_t{rgb[1]} << 8 | rgb[2];
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int x, int y, uint8_t* out_r, uint8_t* out_g, uint8_t* out_b)
{
    uint8_t rgb[3] = {0, 0, 0};
    if (info->depth24) {
        if (!depth24_pixel(info, x, y, rgb)) {
            rgb[0] = rgb[1] = rgb[2] = 0;
        }
    } else {
        depth15_pixel(info, x, y, rgb);
    }
    *out_r = rgb[0];
    *out_g = rgb[1];
    *out_b = rgb[2];
}

int gpu_display_is_depth24() { return g_gpu.display_depth & 1; }

void gpu_depth24_present_row(const GpuDisplayInfo* info, int line, uint32_t* dst, int width)
{
    const uint16_t* row = vram_row(info->display_y, line);
    // The last column needs its own case below: 2048 - 3 - 2046 is -1, which integer division
    // rounds to 0, and the + 1 would then admit a pixel with only two bytes left.
    const int x0 = info->display_x & (GPU_VRAM_WIDTH - 1);
    // Only pixels whose three bytes all lie within the row.
    int n = x0 == GPU_VRAM_WIDTH - 1 ? 0 : (ROW_BYTES - 3 - 2 * x0) / 3 + 1;
    if (n > width) {
        n = width;
    }
    int i = 0;
    for (int p = 2 * x0; i < n; ++i, p += 3) {
        dst[i] = OPAQUE_BLACK | uint32_t{row_byte(row, p)} << 16 | uint32_t{row_byte(row, p + 1)} << 8 |
                 row_byte(row, p + 2);
    }
    for (; i < width; ++i) {
        dst[i] = OPAQUE_BLACK;
    }
}

// How many of width pixels lie wholly left of the upload edge. From display_x 0 with the edge at
// halfword 480, 960 bytes hold 320 pixels. In 15-bit mode width comes back unchanged.
int gpu_depth24_rgb_limit(int display_x, int width)
{
    if (!(g_gpu.display_depth & 1) || width == 0) {
        return width;
    }
    const int x0 = display_x & (GPU_VRAM_WIDTH - 1);
    const int edge = static_cast<int>(g_gpu.s_d24_upload_x1);
    if (x0 >= edge) {
        return 0;
    }
    const int bytes = 2 * (edge - x0);
    if (bytes <= 2) {
        return 0;
    }
    return bytes / 3 < width ? bytes / 3 : width;
}

// Each call that returns 1 uses up one held present: a hold of 2 yields 1, 1, then 0.
int gpu_depth24_present_hold_tick()
{
    if (static_cast<int32_t>(g_gpu.s_d24_present_hold) > 0) {
        --g_gpu.s_d24_present_hold;
        return 1;
    }
    return 0;
}

// With the edge at 0, gpu_depth24_rgb_limit returns 0 for any nonzero width in 24-bit mode until
// the edge is raised again.
void gpu_depth24_upload_span_reset() { g_gpu.s_d24_upload_x1 = 0; }

void gpu_depth24_on_savestate_loaded() { g_gpu.s_d24_present_hold = 0; }
