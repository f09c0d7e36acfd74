// The PS-X EXEs of the test programs against their ELFs (read through the section headers,
// independently of the writer, which works from the program headers), and the writer's
// refusals on malformed or unloadable input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/elf_symbols.h"
#include "tools/psxexe/psxexe.h"

namespace {

using Bytes = std::vector<uint8_t>;

// EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void. A
// file that cannot be opened records a failure and comes back empty, which the size assertions on
// the ELF and the EXE then stop on.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Little-endian read without a bounds check, so callers assert the size first. The top byte is
// widened to unsigned before the shift, because a promoted int would take a byte of 0x80 or more
// into its sign bit.
uint32_t u32(const Bytes& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// Inverse of u32: it overwrites four bytes in place and never grows the buffer, so the field must
// already exist.
void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A missing symbol is recorded as a failure of its own and yields 0, so the caller's remaining
// checks still run.
uint32_t symbol_value(const Bytes& elf, const char* name) {
    const std::optional<uint32_t> value = elf_find_symbol(elf, name);
    if (!value) ADD_FAILURE() << "no symbol " << name;
    return value.value_or(0);
}

TEST(PsxExe, TestProgramsMatchTheirElf) {
    // ELF section constants: the SHF_ALLOC flag and the section types SHT_PROGBITS (bytes in the
    // file) and SHT_NOBITS (memory only).
    constexpr uint32_t kAlloc = 2, kProgbits = 1, kNobits = 8;
    for (const char* name : {"alu", "data_bss", "checksum"}) {
        SCOPED_TRACE(name);
        const std::string base = (std::filesystem::path(KESTRAVIN_MIPS_DIR) / name).string();
        const Bytes elf = read_file(base + ".elf");
        const Bytes exe = read_file(base + ".exe");
        const Bytes bin = read_file(base + ".bin");
        // An ELF32 header is 52 bytes and the EXE header fills one 2048-byte sector. These bounds
        // make the fixed-offset reads below valid.
        ASSERT_GT(elf.size(), 52u);
        ASSERT_GT(exe.size(), 2048u);
        const auto sections = elf_sections(elf);

        EXPECT_EQ(std::string(reinterpret_cast<const char*>(exe.data()), 8), "PS-X EXE");
        for (size_t i = 8; i < 0x10; ++i) EXPECT_EQ(exe[i], 0) << "byte " << i;
        const uint32_t pc0 = u32(exe, 0x10), gp0 = u32(exe, 0x14), t_addr = u32(exe, 0x18),
                       t_size = u32(exe, 0x1C), b_addr = u32(exe, 0x28), b_size = u32(exe, 0x2C);
        // Offset 24 of the ELF header is e_entry. The same address is also looked up as a symbol,
        // so the header and the symbol table must agree.
        EXPECT_EQ(pc0, u32(elf, 24));
        EXPECT_EQ(pc0, symbol_value(elf, "_start"));
        EXPECT_EQ(gp0, symbol_value(elf, "_gp"));
        EXPECT_EQ(t_addr, 0x80010000u);
        EXPECT_EQ(u32(exe, 0x20), 0u);  // d_addr
        EXPECT_EQ(u32(exe, 0x24), 0u);  // d_size
        // The initial stack pointer lies 16 bytes below 0x80200000, the end of RAM used further
        // down.
        EXPECT_EQ(u32(exe, 0x30), 0x801FFFF0u);
        EXPECT_EQ(u32(exe, 0x34), 0u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(exe.data() + 0x4C)),
                  "Sony Computer Entertainment Inc. for North America area");

        // What the loader accepts: exact size, whole sectors, inside RAM.
        ASSERT_EQ(exe.size(), 2048u + t_size);
        EXPECT_EQ(t_size % 2048, 0u);
        // The sum is made in 64 bits, so a huge t_size cannot wrap round and pass as a small
        // address.
        EXPECT_LE(uint64_t{t_addr} + t_size, 0x80200000u);

        // Every loadable section's bytes sit at their address; nothing else is non-zero.
        Bytes expected(t_size, 0);
        // The start values make min and max work from the first section. A bss_end still at 0
        // after the loop means that no BSS was found.
        uint32_t bss_start = 0xFFFFFFFF, bss_end = 0;
        for (const ElfSection& s : sections) {
            // Sections without the alloc flag, such as symbol and string tables, are not part of
            // the memory image.
            if (!(s.flags & kAlloc) || s.size == 0) continue;
            // NOBITS sections have no bytes in the file to copy; they only widen the BSS range.
            if (s.type == kNobits) {
                bss_start = std::min(bss_start, s.addr);
                bss_end = std::max(bss_end, s.addr + s.size);
                continue;
            }
            // An allocated section of another type stops the test here, since the comparison below
            // knows how to place only plain program bytes.
            ASSERT_EQ(s.type, kProgbits) << s.name;
            // These two bounds keep the memcpy inside expected, which covers exactly t_addr to
            // t_addr + t_size.
            ASSERT_GE(s.addr, t_addr) << s.name;
            ASSERT_LE(s.addr + s.size, t_addr + t_size) << s.name;
            memcpy(expected.data() + (s.addr - t_addr), elf.data() + s.offset, s.size);
        }
        EXPECT_TRUE(Bytes(exe.begin() + 2048, exe.end()) == expected);
        if (bss_end == 0) {
            EXPECT_EQ(b_addr, 0u);
            EXPECT_EQ(b_size, 0u);
        } else {
            // The header describes one range, so it must run from the lowest NOBITS start to the
            // highest end, with gaps between such sections included.
            EXPECT_EQ(b_addr, bss_start);
            EXPECT_EQ(b_size, bss_end - bss_start);
        }
        // Of the three programs only alu may lack a BSS. For the others a zero size would mean
        // that the branch above had tested nothing.
        if (std::string(name) != "alu") {
            EXPECT_GT(b_size, 0u);
        }

        // The raw image is the same bytes without the header and the padding.
        ASSERT_LE(bin.size(), t_size);
        EXPECT_TRUE(std::equal(bin.begin(), bin.end(), exe.begin() + 2048));
    }
}

// Minimal ELF32 little-endian MIPS executable with one program header per segment.
struct Segment {
    uint32_t vaddr;
    Bytes bytes;
    // Size in memory. What exceeds bytes.size() is the BSS tail: 8 bytes with a memsz of 0x20
    // leave 0x18 bytes of BSS.
    uint32_t memsz;
};

// Lays out the file header, then the program headers, then the segment bytes in order. No section
// headers are written, so such a file has no symbols.
Bytes make_elf(uint32_t entry, const std::vector<Segment>& segments) {
    Bytes elf(52 + 32 * segments.size(), 0);
    // After the magic come the class (1 is 32-bit), the byte order (1 is little-endian) and the
    // version. The refusal rows change the class and byte order at offsets 4 and 5.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
    memcpy(elf.data(), ident, sizeof ident);
    elf[16] = 2;   // ET_EXEC
    elf[18] = 8;   // EM_MIPS
    elf[20] = 1;
    put32(elf, 24, entry);
    put32(elf, 28, 52);
    elf[40] = 52;
    elf[42] = 32;
    // Only the low byte of the count is written, so this helper holds at most 255 segments.
    elf[44] = static_cast<uint8_t>(segments.size());
    for (size_t k = 0; k < segments.size(); ++k) {
        const size_t ph = 52 + 32 * k;
        put32(elf, ph, 1);  // PT_LOAD
        // The current end of the file is where this segment's bytes will land, so the offset must
        // be stored before the insert. With two segments the first lies at 52 + 64 = 116; if it
        // has 16 bytes, the second lies at 132.
        put32(elf, ph + 4, static_cast<uint32_t>(elf.size()));
        put32(elf, ph + 8, segments[k].vaddr);
        put32(elf, ph + 12, segments[k].vaddr);
        put32(elf, ph + 16, static_cast<uint32_t>(segments[k].bytes.size()));
        put32(elf, ph + 20, segments[k].memsz);
        elf.insert(elf.end(), segments[k].bytes.begin(), segments[k].bytes.end());
    }
    return elf;
}

// Values wrap at 256. Byte 2048 of pattern(2049, 1) is 1, so the single byte in the second sector
// still differs from zero padding.
Bytes pattern(size_t n, uint8_t first) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

TEST(PsxExe, SegmentsWithGapsPadToWholeSectors) {
    struct Row {
        const char* name;
        std::vector<Segment> segments;
        uint32_t t_size, b_addr, b_size;
    };
    // In the first row the file bytes end at 0x80010108, which is 0x108 bytes from the base and
    // pads to 0x800; the BSS begins there. In the last row the distant BSS does not lengthen the
    // body.
    const Row rows[] = {
        {"two segments with a gap and BSS",
         {{0x80010000, pattern(16, 1), 16}, {0x80010100, pattern(8, 0x80), 0x20}}, 0x800, 0x80010108, 0x18},
        {"exactly one sector", {{0x80010000, pattern(2048, 1), 2048}}, 0x800, 0, 0},
        {"one byte over a sector", {{0x80010000, pattern(2049, 1), 2049}}, 0x1000, 0, 0},
        {"BSS-only segment after data",
         {{0x80010000, pattern(4, 1), 4}, {0x80020000, {}, 0x100}}, 0x800, 0x80020000, 0x100},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Bytes exe;
        std::string error;
        PsxExeOptions options;
        // Distinct address and size values show that each reaches its own header field.
        options.stack_addr = 0x801FFF00;
        options.stack_size = 0x100;
        ASSERT_TRUE(psxexe_from_elf(make_elf(0x80010000, r.segments), options, exe, error)) << error;
        ASSERT_EQ(exe.size(), 2048u + r.t_size);
        EXPECT_EQ(u32(exe, 0x18), 0x80010000u);
        EXPECT_EQ(u32(exe, 0x1C), r.t_size);
        EXPECT_EQ(u32(exe, 0x28), r.b_addr);
        EXPECT_EQ(u32(exe, 0x2C), r.b_size);
        EXPECT_EQ(u32(exe, 0x14), 0u);  // no _gp symbol
        EXPECT_EQ(u32(exe, 0x30), 0x801FFF00u);
        EXPECT_EQ(u32(exe, 0x34), 0x100u);
        Bytes expected(r.t_size, 0);
        for (const Segment& s : r.segments)
            std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + (s.vaddr - 0x80010000));
        EXPECT_TRUE(Bytes(exe.begin() + 2048, exe.end()) == expected);
    }
}

TEST(PsxExe, RefusesMalformedOrUnloadableElf) {
    const Bytes good = make_elf(0x80010000, {{0x80010000, pattern(64, 1), 64}});
    // Each change is made to a fresh copy, so rows cannot affect one another and the good file
    // stays intact for the final check.
    auto mutated = [&](const std::function<void(Bytes&)>& change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Row {
        const char* name;
        Bytes elf;
        const char* message;
    };
    // Every row must reach its own refusal. The row with segment bytes past the end raises both
    // sizes, so that file bytes do not also exceed memory. BSS of 0x200000 from 0x80010000 ends at
    // 0x80210000, beyond RAM. In the padding row the 0x100 bytes end exactly at 0x80200000 and
    // fit; only rounding up to 2048 bytes overflows.
    const Row rows[] = {
        {"too short for a header", Bytes(good.begin(), good.begin() + 40), "not an ELF file"},
        {"wrong magic", mutated([](Bytes& b) { b[1] = 'X'; }), "not an ELF file"},
        {"big-endian", mutated([](Bytes& b) { b[5] = 2; }), "32-bit little-endian"},
        {"64-bit", mutated([](Bytes& b) { b[4] = 2; }), "32-bit little-endian"},
        {"another machine", mutated([](Bytes& b) { b[18] = 3; }), "not a MIPS ELF"},
        {"relocatable object", mutated([](Bytes& b) { b[16] = 1; }), "not a linked executable"},
        {"program headers past the end", mutated([](Bytes& b) { put32(b, 28, 0xFFFFFFF0); }),
         "program headers lie outside the file"},
        {"too many program headers", mutated([](Bytes& b) { b[44] = 0xFF; b[45] = 0xFF; }),
         "program headers lie outside the file"},
        {"segment bytes past the end", mutated([](Bytes& b) { put32(b, 52 + 16, 0x7FFFFFFF); put32(b, 52 + 20, 0x7FFFFFFF); }),
         "reaches past the end of the file"},
        {"file bytes exceed memory", mutated([](Bytes& b) { put32(b, 52 + 20, 16); }), "more file bytes than memory"},
        {"uncached segment", mutated([](Bytes& b) { put32(b, 52 + 8, 0xA0010000); }), "outside RAM"},
        {"segment below RAM", mutated([](Bytes& b) { put32(b, 52 + 8, 0x00010000); }), "outside RAM"},
        {"BSS past the end of RAM", mutated([](Bytes& b) { put32(b, 52 + 20, 0x200000); }), "outside RAM"},
        {"entry outside KSEG0", mutated([](Bytes& b) { put32(b, 24, 0x00001000); }), "not in KSEG0"},
        {"no loadable bytes", make_elf(0x80010000, {{0x80010000, {}, 64}}), "no loadable bytes"},
        {"padding overflows RAM", make_elf(0x801FFF00, {{0x801FFF00, pattern(0x100, 1), 0x100}}), "overflows RAM"},
        {"overlapping segments",
         make_elf(0x80010000, {{0x80010000, pattern(32, 1), 32}, {0x80010010, pattern(32, 1), 32}}), "overlap"},
        {"data after BSS",
         make_elf(0x80010000, {{0x80010000, pattern(16, 1), 64}, {0x80010100, pattern(16, 1), 16}}),
         "follow the BSS start"},
    };
    for (const Row& r : rows) {
        // Filled beforehand, to show that a refusal empties the output instead of leaving old
        // bytes in it.
        Bytes exe = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(psxexe_from_elf(r.elf, PsxExeOptions{}, exe, error)) << r.name;
        EXPECT_TRUE(exe.empty()) << r.name;
        EXPECT_NE(error.find(r.message), std::string::npos) << r.name << ": " << error;
    }
    Bytes exe;
    std::string error;
    // The unchanged file is accepted, so the refusals of its mutated copies come from the change
    // made and not from a flaw in make_elf.
    EXPECT_TRUE(psxexe_from_elf(good, PsxExeOptions{}, exe, error)) << error;
}

}  // namespace
