// Finding a BIOS image by its model token when the named file is not where it was said to be:
// "SCPH-1001.bin" and "bios/openbios-1001.ROM" both carry the token "1001".
#pragma once

#include <filesystem>
#include <string>

namespace KestravinV4 {

// The file name without its last extension, only the part after its last "-", upper-cased
// (ASCII). A path without a file name gives "".
std::string bios_model_token(const std::filesystem::path& path);

// The first regular file (links followed) directly in `dir` whose extension is ".bin" or ".rom"
// in any case and whose token equals `token`; empty when the token is empty, `dir` is no
// directory, nothing matches or listing fails. Entries are taken in name order, so the pick does
// not depend on the order in which the file system happens to list them.
std::filesystem::path resolve_bios_rom_in_dir(const std::filesystem::path& dir, const std::string& token);

// `path` itself when it names an existing non-directory; else a file with its token beside it,
// else one in the "bios" directory beside it; else `path` unchanged.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& path);

}  // namespace KestravinV4
