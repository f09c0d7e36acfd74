#include "frontend/launch_pending.h"

#include "debug/debug_server.h"
#include "interp/psx_selfcheck.h"

namespace launch_pending {

void psx_crash_trace_install_handlers() {}
void freeze_heartbeat_start(const char*) {}
void debug_server_shutdown() { ::debug_server_shutdown(); }
void psx_selfcheck_init(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc)
{
    ::psx_selfcheck_init(ctx, bios_checksum, entry_pc);
}

bool mod_runtime_initialize(const LaunchValues&, std::string*) { return true; }
bool mod_runtime_commit(const std::string&, std::string*) { return true; }
bool mod_runtime_clear_for_netplay(std::string*) { return true; }
void mod_runtime_activate_plugins() {}
std::string mod_runtime_effective_disc_path() { return {}; }

void mod_runtime_enable_disc_patches() {}

void renderers_shutdown() {}

}  // namespace launch_pending
