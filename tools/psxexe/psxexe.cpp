/*
 * Converts a linked 32-bit little-endian MIPS ELF into a PS-X EXE: a 2048-byte header followed by
 * one contiguous memory image. Loadable segments are split into file-backed and zero-filled
 * ranges; the first are sorted, checked for overlap and laid out by address, the second merged
 * into a single BSS span named in the header. The output is built only after the last check, so a
 * failed conversion leaves it empty, with the reason in the error string.
 */
#include "tools/psxexe/psxexe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kHeaderSize = 2048;
constexpr uint32_t kRamStart = 0x80000000u;  // KSEG0 view of the 2 MB of RAM
constexpr uint32_t kRamEnd = 0x80200000u;
constexpr uint32_t kKseg0End = 0xA0000000u;
constexpr char kRegionMarker[] = "Sony Computer Entertainment Inc. for North America area";

constexpr uint16_t kElfTypeExec = 2;
constexpr uint16_t kElfMachineMips = 8;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint32_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// True when [offset, offset + count * each) lies inside the file.
bool in_file(size_t file_size, uint64_t offset, uint64_t count, uint64_t each) {
    // The offset test comes first so that the subtraction can't wrap. Callers pass counts and
    // sizes of 32 bits or fewer, so the 64-bit product can't overflow.
    return offset <= file_size && count * each <= file_size - offset;
}

struct Range {
    uint32_t start;
    uint32_t end;  // exclusive; ranges are checked to end at or below kRamEnd
    // Used only for loaded ranges; BSS ranges carry 0.
    uint32_t file_offset;
};

bool fail(std::string& error, const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0) {
    char text[256];
    snprintf(text, sizeof text, format, a, b, c);
    error = text;
    return false;
}

// Value of the symbol `_gp` (the linker's small-data base), or 0 when the ELF has none.
uint32_t find_gp(const std::vector<uint8_t>& elf) {
    const uint8_t* e = elf.data();
    const uint32_t shoff = rd32(e + 32);
    const uint16_t shentsize = rd16(e + 46), shnum = rd16(e + 48);
    // A missing or malformed section table isn't an error: the conversion goes on with a gp of 0.
    if (shoff == 0 || shentsize < kShdrSize || !in_file(elf.size(), shoff, shnum, shentsize)) return 0;
    for (uint32_t s = 0; s < shnum; ++s) {
        const uint8_t* sh = e + shoff + s * shentsize;
        if (rd32(sh + 4) != kShtSymtab) continue;
        // For a symbol table, the link field is the section index of the string table that holds
        // its names.
        const uint32_t symoff = rd32(sh + 16), symsize = rd32(sh + 20), link = rd32(sh + 24);
        if (link >= shnum || !in_file(elf.size(), symoff, symsize / kSymSize, kSymSize)) continue;
        const uint8_t* strsh = e + shoff + link * shentsize;
        const uint32_t stroff = rd32(strsh + 16), strsize = rd32(strsh + 20);
        if (!in_file(elf.size(), stroff, strsize, 1)) continue;
        for (uint32_t k = 0; k < symsize / kSymSize; ++k) {
            const uint8_t* sym = e + symoff + k * kSymSize;
            const uint32_t name = rd32(sym);
            if (static_cast<uint64_t>(name) + 4 > strsize) continue;  // "_gp" plus its terminator must fit
            // Comparing four bytes takes in the terminator, so a longer name such as _gp_disp
            // doesn't match.
            if (memcmp(e + stroff + name, "_gp", 4) == 0) return rd32(sym + 4);
        }
    }
    return 0;
}

}  // namespace

bool psxexe_from_elf(const std::vector<uint8_t>& elf, const PsxExeOptions& options,
                     std::vector<uint8_t>& exe, std::string& error) {
    exe.clear();
    const uint8_t* e = elf.data();
    // The size test must come first, since the fixed header fields below are read without further
    // checks. The literal is split because E is a hex digit and would be absorbed into the \x7f
    // escape.
    if (elf.size() < kEhdrSize || memcmp(e, "\x7f" "ELF", 4) != 0) return fail(error, "not an ELF file");
    if (e[4] != 1 || e[5] != 1) return fail(error, "not a 32-bit little-endian ELF");
    if (rd16(e + 18) != kElfMachineMips) return fail(error, "not a MIPS ELF (machine %u)", rd16(e + 18));
    if (rd16(e + 16) != kElfTypeExec) return fail(error, "not a linked executable (ELF type %u)", rd16(e + 16));

    const uint32_t entry = rd32(e + 24), phoff = rd32(e + 28);
    const uint16_t phentsize = rd16(e + 42), phnum = rd16(e + 44);
    if (phentsize < kPhdrSize || !in_file(elf.size(), phoff, phnum, phentsize))
        return fail(error, "program headers lie outside the file");

    std::vector<Range> data, bss;
    for (uint32_t k = 0; k < phnum; ++k) {
        const uint8_t* ph = e + phoff + k * phentsize;
        if (rd32(ph) != kPtLoad) continue;
        const uint32_t offset = rd32(ph + 4), vaddr = rd32(ph + 8);
        const uint32_t filesz = rd32(ph + 16), memsz = rd32(ph + 20);
        if (memsz == 0) continue;
        if (filesz > memsz) return fail(error, "segment at 0x%08X has more file bytes than memory", vaddr);
        if (!in_file(elf.size(), offset, filesz, 1))
            return fail(error, "segment at 0x%08X reaches past the end of the file", vaddr);
        // Summed in 64 bits, because vaddr + memsz could wrap in 32 and look small. Passing this
        // check also keeps the range ends computed below from wrapping.
        if (vaddr < kRamStart || static_cast<uint64_t>(vaddr) + memsz > kRamEnd)
            return fail(error, "segment 0x%08X-0x%08X lies outside RAM (0x80000000-0x80200000)", vaddr,
                        static_cast<uint32_t>(vaddr + memsz));
        // A segment at 0x80010000 with 0x100 file bytes and 0x300 in memory yields data up to
        // 0x80010100 and BSS from there to 0x80010300.
        if (filesz > 0) data.push_back({vaddr, vaddr + filesz, offset});
        if (memsz > filesz) bss.push_back({vaddr + filesz, vaddr + memsz, 0});
    }
    if (data.empty()) return fail(error, "no loadable bytes");
    std::sort(data.begin(), data.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    for (size_t k = 1; k < data.size(); ++k) {
        // Once sorted, comparing neighbours is enough to find an overlap; ranges that merely touch
        // pass, as end is exclusive.
        if (data[k].start < data[k - 1].end)
            return fail(error, "segments at 0x%08X and 0x%08X overlap", data[k - 1].start, data[k].start);
    }

    const uint32_t t_addr = data.front().start;
    const uint32_t data_end = data.back().end;
    // Rounds up to whole 2048-byte blocks: 2049 bytes become 4096.
    const uint32_t t_size = (data_end - t_addr + kHeaderSize - 1) / kHeaderSize * kHeaderSize;
    if (static_cast<uint64_t>(t_addr) + t_size > kRamEnd)
        return fail(error, "padded code 0x%08X-0x%08X overflows RAM", t_addr, t_addr + t_size);
    if (entry < kRamStart || entry >= kKseg0End) return fail(error, "entry point 0x%08X is not in KSEG0", entry);

    // The loader zeroes BSS after copying the payload, so nothing loaded may follow its start.
    uint32_t b_addr = 0, b_size = 0;
    if (!bss.empty()) {
        uint32_t b_end = 0;
        b_addr = bss.front().start;
        for (const Range& r : bss) {
            // The header gets a single BSS range, so gaps between several are covered too:
            // 0x80020000-0x80020100 and 0x80020400-0x80020500 become one range of 0x500 bytes.
            b_addr = std::min(b_addr, r.start);
            b_end = std::max(b_end, r.end);
        }
        if (data_end > b_addr)
            return fail(error, "loaded bytes up to 0x%08X follow the BSS start 0x%08X", data_end, b_addr);
        b_size = b_end - b_addr;
    }

    // The zero fill supplies the padding, the gaps between segments and the header fields not set
    // below.
    exe.assign(kHeaderSize + t_size, 0);
    uint8_t* h = exe.data();
    memcpy(h, "PS-X EXE", 8);
    wr32(h + 0x10, entry);
    wr32(h + 0x14, find_gp(elf));
    wr32(h + 0x18, t_addr);
    wr32(h + 0x1C, t_size);
    wr32(h + 0x28, b_addr);
    wr32(h + 0x2C, b_size);
    wr32(h + 0x30, options.stack_addr);
    wr32(h + 0x34, options.stack_size);
    memcpy(h + 0x4C, kRegionMarker, sizeof kRegionMarker - 1);
    // Each range lands at its distance from t_addr, so the payload mirrors memory and can be
    // loaded as one block.
    for (const Range& r : data) memcpy(h + kHeaderSize + (r.start - t_addr), e + r.file_offset, r.end - r.start);
    return true;
}
