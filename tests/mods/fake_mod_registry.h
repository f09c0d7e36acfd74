// The mod runtime's registries as the resolution tests script them.
#pragma once

#include <map>
#include <string>

#include "mods/mod_registry.h"

namespace mods_test {

struct FakePlugin {
    bool activation = false;
    bool vblank = false;
};

// Emptied by the fixtures that use them.
std::map<std::string, FakePlugin>& fake_plugins();
std::map<std::string, KestravinV4::ModBuiltinResolver>& fake_resolvers();

}  // namespace mods_test
