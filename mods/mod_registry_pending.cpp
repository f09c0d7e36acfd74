// Until the plugin registry and its built-in plugins are part of the runtime, nothing is
// registered: a package that names a plugin or a built-in resolver cannot be resolved, and the
// interpreter's function-entry hook and the per-vblank plugin hook have nothing to run.
#include "gpu/gpu_neighbours.h"
#include "interp/interp_neighbours.h"
#include "mods/mod_registry.h"

namespace KestravinV4 {

bool mod_plugin_registered(const std::string&) { return false; }

const ModBuiltinResolver* mod_find_builtin_resolver(const std::string&) { return nullptr; }

}  // namespace KestravinV4

void psx_mod_function_entry(CPUState*, uint32_t) {}
void mod_runtime_on_vblank() {}
