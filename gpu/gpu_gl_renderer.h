// The OpenGL renderer's entry points that the GPU's backend selection uses.
#pragma once

struct RenderBackend;

// The OpenGL table, none while the program has no OpenGL renderer.
const RenderBackend* gl_backend_get();
