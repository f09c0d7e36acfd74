// The steps of plan resolution, shared by its files (not part of the module's public names).
#pragma once

#include <string>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"

namespace KestravinV4::mod_resolve {

// The stored selection of `id`, or a default one.
inline const ModSelection& selection_in(const ModSelectionMap& selections, const std::string& id)
{
    static const ModSelection s_none;
    const auto it = selections.find(id);
    return it == selections.end() ? s_none : it->second;
}

// What one package contributes, in the order resolution takes them.
void add_derived_discs(const ModPackage& package, const ModSelection& selection, ModResolution& plan);
void add_patch_writes(const ModPackage& package, const ModSelection& selection, ModResolution& plan);
void add_builtin_writes(const ModPackage& package, const ModSelection& selection,
                        const ModBuiltinResolverContext& context, ModResolution& plan);
void add_overlays(const ModPackage& package, const ModSelection& selection, const ModParticipantMap& participants,
                  const ModSelectionMap& selections, ModResolution& plan);
void add_plugins(const ModPackage& package, const ModSelection& selection, ModResolution& plan);
void add_resources(const ModPackage& package, const ModSelection& selection, ModResolution& plan);

// Lowercase hex without leading zeros ("0" for zero).
std::string hex_number(uint64_t value);

// The plan-wide checks: derived-disc count, plugins, writes, overlays.
void check_collisions(ModResolution& plan);

}  // namespace KestravinV4::mod_resolve
