// The runtime routines that generated units call, gathered from the runtime's own headers for the
// units translated by these tests.
#pragma once

#include "interp/dirty_ram_interp.h"
#include "interp/interp_neighbours.h"
#include "runtime/recompiled/psx_cps.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

void psx_arith_overflow(CPUState* ctx);
