// Text drawn from pictures: when an upload covers a patch's rectangle and VRAM there holds the
// untranslated picture, the translated one is written over it, through the active renderer's
// VRAM so that every renderer samples it.
#include "gpu/gpu_render.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

namespace xlate {

namespace {

bool vram_holds(const VramPatch& p)
{
    for (int i = 0; i < p.h; ++i) {
        for (int j = 0; j < p.w; ++j) {
            if (gr_vram_read(p.x + j, p.y + i) != p.src[size_t(i) * size_t(p.w) + size_t(j)]) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int vram_patches_apply_locked(int x, int y, int w, int h, bool force)
{
    int written = 0;
    for (VramPatch& p : g_vram_patches) {
        // 64-bit sums: the rectangle is the game's, unchecked.
        const bool inside = p.x >= x && p.y >= y && int64_t(p.x) + p.w <= int64_t(x) + w &&
                            int64_t(p.y) + p.h <= int64_t(y) + h;
        if ((!force && !inside) || !vram_holds(p)) {
            continue;
        }
        for (int i = 0; i < p.h; ++i) {
            for (int j = 0; j < p.w; ++j) {
                gr_vram_write(p.x + j, p.y + i, p.dst[size_t(i) * size_t(p.w) + size_t(j)]);
            }
        }
        ++p.applied;
        ++written;
    }
    return written;
}

}  // namespace xlate

void text_xlate_vram_upload(int x, int y, int w, int h)
{
    using namespace xlate;
    if (g_vram_patch_n <= 0 || !g_apply_armed) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mtx);
    vram_patches_apply_locked(x, y, w, h, false);
}
