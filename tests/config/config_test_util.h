// Small helpers for the configuration tests: a scratch directory, file writers and PS-X EXE images.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace config_test {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "kv-config-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        path_ = fs::canonical(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& text)
{
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + p.string());
    }
}

inline void write_bytes(const fs::path& p, const std::vector<uint8_t>& bytes)
{
    write_file(p, std::string(bytes.begin(), bytes.end()));
}

inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void put32(std::vector<uint8_t>& b, size_t offset, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = uint8_t(v >> (8 * i));
    }
}

struct ExeSpec {
    uint32_t pc0 = 0x80010000;
    uint32_t t_addr = 0x80010000;
    uint32_t t_size = 0x800;
    uint32_t b_addr = 0;
    uint32_t b_size = 0;
    uint32_t stack_word = 0;   // the word at 0x38
    uint8_t fill = 0x11;       // payload byte
};

// A PS-X EXE image whose payload is exactly t_size bytes of `fill`.
inline std::vector<uint8_t> make_exe(const ExeSpec& s)
{
    std::vector<uint8_t> b(2048 + size_t(s.t_size), s.fill);
    std::fill(b.begin(), b.begin() + 2048, 0);
    std::memcpy(b.data(), "PS-X EXE", 8);
    put32(b, 0x10, s.pc0);
    put32(b, 0x18, s.t_addr);
    put32(b, 0x1C, s.t_size);
    put32(b, 0x28, s.b_addr);
    put32(b, 0x2C, s.b_size);
    put32(b, 0x38, s.stack_word);
    return b;
}

}  // namespace config_test
