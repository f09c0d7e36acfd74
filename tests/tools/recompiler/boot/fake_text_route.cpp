// The game-text route, reduced to its compiled step until the interpreter lands: a RAM address of
// the compiled program runs natively while its code is intact; anything else cannot run.
#include "interp/dirty_ram_interp.h"
#include "runtime/recompiled/psx_game_dispatch.h"

int dirty_ram_dispatch(CPUState* ctx, uint32_t pc, uint32_t)
{
    return psx_dispatch_game_compiled(ctx, pc);
}
