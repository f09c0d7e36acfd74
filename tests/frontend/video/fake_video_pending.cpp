// The OpenGL presenter as far as the present paths reach it: whether a context comes up, and what
// is handed to it, counted.
#include "tests/frontend/video/fake_video_pending.h"

#include <cstdint>

#include "frontend/video_pending.h"

namespace fake_video {

int gl_context_ok = 0;
int blank_presents = 0;
int cpu_presents = 0;
int last_w = 0, last_h = 0, last_fit = -1;

void reset()
{
    gl_context_ok = 0;
    blank_presents = 0;
    cpu_presents = 0;
    last_w = last_h = 0;
    last_fit = -1;
}

}  // namespace fake_video

namespace video_pending {

int gl_renderer_init_context(SDL_Window*) { return fake_video::gl_context_ok; }
void gl_renderer_present_blank() { ++fake_video::blank_presents; }
void gl_renderer_present(const uint32_t*, int w, int h, int, int fit43, int)
{
    ++fake_video::cpu_presents;
    fake_video::last_w = w;
    fake_video::last_h = h;
    fake_video::last_fit = fit43;
}

}  // namespace video_pending
