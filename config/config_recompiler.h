// The [recompiler] table of game.toml, read the same way by the configuration loader and by the
// recompiler tool. The matching .cpp has few dependencies so the tool compiles it in directly.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_loader.h"
#include "config/config_value.h"

namespace KestravinV4 {

// The [recompiler] table, which must exist and name its seed file; `seeds` gets that file resolved
// against `project_root`. Failures name `path_text`.
const ConfigValue& recompiler_with_seeds(const ConfigValue& document, const std::string& path_text,
                                         const std::filesystem::path& project_root, std::filesystem::path& seeds);

// [recompiler].discovery: "whole-image" (the default) or "reachable"; anything else is refused.
std::string read_recompiler_discovery(const ConfigValue& recompiler, const std::string& path_text);

// Every [[recompiler.patch]]: ids unique and non-empty, addresses instruction-aligned and naming
// distinct physical sites. Failures about a patch's place name `path_text`.
std::vector<RecompilerPatch> read_recompiler_patches(const ConfigValue& recompiler, const std::string& path_text);

}  // namespace KestravinV4
