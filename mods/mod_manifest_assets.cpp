// Reading the larger assets of manifest.toml: disc overlays (whose payloads are read and checked
// here), plugins and the legacy derived discs.
#include "mods/mod_files.h"
#include "mods/mod_manifest_read.h"
#include "mods/mod_selection.h"

namespace KestravinV4::mod_manifest {

namespace {

// A package's relative file name as a path below its folder. Backslashes separate folders, as the
// name check and the archive installer read them.
std::filesystem::path package_file(const ModPackage& p, std::string name)
{
    // The name is taken by value, so the caller's text stays as the manifest has it, for use in
    // messages. Callers check it with safe_archive_name first: joining an absolute name would
    // replace the package folder instead of extending it.
    for (char& c : name) {
        if (c == '\\') {
            c = '/';
        }
    }
    return p.directory / name;
}

// Fills in a condition on a feature that may belong to another package. All three fields are
// required, so the wanted state is always spelled out and never assumed.
void read_when_feature(const ManifestScope& scope, const ConfigValue& wf, ModOverlay& overlay)
{
    if (scope.format_version < 4) {
        refuse("overlay when_feature requires format_version 4");
    }
    only_keys(wf, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
    overlay.when_feature_package = required_string(wf, "package");
    overlay.when_feature_feature = required_string(wf, "feature");
    overlay.when_feature_enabled = required_boolean(wf, "enabled");
    // Other packages need not be installed: only the form of the ids is checked.
    if (!valid_id(overlay.when_feature_package) || !valid_id(overlay.when_feature_feature)) {
        refuse("overlay when_feature references an invalid id");
    }
    // Set last, after the ids have passed, so the flag means the three fields above hold checked
    // values.
    overlay.has_when_feature = true;
}

// Checks one overlay completely before storing it. The position is its index in the list and
// serves as the fallback for its order, so overlays without an order keep the sequence of the
// manifest.
void read_overlay(ManifestScope& scope, const ConfigValue& entry, size_t position)
{
    ModPackage& p = scope.package;
    ModOverlay overlay;
    overlay.feature = required_string(entry, "feature");
    if (find_feature(p, overlay.feature) == nullptr) {
        refuse("overlay references unknown feature");
    }
    const std::string target = required_string(entry, "target");
    if (target == "disc_raw") {
        overlay.target = ModPatchTarget::disc_raw;
    } else if (target == "disc_user") {
        overlay.target = ModPatchTarget::disc_user;
    } else {
        refuse("overlay target must be disc_raw or disc_user");
    }
    const int64_t offset = required_integer(entry, "offset");
    // Has to come before the conversion below: -1 would otherwise turn into the largest 64-bit
    // offset.
    if (offset < 0) {
        refuse("overlay offset is negative");
    }
    overlay.offset = uint64_t(offset);
    const std::string file = required_string(entry, "file");
    if (!safe_archive_name(file)) {
        refuse("overlay file path is unsafe");
    }
    overlay.file = package_file(p, file);
    overlay.sha256 = required_string(entry, "sha256");
    overlay.expected_sha256 = optional_string(entry, "expected_sha256");
    // The payload's fingerprint is compared with sha256 as text further down, so the spelling
    // matters and not just the value. expected_sha256 may be left out, but if given it must have
    // the same form.
    if (!lowercase_sha256(overlay.sha256) || (!overlay.expected_sha256.empty() && !lowercase_sha256(overlay.expected_sha256))) {
        refuse("overlay hashes must be lowercase SHA-256");
    }
    std::vector<uint8_t> payload;
    std::string why;
    // Reads the whole payload into a local buffer that is dropped when the function returns. The
    // package keeps the path, hash and size, not the bytes.
    if (!read_file_within(p.directory, overlay.file, payload, &why)) {
        refuse(why);
    }
    if (payload.empty()) {
        refuse("overlay payload is empty");
    }
    if (fingerprint_text(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())) !=
        overlay.sha256) {
        refuse("overlay payload checksum failed");
    }
    overlay.size = payload.size();
    // Unsigned addition wraps round, so an end smaller than the offset means the range runs past
    // the 64-bit limit.
    if (overlay.offset + overlay.size < overlay.offset) {
        refuse("overlay range overflows");
    }
    overlay.order = lenient_integer(entry, "order", int64_t(position));
    // Conditions are checked against the options of the overlay's own feature, which is why the
    // options must have been read already.
    read_conditions(entry, p.options, overlay.feature, overlay.conditions, "overlay");
    if (const ConfigValue* wf = entry.find("when_feature")) {
        read_when_feature(scope, *wf, overlay);
    }
    p.overlays.push_back(std::move(overlay));
}

// Unlike an overlay's payload, the patch is not read here: its hash is checked for form, and the
// file only for being a regular file within the package folder.
void read_derived_disc(ModPackage& p, const ConfigValue& entry)
{
    ModDerivedDisc disc;
    disc.kind = lenient_string(entry, "kind", "vcdiff");
    const std::string patch = required_string(entry, "patch");
    disc.patch_sha256 = required_string(entry, "patch_sha256");
    disc.output_size = required_integer(entry, "output_size");
    disc.output_sha256 = required_string(entry, "output_sha256");
    if (disc.kind != "vcdiff") {
        refuse("derived_disc kind must be vcdiff");
    }
    if (!safe_archive_name(patch)) {
        refuse("derived_disc patch path is unsafe");
    }
    if (!lowercase_sha256(disc.patch_sha256) || !lowercase_sha256(disc.output_sha256)) {
        refuse("derived_disc hashes must be lowercase SHA-256");
    }
    // output_size is signed, so this refuses both zero and negative sizes.
    if (disc.output_size < 1) {
        refuse("derived_disc output_size must be positive");
    }
    // The owner is fixed to "legacy", the id read_features gives its implicit feature. That is
    // enough because read_derived_discs refuses packages that declare features of their own.
    read_conditions(entry, p.options, "legacy", disc.conditions, "derived_disc");
    // when_option and when_value repeat just the first condition. With several conditions,
    // disc.conditions is the one that has them all.
    if (!disc.conditions.empty()) {
        disc.when_option = disc.conditions.begin()->first;
        disc.when_value = disc.conditions.begin()->second;
    }
    disc.patch = package_file(p, patch);
    if (!regular_file_within(p.directory, disc.patch)) {
        refuse("derived_disc patch asset is missing: " + patch);
    }
    p.derived_discs.push_back(std::move(disc));
}

}  // namespace

// Needs feature_style from read_features and the targets from read_targets_and_relations. The key
// alone triggers the ownership rule, even when its list is empty.
void read_overlays(ManifestScope& scope)
{
    const ConfigValue* key = scope.document.find("overlay");
    if (!key) {
        return;
    }
    if (!scope.feature_style) {
        refuse("disc overlays require explicit [[feature]] ownership");
    }
    const ConfigArray& overlays = key->as_array();
    for (size_t i = 0; i < overlays.size(); ++i) {
        read_overlay(scope, overlays[i], i);
    }
    // An empty list puts no demand on the targets. With at least one overlay, each target must
    // name its exact disc, since an overlay's offset has a meaning only for known disc contents.
    if (scope.package.overlays.empty()) {
        return;
    }
    for (const ModTarget& t : scope.package.targets) {
        if (!lowercase_sha256(t.disc_sha256)) {
            refuse("feature disc overlays require an exact disc_sha256 on every [[target]]");
        }
    }
}

// Only the declaration is checked here: the owning feature, the form of the id and the conditions.
// As with overlays, the index in the list stands in for a missing order.
void read_plugins(ManifestScope& scope)
{
    ModPackage& p = scope.package;
    const ConfigValue* key = scope.document.find("plugin");
    if (!key) {
        return;
    }
    if (!scope.feature_style) {
        refuse("plugins require explicit [[feature]] ownership");
    }
    if (scope.format_version < 5) {
        refuse("plugins require format_version 5");
    }
    const ConfigArray& plugins = key->as_array();
    for (size_t i = 0; i < plugins.size(); ++i) {
        const ConfigValue& entry = plugins[i];
        ModPlugin plugin;
        plugin.feature = required_string(entry, "feature");
        if (find_feature(p, plugin.feature) == nullptr) {
            refuse("plugin references unknown feature");
        }
        plugin.id = required_string(entry, "id");
        if (!valid_id(plugin.id)) {
            refuse("invalid plugin id");
        }
        plugin.order = lenient_integer(entry, "order", int64_t(i));
        read_conditions(entry, p.options, plugin.feature, plugin.conditions, "plugin");
        p.plugins.push_back(std::move(plugin));
    }
}

void read_derived_discs(ManifestScope& scope)
{
    const ConfigValue* key = scope.document.find("derived_disc");
    if (!key) {
        return;
    }
    // The reverse of the rule for overlays and plugins: this section is accepted only when the
    // package has the implicit feature.
    if (scope.feature_style) {
        refuse("derived_disc is a legacy conversion artifact and may not be used by feature-style packages");
    }
    for (const ConfigValue& entry : key->as_array()) {
        read_derived_disc(scope.package, entry);
    }
}

}  // namespace KestravinV4::mod_manifest
