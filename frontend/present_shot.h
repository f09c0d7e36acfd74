// Screenshots. Any thread may ask for one (the debug server's command thread, a hotkey); the main
// thread takes the request at its next presented picture, because only it may touch the renderer,
// writes the PNG and reports the result.
//
// A requester remembers present_shot_seq() before asking, waits until the sequence has moved past
// that value, then reads present_shot_ok(). A presenter, once per present:
//     char path[PRESENT_SHOT_PATH_MAX];
//     if (present_shot_take(path, sizeof path)) {
//         ... read the shown picture as RGB ...
//         present_shot_done(present_shot_write_png(path, rgb, w, h));
//     }
#pragma once

#include <cstdint>

struct SDL_Renderer;
struct SDL_Rect;

// Room for a requested path, its terminating NUL included.
inline constexpr int PRESENT_SHOT_PATH_MAX = 512;

// Asks for a screenshot into `path`: 1 when accepted. 0 for a null or empty path, a path of
// PRESENT_SHOT_PATH_MAX characters or more (a shortened path would name another file), when running
// headless or when the Vulkan presenter is active. A second request before the first is taken
// replaces it.
int present_shot_request(const char* path);

// Takes the waiting request: 1 with its path in `buf`. 0 when none is waiting, for a null buffer or
// a size of 0 or less. A path that does not fit in `size` is not shortened: the request is taken and
// reported failed (present_shot_done(0)), and 0 is returned.
int present_shot_take(char* buf, int size);

// Ends a taken request: stores the result, then advances the sequence (also when it failed).
void present_shot_done(int ok);
uint32_t present_shot_seq();  // completed screenshots
uint32_t present_shot_ok();   // 1 when the last one was written

// Writes an RGB picture (rows packed) as a PNG at a requested path: 1 when written. The path is
// only ever a regular file: an existing symbolic link, device, FIFO or directory there is refused,
// and the file is written beside it and renamed into place, so nothing is written through a link
// or into a device and a failed write leaves any earlier file whole.
int present_shot_write_png(const char* path, const uint8_t* rgb, int width, int height);

// The software present's capture, after the picture and the overlays are drawn and before they are
// shown: when a request is waiting, writes the area `picture` (in the renderer's logical
// coordinates) as it appears in the window, at the window's pixel size.
void present_shot_capture_sdl(SDL_Renderer* renderer, const SDL_Rect& picture);

// Tests: no request waiting, sequence and result 0.
void present_shot_reset_for_tests();
