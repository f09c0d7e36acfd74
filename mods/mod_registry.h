// The mod runtime's registries: plugins by id (an activation and a vblank callback each, the first
// registration of each kind staying) and built-in resolvers by id (code that computes a package's
// writes). Plan resolution only looks; the program fills both from static constructors.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mods/mod_plugins.h"
#include "mods/mod_resolution.h"

namespace KestravinV4 {

// Appends its writes (and any messages) to the plan's lists; false on failure.
using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>&, std::vector<std::string>&)>;

bool mod_register_activation_plugin(const std::string& id, PsxModPluginFn callback);
bool mod_register_vblank_plugin(const std::string& id, PsxModPluginFn callback);
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);

// True when the id has an activation or a vblank callback.
bool mod_plugin_registered(const std::string& id);
// Call the id's callback of that kind; nothing when it has none.
void mod_invoke_activation_plugin(const std::string& id);
void mod_invoke_vblank_plugin(const std::string& id);
// Null when no resolver has that id.
const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id);

// The program's own plugins: "psx.fast-loading", "psx.cd-speed", "psx.pgxp" and "psx.bezel".
// Registered before main; tests that emptied the registry call it again.
void mod_register_builtin_plugins();

// Tests: empty the registries (the built-in plugins go too).
void mod_clear_plugins_for_tests();
void mod_clear_builtin_resolvers_for_tests();

}  // namespace KestravinV4
