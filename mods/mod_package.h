// Mod package records: one installed package version as its manifest describes it, and what the
// user chose for it. Plain values: every nested record is held by value in manifest order, and
// records refer to each other only by id text.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace KestravinV4 {

// Enumerator names are the manifest's own words.
enum class ModPatchTarget : int32_t {
    main_exe = 0,    // a guest RAM address of the game executable
    disc_raw = 1,    // a byte offset into the disc counted in raw 2352-byte sectors
    disc_user = 2,   // a byte offset counted in 2048-byte user-data sectors
};

enum class ModValueEncoding : int32_t {
    u8 = 0,
    u16le = 1,
    u32le = 2,
    mips_lui_ori_u32 = 3,   // the two 16-bit immediates of a LUI/ORI pair (8 guard bytes)
};

enum class ModIntegerPredicateOp : int32_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

enum class ModOptionType : int32_t { boolean = 0, choice = 1, integer = 2 };

enum class ModConstraintKind : int32_t { ordered_integer = 0, requires_feature = 1 };

enum class ModOrderDirection : int32_t { nondecreasing = 0, nonincreasing = 1 };

// Indexed by ModValueEncoding.
inline constexpr std::array<uint64_t, 4> kModEncodingWidth = {1, 2, 4, 8};
inline constexpr std::array<uint64_t, 4> kModEncodingMax = {255, 65535, 4294967295u, 4294967295u};

inline uint64_t mod_encoding_width(ModValueEncoding e) { return kModEncodingWidth[size_t(e) & 3]; }
inline uint64_t mod_encoding_max(ModValueEncoding e) { return kModEncodingMax[size_t(e) & 3]; }

// Option ids of one entry's feature to the value each must have; all must hold.
using ModConditions = std::map<std::string, std::string>;

struct ModAuthorLink {
    std::string name;
    std::string url;
};

struct ModTarget {
    std::string game_id;       // "*" matches any game at resolution
    std::string exe_sha256;    // empty matches any executable
    std::string disc_sha256;   // empty matches any disc image
};

struct ModRequirement {
    std::string id;
    std::string version = "*";   // a version constraint
};

struct ModFeature {
    std::string id;
    std::string name;
    std::string author;
    std::string description;
    std::string group = "General";
    bool default_enabled = false;
    bool hidden = false;
    bool implicit = false;   // the "legacy" feature of a package that declares none
};

struct ModChoice {
    std::string value;
    std::string label;
};

struct ModOption {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string group = "General";
    ModOptionType type = ModOptionType::boolean;
    std::string default_value;   // option-value text
    int64_t min = 0;
    int64_t max = 0;
    int64_t step = 1;
    std::vector<ModChoice> choices;
    std::string disabled_by;     // a boolean option of the same feature, or empty
};

struct ModResource {
    std::string feature;
    std::string id;
    std::string label;
    std::string description;
    std::string file_patterns;
    std::string file_description;
    std::string format = "file";   // "file", "directory" or "folder", as written
    bool required = false;
};

struct ModConstraint {
    std::string feature;
    ModConstraintKind kind = ModConstraintKind::ordered_integer;
    ModOrderDirection direction = ModOrderDirection::nondecreasing;
    std::vector<std::string> options;
    std::string requires_feature;
    std::string requires_option;
    std::string requires_value;
};

struct ModPatchField {
    int64_t offset = 0;              // inside the patch's guard
    std::vector<uint8_t> replace;    // a literal field; empty for an option field
    std::string option;              // an option field's integer option; empty for a literal one
    ModValueEncoding encoding = ModValueEncoding::u8;
    int64_t addend = 0;
};

// One guarded byte patch. Exactly one of `replace`, `replace_from_option` and `fields` is set.
struct ModPatch {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::main_exe;
    uint64_t offset = 0;
    std::vector<uint8_t> expected;
    std::vector<uint8_t> replace;
    std::string replace_from_option;
    ModValueEncoding replace_from_encoding = ModValueEncoding::u8;
    int64_t replace_from_offset = 0;
    int64_t replace_from_addend = 0;
    bool omit_when_default = false;
    std::string when_option;   // the first condition, in key order
    std::string when_value;
    ModConditions conditions;
    bool has_when_integer = false;
    std::string when_integer_option;
    ModIntegerPredicateOp when_integer_op = ModIntegerPredicateOp::eq;
    int64_t when_integer_value = 0;
    std::vector<ModPatchField> fields;
    int64_t order = 0;
};

// A disc byte range replaced by a file of the package.
struct ModOverlay {
    std::string feature;
    ModPatchTarget target = ModPatchTarget::disc_raw;
    uint64_t offset = 0;
    std::filesystem::path file;
    std::string sha256;
    std::string expected_sha256;
    uint64_t size = 0;
    ModConditions conditions;
    bool has_when_feature = false;
    std::string when_feature_package;
    std::string when_feature_feature;
    bool when_feature_enabled = true;
    int64_t order = 0;
};

struct ModPlugin {
    std::string feature;
    std::string id;
    ModConditions conditions;
    int64_t order = 0;
};

// A legacy package's whole replacement disc, built from the stock disc by a VCDIFF patch.
struct ModDerivedDisc {
    std::string kind = "vcdiff";
    std::filesystem::path patch;
    std::string patch_sha256;
    int64_t output_size = 0;
    std::string output_sha256;
    std::string when_option;
    std::string when_value;
    ModConditions conditions;
};

struct ModPackage {
    int32_t format_version = 0;
    std::string id;
    std::string version;
    std::string name;
    std::string author;
    std::vector<ModAuthorLink> author_links;
    std::string description;
    std::string license;
    std::string source_name;
    std::string source_url;
    std::string resolver = "declarative";
    std::string save_compatibility = "shared";
    std::filesystem::path directory;   // the folder that holds the manifest
    std::vector<ModTarget> targets;
    std::vector<ModRequirement> dependencies;
    std::vector<std::string> conflicts;
    std::vector<ModFeature> features;
    std::vector<ModOption> options;
    std::vector<ModConstraint> constraints;
    std::vector<ModPatch> patches;
    std::vector<ModOverlay> overlays;
    std::vector<ModPlugin> plugins;
    std::vector<ModResource> resources;
    std::vector<ModDerivedDisc> derived_discs;
};

// What the user chose for one feature.
struct ModFeatureSelection {
    bool enabled = false;
    bool enabled_explicit = false;   // `enabled` overrides the manifest's default_enabled
    std::map<std::string, std::string> values;      // option id to value text
    std::map<std::string, std::string> resources;   // resource id to path text
};

// What the user chose for one package id. A legacy package keeps its choices at package level
// (`enabled`, `values`); a feature-style package per feature.
struct ModSelection {
    bool enabled = false;
    std::string version;   // pinned version; empty: the installed version of highest precedence
    std::map<std::string, std::string> values;
    std::map<std::string, ModFeatureSelection> features;
};

}  // namespace KestravinV4
