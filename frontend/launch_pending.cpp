/*
 * Two launch steps forward to same-named global functions, where the leading :: prevents
 * self-recursion; the renderer step does nothing.
 */
#include "frontend/launch_pending.h"

#include "debug/debug_server.h"
#include "interp/psx_selfcheck.h"

namespace launch_pending {

void debug_server_shutdown() { ::debug_server_shutdown(); }
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc)
{
    ::psx_selfcheck_init(ctx, bios_checksum, entry_pc);
}

void renderers_shutdown() {}

}  // namespace launch_pending
