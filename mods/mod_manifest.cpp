// Reading manifest.toml: the package header, targets, dependencies, conflicts, features, options,
// resources and constraints, in the reader's fixed order. Patches and the larger assets are read
// by their own files.
#include <set>

#include "mods/mod_manifest_read.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_selection.h"

namespace KestravinV4 {

namespace {

using namespace mod_manifest;

// Only the scheme prefix is tested, in exactly this lower-case spelling, so an upper-case HTTPS is
// refused. Nothing after the prefix is looked at.
bool http_url(const std::string& url) { return url.starts_with("https://") || url.starts_with("http://"); }

// Copies the header keys into the package and refuses only bad author links and a bad source URL
// itself; the rules on the other values are in check_header, which has to run afterwards. The
// name, author and description must be filled in here before read_features, which may copy them
// into an implicit feature.
void read_header(ManifestScope& scope)
{
    const ConfigValue& doc = scope.document;
    ModPackage& p = scope.package;
    scope.format_version = required_integer(doc, "format_version");
    // The package gets a 32-bit copy while the scope keeps the full 64-bit number, and the range
    // check uses the latter. A value such as 4294967297 narrows to 1 here, yet is still refused
    // because check_header compares it unnarrowed.
    p.format_version = int32_t(scope.format_version);
    p.id = required_string(doc, "id");
    p.version = required_string(doc, "version");
    p.name = required_string(doc, "name");
    p.author = optional_string(doc, "author");
    if (const ConfigArray* links = optional_array(doc, "author_link")) {
        std::set<std::string> names;
        for (const ConfigValue& entry : *links) {
            ModAuthorLink link;
            link.name = required_string(entry, "name");
            link.url = required_string(entry, "url");
            // insert gives false in second when the name is already in the set, so this one test
            // covers both the empty and the repeated name. Two links may share a URL, but not a
            // name.
            if (link.name.empty() || !names.insert(link.name).second) {
                refuse("empty or duplicate author link name");
            }
            if (!http_url(link.url)) {
                refuse("author link URL must use http or https");
            }
            p.author_links.push_back(std::move(link));
        }
    }
    p.description = optional_string(doc, "description");
    p.license = optional_string(doc, "license");
    p.source_name = optional_string(doc, "source_name");
    p.source_url = optional_string(doc, "source_url");
    // The URL is optional, so its scheme is checked only when one is given. The fallback label is
    // also set only then: a source name without a URL is kept as it is, and a package with neither
    // gets no label.
    if (!p.source_url.empty()) {
        if (!http_url(p.source_url)) {
            refuse("source URL must use http or https");
        }
        if (p.source_name.empty()) {
            p.source_name = "Project page";
        }
    }
    p.resolver = optional_string(doc, "resolver", "declarative");
    p.save_compatibility = optional_string(doc, "save_compatibility", "shared");
}

// Has to pass before the other sections are read, since they choose what they accept by
// scope.format_version and rely on it being from 1 to 5.
void check_header(const ManifestScope& scope)
{
    const ModPackage& p = scope.package;
    if (scope.format_version < 1 || scope.format_version > 5) {
        refuse("unsupported format_version");
    }
    if (!valid_id(p.id)) {
        refuse("invalid package id");
    }
    if (!parse_semver(p.version).valid) {
        refuse("invalid semantic version");
    }
    if (p.name.empty()) {
        refuse("package name is empty");
    }
    // Either the whole word or the prefix must match. What follows the colon is stored but not
    // looked up here.
    if (p.resolver != "declarative" && !p.resolver.starts_with("builtin:")) {
        refuse("resolver must be declarative or builtin:<id>");
    }
    if (p.save_compatibility != "shared" && p.save_compatibility != "isolated") {
        refuse("save_compatibility must be shared or isolated");
    }
}

// Hashes in a target are stored here without a check of their form. read_overlays comes back to
// disc_sha256 later, because an exact disc matters only once the package has overlays.
void read_targets_and_relations(ManifestScope& scope)
{
    const ConfigValue& doc = scope.document;
    ModPackage& p = scope.package;
    if (const ConfigArray* targets = optional_array(doc, "target")) {
        for (const ConfigValue& entry : *targets) {
            ModTarget t;
            t.game_id = required_string(entry, "game_id");
            t.exe_sha256 = optional_string(entry, "exe_sha256");
            t.disc_sha256 = optional_string(entry, "disc_sha256");
            if (t.game_id.empty()) {
                refuse("target game_id is empty");
            }
            p.targets.push_back(std::move(t));
        }
    }
    // Covers both a missing target key and an empty list, because neither adds anything to
    // p.targets.
    if (p.targets.empty()) {
        refuse("package has no [[target]] entries");
    }
    if (const ConfigArray* dependencies = optional_array(doc, "dependency")) {
        for (const ConfigValue& entry : *dependencies) {
            ModRequirement r;
            r.id = required_string(entry, "id");
            // A dependency that gives no version gets "*". The version text is not parsed here;
            // only the id is checked for form, and nothing looks for the package it names.
            r.version = optional_string(entry, "version", "*");
            if (!valid_id(r.id)) {
                refuse("invalid dependency id");
            }
            p.dependencies.push_back(std::move(r));
        }
    }
    if (const ConfigArray* conflicts = optional_array(doc, "conflicts")) {
        for (const ConfigValue& entry : *conflicts) {
            const std::string& id = entry.as_string();
            if (!valid_id(id)) {
                refuse("invalid conflict id");
            }
            p.conflicts.push_back(id);
        }
    }
}

// Sets up the features that every later section refers to, so it must run before options,
// resources, constraints and patches. A manifest without the feature key gets a single implicit
// feature called "legacy", which carries the package's own name, author and description.
void read_features(ManifestScope& scope)
{
    ModPackage& p = scope.package;
    const ConfigArray* features = optional_array(scope.document, "feature");
    // Records whether the key is present, not whether it has entries. Overlays and plugins demand
    // this flag, while derived discs refuse it, so it has to be set before those sections are
    // read.
    scope.feature_style = features != nullptr;
    if (!features) {
        ModFeature legacy;
        legacy.id = "legacy";
        legacy.name = p.name;
        legacy.author = p.author;
        legacy.description = p.description;
        legacy.implicit = true;
        p.features.push_back(std::move(legacy));
        return;
    }
    for (const ConfigValue& entry : *features) {
        ModFeature f;
        f.id = required_string(entry, "id");
        f.name = required_string(entry, "name");
        f.author = optional_string(entry, "author");
        f.description = optional_string(entry, "description");
        f.group = optional_string(entry, "group", "General");
        f.default_enabled = lenient_boolean(entry, "default_enabled");
        f.hidden = lenient_boolean(entry, "hidden");
        // p.features holds just the entries already accepted, so the lookup finds an earlier
        // feature with the same id and never the one being read.
        if (!valid_id(f.id) || find_feature(p, f.id) != nullptr) {
            refuse("invalid or duplicate feature id");
        }
        if (f.name.empty()) {
            refuse("feature name is empty");
        }
        p.features.push_back(std::move(f));
    }
    // Reached when the key is present but its list is empty. Such a package does not fall back to
    // the implicit feature.
    if (p.features.empty()) {
        refuse("package has no [[feature]] entries");
    }
}

// Fills the type-dependent part of an option. Whatever the type, the default ends up as text in
// default_value, and it must be a value the option itself permits, so later code can start from it
// without another check.
void read_option_type(const ConfigValue& entry, ModOption& o, const std::string& type)
{
    if (type == "boolean") {
        o.type = ModOptionType::boolean;
        o.default_value = lenient_string(entry, "default", "false");
        if (o.default_value != "true" && o.default_value != "false") {
            refuse("boolean default must be true or false");
        }
    } else if (type == "choice") {
        o.type = ModOptionType::choice;
        o.default_value = required_string(entry, "default");
        for (const ConfigValue& c : entry.at("choice").as_array()) {
            ModChoice choice;
            choice.value = required_string(c, "value");
            choice.label = required_string(c, "label");
            o.choices.push_back(std::move(choice));
        }
        // The choices must be collected before this call, since the default is checked against the
        // option as built so far. Testing it earlier would leave nothing declared to match.
        if (!valid_option_value(o, o.default_value)) {
            refuse("choice default is not declared");
        }
    } else if (type == "integer") {
        o.type = ModOptionType::integer;
        o.min = required_integer(entry, "min");
        o.max = required_integer(entry, "max");
        o.step = lenient_integer(entry, "step", 1);
        const int64_t def = required_integer(entry, "default");
        // The default must lie on a step counted from min. With min -5, max 10 and step 5, a
        // default of 0 gives 5 % 5 = 0 and passes, while 2 gives 7 % 5 = 2 and is refused. The
        // step test comes first so the remainder never divides by zero, and the unsigned
        // subtraction gives the right distance even where a signed one would overflow.
        if (o.min > o.max || o.step < 1 || def < o.min || def > o.max ||
            (uint64_t(def) - uint64_t(o.min)) % uint64_t(o.step) != 0) {
            refuse("invalid integer bounds/default");
        }
        o.default_value = std::to_string(def);
    } else {
        refuse("unknown option type");
    }
}

// Works in two passes: the first builds and stores each option, the second checks the links
// between them. Both need the features to be in place already.
void read_options(ManifestScope& scope)
{
    ModPackage& p = scope.package;
    if (const ConfigArray* options = optional_array(scope.document, "option")) {
        for (const ConfigValue& entry : *options) {
            ModOption o;
            o.feature = scope.entry_feature(entry);
            o.id = required_string(entry, "id");
            o.label = required_string(entry, "label");
            o.description = optional_string(entry, "description");
            o.group = optional_string(entry, "group", "General");
            o.disabled_by = optional_string(entry, "disabled_by");
            const std::string type = required_string(entry, "type");
            if (find_feature(p, o.feature) == nullptr) {
                refuse("option references unknown feature");
            }
            // Option ids are unique per feature, not per package, so two features may each have an
            // option with the same id. Every lookup therefore needs the feature as well.
            if (!valid_id(o.id) || find_option(p, o.feature, o.id) != nullptr) {
                refuse("invalid or duplicate option id");
            }
            read_option_type(entry, o, type);
            p.options.push_back(std::move(o));
        }
    }
    // After all options, so an option may name one declared after it.
    for (const ModOption& o : p.options) {
        if (o.disabled_by.empty()) {
            continue;
        }
        if (o.disabled_by == o.id) {
            refuse("option disabled_by references itself");
        }
        // The lookup uses the option's own feature, so a boolean with the right id in another
        // feature does not count. It must be a boolean because the other types have no plain on or
        // off state.
        const ModOption* by = find_option(p, o.feature, o.disabled_by);
        if (by == nullptr || by->type != ModOptionType::boolean) {
            refuse("option disabled_by must name a boolean option in the same feature");
        }
    }
}

void read_resources(ManifestScope& scope)
{
    ModPackage& p = scope.package;
    const ConfigValue* key = scope.document.find("resource");
    if (!key) {
        return;
    }
    // The presence of the key is enough to trigger this test, so even an empty resource list is
    // refused in an older format.
    if (scope.format_version < 5) {
        refuse("resources require format_version 5");
    }
    for (const ConfigValue& entry : key->as_array()) {
        ModResource r;
        r.feature = scope.entry_feature(entry);
        r.id = required_string(entry, "id");
        r.label = required_string(entry, "label");
        r.description = lenient_string(entry, "description");
        r.file_patterns = lenient_string(entry, "file_patterns");
        r.file_description = lenient_string(entry, "file_description");
        r.format = lenient_string(entry, "format", "file");
        r.required = lenient_boolean(entry, "required");
        if (find_feature(p, r.feature) == nullptr) {
            refuse("resource references unknown feature");
        }
        bool repeated = false;
        for (const ModResource& earlier : p.resources) {
            // The pair of feature and id is what must be unique. The same id under a different
            // feature is accepted.
            repeated = repeated || (earlier.feature == r.feature && earlier.id == r.id);
        }
        if (!valid_id(r.id) || repeated) {
            refuse("invalid or duplicate resource id");
        }
        if (r.label.empty()) {
            refuse("resource label is empty");
        }
        // "folder" passes as well and is stored as written, so code that compares the format has
        // to know both spellings.
        if (r.format != "file" && r.format != "directory" && r.format != "folder") {
            refuse("resource format must be file or directory");
        }
        p.resources.push_back(std::move(r));
    }
}

// Expects c.feature and c.kind to be set by read_constraints. It fills in the options and
// direction, checks the references, and last of all tests the defaults, since that test needs
// everything before it.
void read_ordered_integer(const ModPackage& p, const ConfigValue& entry, ModConstraint& c)
{
    const std::string direction = required_string(entry, "direction");
    for (const ConfigValue& id : entry.at("options").as_array()) {
        c.options.push_back(id.as_string());
    }
    if (direction == "nondecreasing") {
        c.direction = ModOrderDirection::nondecreasing;
    } else if (direction == "nonincreasing") {
        c.direction = ModOrderDirection::nonincreasing;
    } else {
        refuse("ordered_integer direction must be nondecreasing or nonincreasing");
    }
    if (c.options.size() < 2) {
        refuse("ordered_integer requires at least two options");
    }
    std::set<std::string> seen;
    for (const std::string& id : c.options) {
        const ModOption* o = find_option(p, c.feature, id);
        if (o == nullptr || o->type != ModOptionType::integer) {
            refuse("ordered_integer must reference same-feature integer options");
        }
        // The count above includes repeats, so a list naming one option twice has size 2 and gets
        // past it. This set is what refuses such a list.
        if (!seen.insert(id).second) {
            refuse("ordered_integer contains a duplicate option");
        }
    }
    std::string reason;
    // Dereferences the lookup without a null test. That holds because the loop above has already
    // refused any id in c.options that does not name an option of this feature.
    const auto defaults = [&](const std::string& id) { return find_option(p, c.feature, id)->default_value; };
    if (!constraint_satisfied(p, c, defaults, &reason)) {
        refuse("constraint defaults are invalid: " + reason);
    }
}

// Takes the scope as well as the entry because this kind needs a newer format than the constraint
// section itself: version 3 opens the section, version 4 this kind.
void read_requires_feature(const ManifestScope& scope, const ConfigValue& entry, ModConstraint& c)
{
    const ModPackage& p = scope.package;
    if (scope.format_version < 4) {
        refuse("requires_feature constraints require format_version 4");
    }
    c.requires_feature = required_string(entry, "requires_feature");
    if (find_feature(p, c.requires_feature) == nullptr) {
        refuse("requires_feature references unknown feature");
    }
    c.requires_option = lenient_string(entry, "requires_option");
    c.requires_value = lenient_string(entry, "requires_value");
    // The two must be given together or not at all. With neither, the constraint asks only for the
    // feature; with both, it also asks for one value of one option.
    if (c.requires_option.empty() != c.requires_value.empty()) {
        refuse("requires_feature option constraint requires both requires_option and requires_value");
    }
    if (!c.requires_option.empty()) {
        // The option is looked up in the required feature, not in the one that owns the
        // constraint, and the value must be one that option could take.
        const ModOption* o = find_option(p, c.requires_feature, c.requires_option);
        if (o == nullptr) {
            refuse("requires_feature references unknown option");
        }
        if (!valid_option_value(*o, c.requires_value)) {
            refuse("requires_feature references invalid option value");
        }
    }
}

// Runs after features and options because it checks references to both and reads option defaults.
// The kind is stored before the helper is called, so the helper can pass a complete constraint on
// for evaluation.
void read_constraints(ManifestScope& scope)
{
    ModPackage& p = scope.package;
    const ConfigValue* key = scope.document.find("constraint");
    if (!key) {
        return;
    }
    if (scope.format_version < 3) {
        refuse("constraints require format_version 3");
    }
    for (const ConfigValue& entry : key->as_array()) {
        ModConstraint c;
        c.feature = required_string(entry, "feature");
        const std::string kind = required_string(entry, "kind");
        if (find_feature(p, c.feature) == nullptr) {
            refuse("constraint references unknown feature");
        }
        if (kind == "ordered_integer") {
            c.kind = ModConstraintKind::ordered_integer;
            read_ordered_integer(p, entry, c);
        } else if (kind == "requires_feature") {
            c.kind = ModConstraintKind::requires_feature;
            read_requires_feature(scope, entry, c);
        } else {
            refuse("unknown constraint kind");
        }
        p.constraints.push_back(std::move(c));
    }
}

// The reading library's messages name the file already; the report names it once.
std::string without_path(std::string message, const std::string& path_text)
{
    // The overload taking an error code does not throw when the absolute path cannot be worked
    // out, so this helper does not replace the reader's message with a failure of its own.
    std::error_code ec;
    const std::string absolute = std::filesystem::absolute(path_text, ec).string();
    // At most one prefix is removed. For the path "m/manifest.toml", the message "m/manifest.toml:
    // bad key" becomes "bad key", and read_manifest then puts the path back in front. A message
    // with neither prefix is returned whole.
    for (const std::string& prefix : {path_text + ": ", absolute + ": "}) {
        if (message.starts_with(prefix)) {
            return message.substr(prefix.size());
        }
    }
    return message;
}

}  // namespace

// Returns true only when every section was read. If the file cannot be parsed, the caller's
// package is left untouched; if a later section fails, it has already been cleared and may be
// partly filled, so it must not be used after false.
bool ModPackageManager::read_manifest(const std::filesystem::path& path, ModPackage& package, std::string* error)
{
    const std::string path_text = path.string();
    const auto failed = [&](const std::string& message) {
        // The caller may pass null when it needs only the result.
        if (error) {
            *error = path_text + ": " + message;
        }
        return false;
    };
    ConfigValue document;
    try {
        document = read_toml_file(path);
    } catch (const std::exception& e) {
        return failed(without_path(e.what(), path_text));
    }
    package = ModPackage{};
    try {
        // The section order below matters. Features come before everything that names one, and
        // options before constraints, patches, overlays, plugins and derived discs, whose
        // conditions or references look options up. The package directory has to be set before the
        // overlays and derived discs, which build file paths from it.
        ManifestScope scope{document, package};
        read_header(scope);
        package.directory = path.parent_path();
        check_header(scope);
        read_targets_and_relations(scope);
        read_features(scope);
        read_options(scope);
        read_resources(scope);
        read_constraints(scope);
        read_patches(scope);
        read_overlays(scope);
        read_plugins(scope);
        read_derived_discs(scope);
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    return true;
}

}  // namespace KestravinV4
