/*
 * Searches a directory, and its "bios" subdirectory, for an image whose name ends in the same
 * model token as the requested file.
 */
#include "frontend/bios_rom_lookup.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

#include "frontend/runtime_paths.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

std::string lower_ascii(std::string s)
{
    // The cast matters: passing a negative char to tolower is undefined.
    for (char& c : s) {
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

}  // namespace

std::string bios_model_token(const fs::path& path)
{
    // "x-y-1002b.bin" gives "1002B", while "scph1001.bin" has no dash and gives "SCPH1001", which
    // does not match "1001".
    std::string stem = path.stem().string();
    const size_t dash = stem.rfind('-');
    if (dash != std::string::npos) {
        stem = stem.substr(dash + 1);
    }
    return uppercase_ascii(stem);
}

// `token` must already be upper-case, as bios_model_token returns it; the comparison is exact.
fs::path resolve_bios_rom_in_dir(const fs::path& dir, const std::string& token)
{
    std::error_code ec;
    if (token.empty() || dir.empty() || !fs::is_directory(dir, ec)) {
        return {};
    }
    std::vector<fs::path> names;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path());
    }
    // A listing that broke off is discarded whole, since the first name in order might be among
    // the entries not read.
    if (ec) {
        return {};
    }
    std::sort(names.begin(), names.end());
    for (const fs::path& p : names) {
        const std::string ext = lower_ascii(p.extension().string());
        if ((ext == ".bin" || ext == ".rom") && fs::is_regular_file(p, ec) && bios_model_token(p) == token) {
            return p;
        }
    }
    return {};
}

fs::path resolve_bios_rom(const fs::path& path)
{
    std::error_code ec;
    if (path.empty() || (fs::exists(path, ec) && !fs::is_directory(path, ec))) {
        return path;
    }
    const std::string token = bios_model_token(path);
    const fs::path parent = path.parent_path();
    // For a bare file name the parent is empty and is skipped, but "bios" is still searched
    // relative to the working directory.
    for (const fs::path& dir : {parent, parent / "bios"}) {
        fs::path hit = resolve_bios_rom_in_dir(dir, token);
        if (!hit.empty()) {
            return hit;
        }
    }
    return path;
}

}  // namespace KestravinV4
