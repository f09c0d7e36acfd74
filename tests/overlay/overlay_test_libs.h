// Small overlay libraries compiled while the tests run, with gcc or tcc, against the library
// header the build writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace overlay_test {

namespace fs = std::filesystem;

enum class Compiler { Gcc, Tcc };

const char* compiler_name(Compiler c);

// What a test library exports.
struct LibrarySpec {
    uint32_t abi = 21;
    std::optional<uint64_t> pair_id;
    bool init = true;
    bool flush = true;
    std::vector<std::string> functions;   // export names, e.g. "func_8003F770"
    std::string extra_source;             // appended C text
};

std::string library_source(const LibrarySpec& spec);

// Compiles C source into the shared library `out` (mode 0755 whatever the umask). Empty on
// success, else what went wrong with the compiler's output.
std::string build_library(Compiler c, const std::string& source, const fs::path& out);

// A manifest with one function line and one range per entry (ranges of 8 bytes at the entry).
std::string manifest_for(const std::vector<uint32_t>& entries);

}  // namespace overlay_test
