// Everything the translated guest program calls, from the runtime's own headers.
#pragma once

#include <cstdint>

#include "runtime/core/exceptions.h"
#include "runtime/core/psx_icache.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"

// The interpreter's block-slice hook, asked before every block. The interpreter is not part of the
// program yet; this test supplies a stand-in that never slices (slice_stand_in.cpp).
extern int32_t g_psx_precise_slice;
int psx_slice_block_impl(CPUState* ctx, uint32_t pc, uint32_t count, int force);
