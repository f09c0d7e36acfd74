// The widescreen site hooks that interpreted instructions consult: each answers that the PC is no
// site, or passes its value through, unless the widescreen configuration enables it. Compiled
// overlays reach the value hooks through their host table. Main thread only.
#pragma once

#include <cstdint>

#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_cull.h"

// Non-zero while any widescreen site hook may change an instruction's result (widescreen on); the
// interpreter tests it once per instruction and consults nothing while it is 0.
extern uint8_t g_ws_site_hooks_armed;
