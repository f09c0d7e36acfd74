// The display as the renderer's 24-bit upload policy sees it, scripted by the tests.
#include <cstdint>

#include "gpu/gpu.h"

int g_fake_depth24 = 0;
int32_t g_fake_display_x = 0, g_fake_display_y = 0, g_fake_display_w = 320, g_fake_display_h = 240;
int g_fake_depth24_span_resets = 0;

int gpu_display_is_depth24() { return g_fake_depth24; }

int32_t gpu_get_display_info(GpuDisplayInfo* out)
{
    if (out != nullptr) {
        *out = {};
        out->display_x = g_fake_display_x;
        out->display_y = g_fake_display_y;
        out->width = g_fake_display_w;
        out->height = g_fake_display_h;
        out->depth24 = g_fake_depth24;
    }
    return 0;
}

void gpu_depth24_upload_span_reset() { ++g_fake_depth24_span_resets; }
