// Registries whose entries a test sets, in place of the runtime's.
#include "tests/mods/fake_mod_registry.h"

namespace mods_test {

// The map is a function-local static, built on the first call and shared by all callers, so
// entries last until a test clears them.
std::map<std::string, FakePlugin>& fake_plugins()
{
    static std::map<std::string, FakePlugin> s_plugins;
    return s_plugins;
}

std::map<std::string, KestravinV4::ModBuiltinResolver>& fake_resolvers()
{
    static std::map<std::string, KestravinV4::ModBuiltinResolver> s_resolvers;
    return s_resolvers;
}

}  // namespace mods_test

namespace KestravinV4 {

bool mod_plugin_registered(const std::string& id)
{
    const auto it = mods_test::fake_plugins().find(id);
    // An entry with both flags false counts as unregistered, just like a missing id.
    return it != mods_test::fake_plugins().end() && (it->second.activation || it->second.vblank);
}

const ModBuiltinResolver* mod_find_builtin_resolver(const std::string& id)
{
    const auto it = mods_test::fake_resolvers().find(id);
    // The pointer leads into the map itself and dies when that entry is erased.
    return it == mods_test::fake_resolvers().end() ? nullptr : &it->second;
}

}  // namespace KestravinV4
