/*
 * Locates files by trying candidate places in a fixed order, and holds small text helpers.
 * resolve_existing_runtime_path tries the path as given, then the directory from
 * exe_dir_from_argv, then find_upward from there. File system queries use the error_code forms, so
 * a failed query yields a fallback or an empty path.
 */
#include "frontend/runtime_paths.h"

#include <cctype>
#include <system_error>

#include "platform/exe_path.h"
#include "runtime/core/psx_env.h"

namespace fs = std::filesystem;

bool runtime_path_exists(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    return st.type() != fs::file_type::none && st.type() != fs::file_type::not_found;
}

fs::path absolute_or_same(const fs::path& path)
{
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    return ec ? path : abs;
}

namespace {

// Empty on failure, which lets exe_dir_from_argv move on to its next source.
fs::path parent_of_absolute(const char* text)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(text), ec);
    return ec ? fs::path() : abs.parent_path();
}

// Found means found at an absolute path.
fs::path absolute_or_empty(const fs::path& p)
{
    // absolute_or_same may hand back a relative path; it becomes empty here, so callers take it as
    // not found.
    const fs::path abs = absolute_or_same(p);
    return abs.is_absolute() ? abs : fs::path();
}

}  // namespace

fs::path exe_dir_from_argv(const char* argv0)
{
    fs::path dir = platform_executable_path().parent_path();
    if (dir.empty()) {
        const char* appimage = psx_env_get("APPIMAGE");
        if (appimage && *appimage) {
            dir = parent_of_absolute(appimage);
        }
    }
    if (dir.empty() && argv0 && *argv0) {
        dir = parent_of_absolute(argv0);
    }
    return dir.empty() ? fs::path(".") : dir;
}

fs::path find_upward(fs::path start, const fs::path& rel)
{
    std::error_code ec;
    fs::path s = fs::absolute(start, ec);
    if (ec) {
        s = fs::current_path(ec);
    }
    if (!fs::is_directory(s, ec)) {
        s = s.parent_path();
    }
    for (;;) {
        if (runtime_path_exists(s / rel)) {
            return s;
        }
        // The root is its own parent, so this ends the climb after the root has been checked.
        if (!s.has_parent_path() || s.parent_path() == s) {
            return {};
        }
        s = s.parent_path();
    }
}

fs::path resolve_existing_runtime_path(const char* text, const char* argv0)
{
    if (!text || !*text) {
        return {};
    }
    const fs::path p(text);
    if (runtime_path_exists(p)) {
        return absolute_or_empty(p);
    }
    if (p.is_absolute()) {
        return {};
    }
    const fs::path d = exe_dir_from_argv(argv0);
    if (runtime_path_exists(d / p)) {
        return absolute_or_empty(d / p);
    }
    // With the executable in /opt/app/bin, this goes on to /opt/app, /opt and /.
    const fs::path u = find_upward(d, p);
    return u.empty() ? fs::path() : absolute_or_empty(u / p);
}

std::string trim_copy(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    // isspace is undefined for negative values, which a plain char above 127 can be; hence the
    // cast. Text of white space alone ends with begin == end and gives "".
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return text.substr(begin, end - begin);
}

std::string uppercase_ascii(std::string text)
{
    for (char& c : text) {
        // The explicit range keeps the result independent of the locale.
        if (c >= 'a' && c <= 'z') {
            c = char(c - 'a' + 'A');
        }
    }
    return text;
}

std::string lowercase_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
    }
    return text;
}
