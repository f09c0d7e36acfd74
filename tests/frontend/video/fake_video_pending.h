// What the video tests script of the OpenGL presenter (see the .cpp).
#pragma once

namespace fake_video {

extern int gl_context_ok;     // what gl_renderer_init_context answers (0: no context)
extern int blank_presents;    // gl_renderer_present_blank calls
extern int cpu_presents;      // gl_renderer_present calls
extern int last_w, last_h, last_fit;  // the last CPU picture handed over

void reset();

}  // namespace fake_video
