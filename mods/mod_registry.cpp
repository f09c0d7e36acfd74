// The plugin and built-in resolver registries, and the two hooks that run a committed plan's
// plugins. The registries are function-local statics so that static constructors of other files
// can register before main whatever their order.
#include "mods/mod_registry.h"

#include <map>
#include <utility>

#include "mods/mod_runtime_state.h"
#include "mods/mod_values.h"

namespace KestravinV4 {

namespace {

struct RegisteredPlugin {
    PsxModPluginFn activation = nullptr;
    PsxModPluginFn vblank = nullptr;
};

std::map<std::string, RegisteredPlugin>& registered_plugins()
{
    static std::map<std::string, RegisteredPlugin> s_plugins;
    return s_plugins;
}

std::map<std::string, ModBuiltinResolver>& builtin_resolvers()
{
    static std::map<std::string, ModBuiltinResolver> s_resolvers;
    return s_resolvers;
}

bool register_slot(const std::string& id, PsxModPluginFn callback, PsxModPluginFn RegisteredPlugin::*slot)
{
    if (!valid_id(id) || callback == nullptr) {
        return false;
    }
    RegisteredPlugin& entry = registered_plugins()[id];
    if (entry.*slot != nullptr) {
        return false;
    }
    entry.*slot = callback;
    return true;
}

void invoke_slot(const std::string& id, PsxModPluginFn RegisteredPlugin::*slot)
{
    const auto& plugins = registered_plugins();
    const auto it = plugins.find(id);
    if (it != plugins.end() && it->second.*slot != nullptr) {
        (it->second.*slot)();
    }
}

// Each plan plugin in plan order, marked current while its callback runs.
void run_plan_plugins(void (*invoke)(const std::string&))
{
    RuntimeMods& mods = mod_runtime::state();
    if (!mods.available || !mods.plan.ok) {
        return;
    }
    for (const ModResolution::Plugin& plugin : mods.plan.plugins) {
        mods.current_plugin = &plugin;
        invoke(plugin.id);
        mods.current_plugin = nullptr;
    }
}

// The program's own plugins, before main. The registry is a function-local static, so this
// object's place in the order of static construction does not matter.
const struct BuiltinPluginRegistration {
    BuiltinPluginRegistration() { mod_register_builtin_plugins(); }
} s_builtin_plugin_registration;

}  // namespace

bool mod_register_activation_plugin(const std::string& id, PsxModPluginFn callback)
{
    return register_slot(id, callback, &RegisteredPlugin::activation);
}

bool mod_register_vblank_plugin(const std::string& id, PsxModPluginFn callback)
{
    return register_slot(id, callback, &RegisteredPlugin::vblank);
}

bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver)
{
    if (!valid_id(id) || !resolver) {
        return false;
    }
    return builtin_resolvers().emplace(id, std::move(resolver)).second;
}

bool mod_plugin_registered(const std::string& id)
{
    const auto& plugins = registered_plugins();
    const auto it = plugins.find(id);
    return it != plugins.end() && (it->second.activation != nullptr || it->second.vblank != nullptr);
}

void mod_invoke_activation_plugin(const std::string& id) { invoke_slot(id, &RegisteredPlugin::activation); }

void mod_invoke_vblank_plugin(const std::string& id) { invoke_slot(id, &RegisteredPlugin::vblank); }

const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id)
{
    const auto& resolvers = builtin_resolvers();
    const auto it = resolvers.find(id);
    return it == resolvers.end() ? nullptr : &it->second;
}

void mod_clear_plugins_for_tests() { registered_plugins().clear(); }

void mod_clear_builtin_resolvers_for_tests() { builtin_resolvers().clear(); }

}  // namespace KestravinV4

extern "C" {

int psx_mod_register_activation_plugin(const char* id, PsxModPluginFn callback)
{
    return id != nullptr && KestravinV4::mod_register_activation_plugin(id, callback) ? 1 : 0;
}

int psx_mod_register_vblank_plugin(const char* id, PsxModPluginFn callback)
{
    return id != nullptr && KestravinV4::mod_register_vblank_plugin(id, callback) ? 1 : 0;
}

void mod_runtime_activate_plugins(void) { KestravinV4::run_plan_plugins(KestravinV4::mod_invoke_activation_plugin); }

void mod_runtime_on_vblank(void) { KestravinV4::run_plan_plugins(KestravinV4::mod_invoke_vblank_plugin); }

}
