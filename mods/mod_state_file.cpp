// state.toml: the selection state read at start-up and written back when a launch is committed.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "mods/mod_files.h"
#include "mods/mod_manifest_read.h"
#include "mods/mod_package_manager.h"
#include "mods/mod_values.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

using namespace mod_manifest;

// Option values are text: booleans and integers read as the text they stand for.
void read_values(const ConfigValue& table, std::map<std::string, std::string>& values, const char* not_scalar)
{
    const std::vector<std::string>& keys = table.keys();
    const std::vector<ConfigValue>& items = table.values();
    for (size_t i = 0; i < keys.size(); ++i) {
        const ConfigValue& v = items[i];
        if (v.is_string()) {
            values[keys[i]] = v.as_string();
        } else if (v.is_boolean()) {
            values[keys[i]] = v.as_boolean() ? "true" : "false";
        } else if (v.is_integer()) {
            values[keys[i]] = std::to_string(v.as_integer());
        } else {
            refuse(not_scalar);
        }
    }
}

// A table under `key`, or null; another type is the TOML reader's error.
const ConfigValue* optional_table(const ConfigValue& t, const char* key)
{
    const ConfigValue* v = t.find(key);
    if (v != nullptr) {
        v->keys();   // not a table: a type error
    }
    return v;
}

void read_state(const ConfigValue& doc, ModSelectionMap& selections)
{
    const int64_t format_version = required_integer(doc, "format_version");
    if (format_version != 1 && format_version != 2) {
        refuse("unsupported state format_version");
    }
    if (const ConfigArray* list = optional_array(doc, "package")) {
        for (const ConfigValue& entry : *list) {
            const std::string& id = required_string(entry, "id");
            if (!valid_id(id)) {
                refuse("invalid state package id");
            }
            ModSelection selection;
            selection.enabled = lenient_boolean(entry, "enabled");
            selection.version = lenient_string(entry, "version");
            if (const ConfigValue* values = optional_table(entry, "values")) {
                read_values(*values, selection.values, "state option values must be scalar");
            }
            selections[id] = std::move(selection);
        }
    }
    if (format_version != 2) {
        return;
    }
    if (const ConfigArray* list = optional_array(doc, "feature")) {
        for (const ConfigValue& entry : *list) {
            const std::string& package_id = required_string(entry, "package_id");
            const std::string& id = required_string(entry, "id");
            if (!valid_id(package_id) || !valid_id(id)) {
                refuse("invalid state feature identity");
            }
            ModFeatureSelection feature;
            feature.enabled = required_boolean(entry, "enabled");
            feature.enabled_explicit = true;
            if (const ConfigValue* values = optional_table(entry, "values")) {
                read_values(*values, feature.values, "state feature option values must be scalar");
            }
            if (const ConfigValue* resources = optional_table(entry, "resources")) {
                const std::vector<std::string>& keys = resources->keys();
                const std::vector<ConfigValue>& items = resources->values();
                for (size_t i = 0; i < keys.size(); ++i) {
                    if (!valid_id(keys[i])) {
                        refuse("invalid state feature resource id");
                    }
                    if (!items[i].is_string()) {
                        refuse("state feature resource paths must be strings");
                    }
                    feature.resources[keys[i]] = items[i].as_string();
                }
            }
            selections[package_id].features[id] = std::move(feature);
        }
    }
}

// A TOML bare key when `key` can be one, so that every key reads back as the same single key.
std::string toml_key(const std::string& key)
{
    bool bare = !key.empty();
    for (const char c : key) {
        bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_');
    }
    return bare ? key : quote_toml(key);
}

void append_values(std::string& out, const char* header, const std::map<std::string, std::string>& values)
{
    if (values.empty()) {
        return;
    }
    out += header;
    for (const auto& [key, value] : values) {
        out += toml_key(key) + " = " + quote_toml(value) + "\n";
    }
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Writes `text` to `temp`, on disk before it replaces `target`: a crash at any point leaves
// `target` with its old or its new text.
bool publish_locked(const fs::path& temp, const fs::path& target, const std::string& text, std::string* error)
{
    // Whatever lies under the temporary name (a leftover, a link) is replaced, never written through.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return mod_fail(error, "cannot write " + temp.string());
    }
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? size_t(n) : 0;
    }
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(temp.c_str());
        return mod_fail(error, "cannot finish " + temp.string());
    }
    // rename() replaces the target in one step; the old file is never removed first, so there is
    // no moment without a state file.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return mod_fail(error, std::string("cannot publish state: ") + std::strerror(err));
    }
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Every launch commits its selection, and two launches may do so at once: the temporary name is
// shared, so writers take turns on the mods folder's lock, or one would remove the other's file
// under it and fail.
bool publish(const fs::path& temp, const fs::path& target, const std::string& text, std::string* error)
{
    const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        while (::flock(dir, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    const bool ok = publish_locked(temp, target, text, error);
    if (dir >= 0) {
        ::close(dir);   // releases the lock
    }
    return ok;
}

}  // namespace

bool ModPackageManager::load_state(std::string* error)
{
    selections.clear();
    const fs::path path = root / "state.toml";
    const std::string path_text = path.string();
    std::error_code ec;
    const bool present = fs::exists(path, ec);
    if (ec) {
        return mod_fail(error, path_text + ": " + ec.message());
    }
    if (!present) {
        return true;
    }
    try {
        read_state(read_toml_file(path), selections);
    } catch (const std::exception& e) {
        return mod_fail(error, path_text + ": " + without_path(e.what(), path_text));
    }
    return true;
}

bool ModPackageManager::save_state(std::string* error) const
{
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) {
        return mod_fail(error, "cannot create mods directory: " + ec.message());
    }
    std::string text = "format_version = 2\n";
    for (const auto& [id, selection] : selections) {
        text += "\n[[package]]\nid = " + quote_toml(id) + "\n";
        if (!selection.version.empty()) {
            text += "version = " + quote_toml(selection.version) + "\n";
        }
        const ModPackage* package = find_selected(packages, id, selection);
        if (package != nullptr && is_legacy_package(*package)) {
            text += std::string("enabled = ") + bool_text(selection.enabled) + "\n";
            append_values(text, "[package.values]\n", selection.values);
        } else if (package == nullptr) {
            // The version may only be missing for now (a drive not mounted, a reinstall under
            // way): what the user chose for it is kept for when it is back.
            if (selection.enabled) {
                text += "enabled = true\n";
            }
            append_values(text, "[package.values]\n", selection.values);
        }
    }
    for (const auto& [id, selection] : selections) {
        const ModPackage* package = find_selected(packages, id, selection);
        for (const auto& [feature_id, feature] : selection.features) {
            text += "\n[[feature]]\npackage_id = " + quote_toml(id) + "\nid = " + quote_toml(feature_id) + "\n";
            bool enabled = feature.enabled;
            if (!feature.enabled_explicit && package != nullptr) {
                if (const ModFeature* f = find_feature(*package, feature_id)) {
                    enabled = f->default_enabled;
                }
            }
            text += std::string("enabled = ") + bool_text(enabled) + "\n";
            append_values(text, "[feature.values]\n", feature.values);
            append_values(text, "[feature.resources]\n", feature.resources);
        }
    }
    return publish(root / "state.toml.tmp", root / "state.toml", text, error);
}

}  // namespace KestravinV4
