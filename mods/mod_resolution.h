// The resolved mod plan: everything the enabled packages do to one launch, ordered and checked
// against collisions, and the pieces of its checks and of its canonical text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace KestravinV4 {

struct ModResolution {
    // Bytes written only where the guard (`expected`) is found. A whole write replaces the guard
    // by `replace` (same length); a sparse one writes only its fields, sorted, inside the guard.
    struct Write {
        struct Field {
            uint64_t offset = 0;   // into `expected`
            std::vector<uint8_t> bytes;
        };
        ModPatchTarget target = ModPatchTarget::main_exe;
        uint64_t offset = 0;   // guest address, or disc byte offset in the target's sector form
        std::vector<uint8_t> expected;
        std::vector<uint8_t> replace;
        std::vector<Field> fields;
        std::string package;
        std::string feature;
    };
    // A disc range replaced by a whole payload file.
    struct Overlay {
        ModPatchTarget target = ModPatchTarget::disc_raw;
        uint64_t offset = 0;
        std::vector<uint8_t> payload;
        std::string sha256;
        std::string expected_sha256;   // of the stock bytes it replaces; empty: unchecked
        std::string package;
        std::string feature;
    };
    struct DerivedDisc {
        std::string kind;
        std::filesystem::path patch;
        std::string patch_sha256;
        uint64_t output_size = 0;
        std::string output_sha256;
        std::string package;
    };
    struct Plugin {
        std::string id;
        std::string package;
        std::string feature;
    };
    struct Resource {
        std::string package;
        std::string feature;
        std::string id;
        std::filesystem::path path;
    };
    // One collision: the contribution rejected and the accepted one it met.
    struct Diagnostic {
        std::string message;
        std::string resource;   // "plugin:<id>" or a byte range
        std::string package;
        std::string feature;
        std::string other_package;
        std::string other_feature;
    };

    bool ok = false;
    std::string id;   // SHA-256 of the canonical text; empty unless ok
    std::vector<const ModPackage*> packages;   // into the store, in dependency order
    std::vector<Write> writes;
    std::vector<Overlay> overlays;
    std::vector<DerivedDisc> derived_discs;
    std::vector<Plugin> plugins;
    std::vector<Resource> resources;
    std::vector<Diagnostic> diagnostics;
    std::vector<std::string> errors;
};

// Participating package versions by id.
using ModParticipantMap = std::map<std::string, const ModPackage*>;

// What a built-in resolver sees besides its own package and selection; valid during resolve only.
struct ModBuiltinResolverContext {
    const ModParticipantMap* packages = nullptr;
    const std::map<std::string, ModSelection>* selections = nullptr;
};

// "main_exe", "disc_raw" or "disc_user".
const char* mod_target_name(ModPatchTarget target);

// Of valid writes (the forms above): calls `fn(address, guard bytes, owned bytes, length)` for
// each span the write owns, the whole guard of a whole write or each field of a sparse one.
void for_each_owned_span(const ModResolution::Write& write,
                         const std::function<void(uint64_t, const uint8_t*, const uint8_t*, uint64_t)>& fn);
bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b);
// Whether, where owned spans of `w` and `k` overlap, a guard or owned byte differs; the first such
// address, walking k's spans and for each w's, goes to `address`.
bool write_overlap_mismatch(const ModResolution::Write& w, const ModResolution::Write& k, uint64_t& address);
// "<target>:0x<larger start>-0x<smaller end>", lowercase hex.
std::string overlap_resource(ModPatchTarget target, uint64_t a, uint64_t a_length, uint64_t b, uint64_t b_length);

// Two lowercase hex digits per byte.
std::string hex_bytes(const std::vector<uint8_t>& bytes);
// The text whose SHA-256 names a plan: the stock disc, every participant with its feature states
// and option values, then every write, overlay, derived disc, plugin and resource.
std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const std::map<std::string, ModSelection>& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources, const std::string& disc_sha256);

}  // namespace KestravinV4
