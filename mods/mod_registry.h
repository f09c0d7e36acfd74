// What plan resolution asks of the mod runtime's registries: whether a plugin id is registered
// (with an activation or a vblank callback) and the built-in resolver registered under an id.
// Resolution only looks; registering belongs to the runtime.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mods/mod_resolution.h"

namespace KestravinV4 {

// Appends its writes (and any messages) to the plan's lists; false on failure.
using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>&, std::vector<std::string>&)>;

bool mod_plugin_registered(const std::string& id);
// Null when no resolver has that id.
const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id);

}  // namespace KestravinV4
