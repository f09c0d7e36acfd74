// The OpenGL renderer's entry points that the GPU's backend selection uses.
#pragma once

struct RenderBackend;

// The OpenGL table, none while the program has no OpenGL renderer.
const RenderBackend* gl_backend_get();

// Backdrop stretch on wide surfaces, read by both renderers: on/off (initially 1) and the factor
// in percent (0 = the wide width over the 4:3 width). Only diagnostics change them.
extern int g_ws_bd_stretch_on;
extern int g_ws_bd_stretch_pct;
