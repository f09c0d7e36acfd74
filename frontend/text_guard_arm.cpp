#include "frontend/text_guard_arm.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>

#include "cdrom/iso_reader.h"
#include "config/ps1_exe_parser.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"

// The text of the game compiled into this program; programs built without one leave these
// unresolved (null).
extern const uint8_t k_psx_game_text_image[] __attribute__((weak));
extern const uint32_t k_psx_game_text_image_base __attribute__((weak));
extern const uint32_t k_psx_game_text_image_size __attribute__((weak));

namespace {

using Kestravin::PS1ExeParser;

constexpr uint32_t kPhysMask = 0x1FFFFFFF;
constexpr size_t kNameMax = 64;
constexpr size_t kSystemCnfBytes = 2048;  // one sector holds any SYSTEM.CNF
// An executable whose text is larger than RAM is no PS-X EXE of this console: nothing of that
// size is read into memory.
constexpr size_t kMaxExeBytes = PS1ExeParser::kHeaderSize + PS1ExeParser::kMaxCodeSize;

std::unique_ptr<uint8_t[]> s_image;  // what the guard holds; replaced only after a new one is in

std::unique_ptr<uint8_t[]> allocate(size_t n) { return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]); }

// Where the compiled game's text overlaps the image, the image takes the compiled bytes: the guard
// compares RAM against what the compiled code was made from. Each page of the image that the
// compiled game does not hold as it is (not compiled at all, or compiled from other bytes) is
// marked as changed code, so that everything the executable holds runs, natively where it matches
// and interpreted where it does not. Returns how many bytes differ (uncompiled ones included).
uint32_t take_compiled_text(uint8_t* image, uint32_t base, uint32_t size)
{
    if (&k_psx_game_text_image_base == nullptr || &k_psx_game_text_image_size == nullptr ||
        k_psx_game_text_image == nullptr) {
        return 0;
    }
    constexpr uint64_t kPage = 0x1000;
    const uint64_t compiled_lo = k_psx_game_text_image_base & kPhysMask;
    const uint64_t compiled_hi = compiled_lo + k_psx_game_text_image_size;
    const uint64_t end = uint64_t(base) + size;
    uint32_t total = 0;
    for (uint64_t page = base & ~(kPage - 1); page < end; page += kPage) {
        const uint64_t lo = std::max<uint64_t>(page, base);
        const uint64_t hi = std::min(page + kPage, end);
        uint32_t differ = 0;
        for (uint64_t a = lo; a < hi; ++a) {
            if (a < compiled_lo || a >= compiled_hi) {
                ++differ;
                continue;
            }
            uint8_t& mine = image[a - base];
            const uint8_t compiled = k_psx_game_text_image[a - compiled_lo];
            differ += mine != compiled;
            mine = compiled;
        }
        if (differ != 0) {
            dirty_ram_mark_changed_code(uint32_t(lo), uint32_t(hi - lo));
        }
        total += differ;
    }
    return total;
}

// The guard holds `buffer`, whose text starts `offset` bytes in.
void register_image(std::unique_ptr<uint8_t[]> buffer, size_t offset, uint32_t base, uint32_t size)
{
    uint8_t* text = buffer.get() + offset;
    if (const uint32_t differ = take_compiled_text(text, base, size)) {
        psx_log("WARNING: the game executable differs from the compiled game in %u byte(s) — that code runs "
                "through the interpreter",
                differ);
    }
    dirty_ram_register_text_image(base, text, size);
    s_image = std::move(buffer);
}

// A whole PS-X EXE as read, its text starting after the header.
struct ExeFile {
    std::unique_ptr<uint8_t[]> bytes;
    uint32_t size = 0;  // the whole file
    std::string name;   // for the log: the name on the disc, empty for the local file
};

bool read_local_exe(const std::string& exe_path, ExeFile& out)
{
    std::string bytes;
    if (file_io_read_regular(exe_path, kMaxExeBytes, bytes) != FileReadResult::Ok ||
        bytes.size() <= PS1ExeParser::kHeaderSize) {
        return false;
    }
    out.bytes = allocate(bytes.size());
    if (!out.bytes) {
        return false;
    }
    std::memcpy(out.bytes.get(), bytes.data(), bytes.size());
    out.size = uint32_t(bytes.size());
    return true;
}

// The executable of that name in the disc's root, else the boot file SYSTEM.CNF names.
bool read_disc_exe(const std::string& exe_path, const std::string& disc_path, ExeFile& out)
{
    PS1::ISOReader reader;
    if (!reader.Open(disc_path)) {
        return false;
    }
    PS1::ISOFileEntry entry;
    const size_t slash = exe_path.find_last_of("/\\");
    std::string candidate = slash == std::string::npos ? exe_path : exe_path.substr(slash + 1);
    bool found = !candidate.empty() && reader.FindFile(candidate, entry);
    if (!found) {
        uint8_t cnf[kSystemCnfBytes] = {};
        const size_t got = reader.ReadFile("SYSTEM.CNF", cnf, sizeof cnf - 1);
        if (got > 0) {
            candidate = system_cnf_boot_name(cnf, got);
            found = !candidate.empty() && reader.FindFile(candidate, entry);
        }
    }
    if (!found || entry.size <= PS1ExeParser::kHeaderSize || entry.size > kMaxExeBytes) {
        return false;
    }
    out.bytes = allocate(entry.size);
    if (!out.bytes) {
        return false;
    }
    const size_t read = reader.ReadFile(candidate, out.bytes.get(), entry.size);
    if (read <= PS1ExeParser::kHeaderSize) {
        return false;
    }
    out.size = uint32_t(read);
    out.name = candidate;
    return true;
}

bool same_bytes(const ExeFile& a, const ExeFile& b)
{
    return a.size == b.size && std::memcmp(a.bytes.get(), b.bytes.get(), a.size) == 0;
}

void arm_with(ExeFile exe, uint32_t load_address)
{
    const uint32_t size = exe.size - PS1ExeParser::kHeaderSize;
    const std::string source = exe.name.empty() ? "local EXE" : "disc " + exe.name;
    register_image(std::move(exe.bytes), PS1ExeParser::kHeaderSize, load_address & kPhysMask, size);
    psx_log("text image guard armed (0x%08X..0x%08X, %s)", load_address, load_address + size, source.c_str());
}

}  // namespace

std::string system_cnf_boot_name(const uint8_t* bytes, size_t size)
{
    std::string lower(reinterpret_cast<const char*>(bytes), size);
    for (char& c : lower) {
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    const size_t key = lower.find("cdrom:");
    if (key == std::string::npos) {
        return {};
    }
    size_t p = key + 6;
    while (p < size && (bytes[p] == '\\' || bytes[p] == '/')) {
        ++p;
    }
    std::string name;
    for (; p < size; ++p) {
        const char c = char(bytes[p]);
        if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') {
            break;
        }
        name += c;
        if (name.size() > kNameMax) {
            break;
        }
    }
    const size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

void arm_text_image_guard(const std::string& exe_path, uint32_t load_address, const std::string& disc_path)
{
    ExeFile local;
    ExeFile disc;
    const bool have_local = !exe_path.empty() && read_local_exe(exe_path, local);
    // The BIOS loads the disc's executable, whatever lies beside game.toml: when the two differ,
    // the guard must compare RAM with what the disc holds, or changed code would run as compiled.
    const bool have_disc = !disc_path.empty() && read_disc_exe(exe_path, disc_path, disc);
    if (have_local && (!have_disc || same_bytes(local, disc))) {
        arm_with(std::move(local), load_address);
    } else if (have_disc) {
        arm_with(std::move(disc), load_address);
    } else {
        psx_log("WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) — native text dispatch will "
                "be conservative");
    }
}
