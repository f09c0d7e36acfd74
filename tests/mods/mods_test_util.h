// Records built in code for the mod package tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mods/mod_package.h"

namespace mods_test {

using namespace KestravinV4;

inline ModOption integer_option(std::string feature, std::string id, int64_t min, int64_t max, int64_t step,
                                int64_t def, std::string label = "")
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = label.empty() ? o.id : std::move(label);
    o.type = ModOptionType::integer;
    o.min = min;
    o.max = max;
    o.step = step;
    o.default_value = std::to_string(def);
    return o;
}

inline ModOption boolean_option(std::string feature, std::string id, bool def = false)
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = o.id;
    o.type = ModOptionType::boolean;
    o.default_value = def ? "true" : "false";
    return o;
}

inline ModOption choice_option(std::string feature, std::string id, std::vector<std::string> values, std::string def)
{
    ModOption o;
    o.feature = std::move(feature);
    o.id = std::move(id);
    o.label = o.id;
    o.type = ModOptionType::choice;
    for (std::string& v : values) {
        o.choices.push_back({v, "Label " + v});
    }
    o.default_value = std::move(def);
    return o;
}

inline ModFeature feature(std::string id, bool default_enabled = false, std::string name = "")
{
    ModFeature f;
    f.id = std::move(id);
    f.name = name.empty() ? "Feature " + f.id : std::move(name);
    f.default_enabled = default_enabled;
    return f;
}

inline ModFeature legacy_feature()
{
    ModFeature f;
    f.id = "legacy";
    f.name = "Legacy";
    f.implicit = true;
    return f;
}

}  // namespace mods_test
