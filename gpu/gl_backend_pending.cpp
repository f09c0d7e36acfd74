// The program has no OpenGL renderer yet: an OpenGL request ends on the software table. The
// renderer's own gl_backend_get replaces this file.
#include "gpu/gpu_gl_renderer.h"

const RenderBackend* gl_backend_get() { return nullptr; }
