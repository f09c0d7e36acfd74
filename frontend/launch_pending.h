// Start-up and shutdown steps that reach subsystems which are not part of the program yet.
//
// Each function stands for one call (or one group of calls) of the launch sequence into another
// subsystem, under the name that subsystem gives it, so the sequence keeps its order while the
// subsystems arrive. When a subsystem lands, its calls here become calls of the real functions
// (or the launch code calls them directly). Until then each does what an absent subsystem amounts
// to: nothing, "none", or "no failure".
#pragma once

#include <cstdint>
#include <string>

struct CPUState;

namespace launch_pending {

// --- Debug server and diagnostics. ---
void debug_server_shutdown();
// The interpreter's determinism self-check.
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc);

// --- What existing devices do not offer yet: the OpenGL presenter's shutdown. ---
void renderers_shutdown();

}  // namespace launch_pending
