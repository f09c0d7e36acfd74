// Small overlay libraries compiled while the tests run, with gcc or tcc, against the library
// header the build writes.
#pragma once

#include <cstdint>
#include <cstdlib>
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
// The same with each function's checksum taken from what RAM holds now, so it matches RAM.
std::string manifest_matching_ram(const std::vector<uint32_t>& entries);
// The CRC-32 of RAM bytes [phys, phys + len).
uint32_t ram_crc(uint32_t phys, uint32_t len);

// The function names "func_%08X" of KSEG0 entries.
std::vector<std::string> function_names(const std::vector<uint32_t>& entries);

// A compiled-overlay cache under a fresh temporary folder, with the loader, its RAM and the page
// watch cleared around each test.
class LoaderCache {
public:
    static constexpr uint32_t kConfigHash = 0x00C0FFEE;
    static constexpr const char* kGame = "SLUS-00001";

    LoaderCache();
    ~LoaderCache();
    LoaderCache(const LoaderCache&) = delete;
    LoaderCache& operator=(const LoaderCache&) = delete;

    const fs::path& root() const { return root_; }
    // The folder a toolchain's libraries go to (created).
    fs::path toolchain_dir(Compiler c) const;
    // Builds a library into a toolchain folder with its manifest beside it (none when empty);
    // fails the test when the compiler does.
    fs::path add(Compiler c, const std::string& name, const LibrarySpec& spec, const std::string& manifest);
    // Starts the loader on this cache.
    bool init() const;

private:
    fs::path tmp_;
    fs::path root_;
};

}  // namespace overlay_test
