// Until the plugin registry and its built-in plugins are part of the runtime, nothing is
// registered: a package that names a plugin or a built-in resolver cannot be resolved.
#include "mods/mod_registry.h"

namespace KestravinV4 {

bool mod_plugin_registered(const std::string&) { return false; }

const ModBuiltinResolver* mod_find_builtin_resolver(const std::string&) { return nullptr; }

}  // namespace KestravinV4
