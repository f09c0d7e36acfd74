/*
 * Draws the rewind browser and the save-state menu over the frame through SDL, and holds the host
 * volume. host_osd_draw_sdl fetches whichever ARGB images the two overlays have ready, and
 * blit_argb copies them into cached streaming textures and renders them over the area overlay_area
 * finds. The cache is tied to the renderer in s_last_renderer. The message, status and volume
 * display calls do nothing here, and the image getters report no image.
 */
#include "frontend/host_osd.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "frontend/video_pending.h"
#include "savestate/savestate_menu.h"

namespace pending = video_pending;

namespace {

int s_volume = 100;

// One streaming texture per overlay kind, remade when the image's size or the renderer changes.
struct OverlayTexture {
    SDL_Texture* tex = nullptr;
    int w = 0;
    int h = 0;
};
SDL_Renderer* s_last_renderer = nullptr;
OverlayTexture s_sdl_ssm;  // save-state menu
OverlayTexture s_sdl_rw;   // rewind browser

void drop(OverlayTexture& t)
{
    if (t.tex) {
        SDL_DestroyTexture(t.tex);
    }
    t = OverlayTexture{};
}

// A destination of no width or height takes the image's own.
void blit_argb(SDL_Renderer* renderer, OverlayTexture& t, const uint32_t* pixels, int w, int h, SDL_Rect dst)
{
    if (!pixels || w <= 0 || h <= 0) {
        return;
    }
    // A texture keeps the size it was created with, so an image of another size needs a new one.
    if (t.tex && (t.w != w || t.h != h)) {
        drop(t);
    }
    if (!t.tex) {
        t.tex = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        // The slot stays empty on failure, so the next draw tries again.
        if (!t.tex) {
            return;
        }
        SDL_SetTextureBlendMode(t.tex, SDL_BLENDMODE_BLEND);
        t.w = w;
        t.h = h;
    }
    void* dst_pixels = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(t.tex, nullptr, &dst_pixels, &pitch) != 0) {
        return;
    }
    // Row by row, because the locked texture's pitch may exceed w * 4 bytes and one block copy
    // would then skew the image.
    for (int y = 0; y < h; ++y) {
        std::memcpy(static_cast<uint8_t*>(dst_pixels) + size_t(y) * size_t(pitch), pixels + size_t(y) * size_t(w),
                    size_t(w) * 4);
    }
    SDL_UnlockTexture(t.tex);
    if (dst.w <= 0) {
        dst.w = w;
    }
    if (dst.h <= 0) {
        dst.h = h;
    }
    SDL_RenderCopy(renderer, t.tex, nullptr, &dst);
}

// The renderer's logical size, else its output size, else 640 x 480.
void overlay_area(SDL_Renderer* renderer, int* w, int* h)
{
    // SDL reports 0 x 0 when no logical size is set, which leads on to the output size.
    SDL_RenderGetLogicalSize(renderer, w, h);
    if (*w > 0 && *h > 0) {
        return;
    }
    if (SDL_GetRendererOutputSize(renderer, w, h) == 0 && *w > 0 && *h > 0) {
        return;
    }
    *w = 640;
    *h = 480;
}

}  // namespace

int host_volume_get() { return s_volume; }

int host_volume_set(int volume)
{
    s_volume = std::clamp(volume, 0, 100);
    return 0;
}

void host_volume_adjust(int delta)
{
    // In 64 bits, so a huge delta cannot wrap past the clamp.
    s_volume = int(std::clamp<long long>(static_cast<long long>(s_volume) + delta, 0, 100));
}

void host_osd_push(const char*, int) {}
void host_osd_set_status(const char*) {}
void host_osd_show_volume() {}

int host_osd_needs_present()
{
    return pending::psx_rewind_needs_present() || psx_savestate_menu_needs_present() ? 1 : 0;
}

int host_osd_image(const uint32_t** pixels, int* w, int* h)
{
    if (pixels) {
        *pixels = nullptr;
    }
    if (w) {
        *w = 0;
    }
    if (h) {
        *h = 0;
    }
    return 0;
}

int host_osd_volume_image(const uint32_t** pixels, int* w, int* h) { return host_osd_image(pixels, w, h); }

void host_osd_present_done() {}

void host_osd_draw_sdl(SDL_Renderer* renderer)
{
    if (!renderer) {
        return;
    }
    if (renderer != s_last_renderer) {
        // The old renderer's textures went with it (or belong to it): forget them without
        // destroying through the new one.
        s_sdl_ssm = OverlayTexture{};
        s_sdl_rw = OverlayTexture{};
        s_last_renderer = renderer;
    }
    int aw = 0, ah = 0;
    overlay_area(renderer, &aw, &ah);
    const uint32_t* pixels = nullptr;
    int w = 0, h = 0;
    if (pending::psx_rewind_overlay_image(&pixels, &w, &h) && pixels && w > 0 && h > 0) {
        // Heights count in 480ths of the area: 120 rows on a 720-row area become 180. Where that
        // would give fewer than 8 rows (3840 / 480), the image keeps its own height.
        const int drawn = h * ah < 3840 ? h : h * ah / 480;
        // Slide 0 puts the top edge at the area's bottom, out of view; 1 shows the full height.
        // Area 720, drawn 180 and slide 0.5 give top 630.
        const int top = ah - int(std::lround(drawn * pending::psx_rewind_slide()));
        blit_argb(renderer, s_sdl_rw, pixels, w, h, SDL_Rect{0, top, aw, drawn});
    }
    // Drawn second, so the menu covers the rewind browser where both show.
    if (psx_savestate_menu_overlay_image(&pixels, &w, &h) && pixels && w > 0 && h > 0) {
        blit_argb(renderer, s_sdl_ssm, pixels, w, h, SDL_Rect{0, 0, aw, ah});
    }
}
