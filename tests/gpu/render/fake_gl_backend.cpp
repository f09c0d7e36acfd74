// The OpenGL table that the selection finds: whatever the test puts here (none by default).
#include "gpu/gpu_gl_renderer.h"

const RenderBackend* g_fake_gl_table = nullptr;

const RenderBackend* gl_backend_get() { return g_fake_gl_table; }
