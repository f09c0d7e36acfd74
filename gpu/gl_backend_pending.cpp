// The program has no OpenGL renderer yet: an OpenGL request ends on the software table. The
// renderer's own gl_backend_get and backdrop-stretch settings replace this file.
#include "gpu/gpu_gl_renderer.h"

int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;

const RenderBackend* gl_backend_get() { return nullptr; }
