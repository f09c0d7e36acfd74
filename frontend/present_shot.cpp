/*
 * Hands a screenshot request from whoever asks to the code that presents frames, and writes the
 * picture as a PNG. The request is a path in a single slot guarded by a mutex; the presenting side
 * takes it, reads the pixels back and reports through present_shot_done. To wait for a result,
 * read present_shot_seq before requesting, poll until it changes, then read present_shot_ok.
 */
#include "frontend/present_shot.h"

#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "frontend/launch.h"
#include "frontend/png_image.h"
#include "frontend/video_bring_up.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"

namespace {

std::mutex s_present_shot_mtx;
// There is one slot: a second request made before the first is taken replaces its path, and a
// single completion then answers both.
int s_present_shot_pending = 0;
char s_present_shot_path[PRESENT_SHOT_PATH_MAX];
// The result is stored before the sequence advances (release), so a requester that sees the new
// sequence (acquire) also sees its result.
std::atomic<uint32_t> s_present_shot_ok{0};
std::atomic<uint32_t> s_present_shot_seq{0};

// The picture's area in the renderer's output pixels; false when nothing of it is inside.
bool picture_output_rect(SDL_Renderer* renderer, const SDL_Rect& picture, int ow, int oh, SDL_Rect* out)
{
    float sx = 1.0f, sy = 1.0f;
    SDL_RenderGetScale(renderer, &sx, &sy);
    // Written as a negated comparison so that a NaN scale is rejected too.
    if (!(sx > 0.0f) || !(sy > 0.0f)) {
        return false;
    }
    // The logical area's origin: window coordinates, brought to output pixels where the two differ
    // (a high-density display).
    int wx = 0, wy = 0;
    SDL_RenderLogicalToWindow(renderer, 0.0f, 0.0f, &wx, &wy);
    double dx = 1.0, dy = 1.0;
    if (SDL_Window* window = SDL_RenderGetWindow(renderer)) {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(window, &ww, &wh);
        if (ww > 0 && wh > 0) {
            dx = double(ow) / ww;
            dy = double(oh) / wh;
        }
    }
    // A pixel belongs to the picture when its centre lies inside the scaled rectangle.
    const double x0 = wx * dx + double(picture.x) * sx;
    const double y0 = wy * dy + double(picture.y) * sy;
    const double x1 = x0 + double(picture.w) * sx;
    const double y1 = y0 + double(picture.h) * sy;
    // Rounding the edges applies the centre rule: an edge at 10.4 gives 10, since pixel 10 has its
    // centre at 10.5, while an edge at 10.6 gives 11. Clamping keeps the read-back inside the
    // output.
    const int left = std::clamp(int(std::lround(x0)), 0, ow);
    const int top = std::clamp(int(std::lround(y0)), 0, oh);
    const int right = std::clamp(int(std::lround(x1)), 0, ow);
    const int bottom = std::clamp(int(std::lround(y1)), 0, oh);
    *out = SDL_Rect{left, top, right - left, bottom - top};
    return out->w > 0 && out->h > 0;
}

}  // namespace

int present_shot_request(const char* path)
{
    if (!path || path[0] == '\0' || g_headless || g_vk_active) {
        return 0;
    }
    const size_t len = strnlen(path, PRESENT_SHOT_PATH_MAX);
    // The path and its terminator must both fit, so a length equal to the maximum is refused
    // rather than cut short.
    if (len >= size_t(PRESENT_SHOT_PATH_MAX)) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    std::memcpy(s_present_shot_path, path, len + 1);
    s_present_shot_pending = 1;
    return 1;
}

int present_shot_take(char* buf, int size)
{
    if (!buf || size <= 0) {
        return 0;
    }
    bool fits;
    {
        std::lock_guard<std::mutex> lock(s_present_shot_mtx);
        if (!s_present_shot_pending) {
            return 0;
        }
        // The request is used up even when the caller's buffer turns out too small.
        s_present_shot_pending = 0;
        const size_t len = std::strlen(s_present_shot_path);
        fits = len < size_t(size);
        if (fits) {
            std::memcpy(buf, s_present_shot_path, len + 1);
        }
    }
    if (!fits) {
        buf[0] = '\0';
        // The caller sees 0, as if nothing were pending, so the failure is reported here;
        // otherwise a requester would wait for a sequence change that never comes.
        present_shot_done(0);
        return 0;
    }
    return 1;
}

void present_shot_done(int ok)
{
    s_present_shot_ok.store(ok != 0 ? 1 : 0, std::memory_order_relaxed);
    s_present_shot_seq.fetch_add(1, std::memory_order_release);
}

uint32_t present_shot_seq() { return s_present_shot_seq.load(std::memory_order_acquire); }

uint32_t present_shot_ok() { return s_present_shot_ok.load(std::memory_order_relaxed); }

int present_shot_write_png(const char* path, const uint8_t* rgb, int width, int height)
{
    if (!path || path[0] == '\0') {
        return 0;
    }
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused like a directory or device. A
    // path that does not exist yet passes.
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        psx_log_err("screenshot: %s is not a regular file; not written", path);
        return 0;
    }
    // Encoding finishes in memory before the file is opened, so a picture that cannot be encoded
    // leaves an existing file as it was.
    std::vector<uint8_t> png;
    if (!png_encode_rgb(rgb, width, height, &png)) {
        psx_log_err("screenshot: cannot encode a %d x %d picture", width, height);
        return 0;
    }
    // A link that appears at the path after the check is replaced, never written through.
    AtomicFileWriter writer;
    if (!writer.open(path, AtomicFileWriter::Symlink::Replace) || !writer.write(png.data(), png.size()) ||
        !writer.commit()) {
        psx_log_err("screenshot: cannot write %s: %s", path, std::strerror(writer.error()));
        return 0;
    }
    return 1;
}

void present_shot_capture_sdl(SDL_Renderer* renderer, const SDL_Rect& picture)
{
    char path[PRESENT_SHOT_PATH_MAX];
    if (!present_shot_take(path, sizeof path)) {
        return;
    }
    // Stays 0 unless the PNG was written. Every way out below reaches present_shot_done, so a
    // taken request is answered exactly once.
    int ok = 0;
    int ow = 0, oh = 0;
    SDL_Rect area{};
    if (renderer && SDL_GetRendererOutputSize(renderer, &ow, &oh) == 0 && ow > 0 && oh > 0 &&
        picture_output_rect(renderer, picture, ow, oh, &area)) {
        // Three bytes per pixel with no row padding, matching the pitch of area.w * 3 passed to
        // the read-back.
        uint8_t* rgb = static_cast<uint8_t*>(std::malloc(size_t(area.w) * size_t(area.h) * 3));
        if (rgb) {
            if (SDL_RenderReadPixels(renderer, &area, SDL_PIXELFORMAT_RGB24, rgb, area.w * 3) == 0) {
                ok = present_shot_write_png(path, rgb, area.w, area.h);
            } else {
                psx_log_err("screenshot: SDL_RenderReadPixels failed: %s", SDL_GetError());
            }
            std::free(rgb);
        }
    }
    present_shot_done(ok);
}

// Returns the sequence to 0, so a value read before the reset must not be compared with one read
// after it.
void present_shot_reset_for_tests()
{
    std::lock_guard<std::mutex> lock(s_present_shot_mtx);
    s_present_shot_pending = 0;
    s_present_shot_path[0] = '\0';
    s_present_shot_ok.store(0);
    s_present_shot_seq.store(0);
}
