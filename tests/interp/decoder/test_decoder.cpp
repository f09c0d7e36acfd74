// Decoder checks against words produced by the assembler (encodings.S), plus the supported-word
// rules swept over every opcode, funct and sub-op.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "interp/mips_decoder.h"
#include "interp/mips_disasm.h"

namespace {

// Address given to the first word of the image. The branch targets expected in the tables are
// absolute, so they depend on this base and on each line's position in encodings.S: "bltz $4, .+8"
// is entry 32, sits at 0x80010080 and goes to 0x80010088.
constexpr uint32_t kImageBase = 0x80010000u;

// lines and words run in parallel: entry i of one belongs to entry i of the other. That holds
// while each kept source line assembles to exactly one word, which ImageHoldsOneWordPerSourceLine
// checks.
struct Listing {
    std::map<std::string, uint32_t> index_of;  // instruction text -> position
    std::vector<std::string> lines;
    std::vector<uint32_t> words;
};

// A blank string has to return early, because substr with npos as its start would throw. Stripping
// the carriage return lets a source with CRLF line ends match the texts in the tables.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// A file that cannot be opened raises no failure here: its list just stays empty. The size checks
// of the first test and the lookup in assembled() then report it.
Listing load_listing() {
    Listing l;
    std::ifstream src(DECODER_ENCODINGS_SRC);
    std::string line;
    while (std::getline(src, line)) {
        // Without a '#', find returns npos and substr keeps the whole line. The comment goes
        // before the trim, so "  jr $31  # return" becomes "jr $31".
        line = trim(line.substr(0, line.find('#')));
        // Blank lines, directives and labels produce no word of their own and must not take a
        // position. The empty test comes first because line[0] and back() need a character.
        if (line.empty() || line[0] == '.' || line.back() == ':') continue;
        // The size before the push is the position this line is about to get. A repeated
        // instruction text keeps its last position here, while lines holds both.
        l.index_of[line] = static_cast<uint32_t>(l.lines.size());
        l.lines.push_back(line);
    }
    std::ifstream bin(DECODER_ENCODINGS_BIN, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
    // Writing the bound as i + 4 <= size drops an incomplete last word and avoids the unsigned
    // wrap that size - 4 would give on an empty file.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        uint32_t w;
        // memcpy reads the word without alignment or aliasing trouble. The bytes are taken in the
        // host's order, so image and host must agree on it.
        memcpy(&w, bytes.data() + i, 4);
        l.words.push_back(w);
    }
    return l;
}

// The files are read at the first call, and every later caller shares that one immutable listing.
const Listing& listing() {
    static const Listing l = load_listing();
    return l;
}

struct Assembled {
    uint32_t word = 0;
    uint32_t pc = 0;
    MipsInsn insn;
};

// The assembled word of one line of encodings.S.
Assembled assembled(const std::string& text) {
    const Listing& l = listing();
    auto it = l.index_of.find(text);
    // The second condition covers an image shorter than the source, where the text is known but
    // has no word. The failure is not fatal, since ASSERT macros need a void function; the caller
    // gets a default value and goes on with its next row.
    if (it == l.index_of.end() || it->second >= l.words.size()) {
        ADD_FAILURE() << "no assembled word for '" << text << "'";
        return {};
    }
    Assembled a;
    a.word = l.words[it->second];
    a.pc = kImageBase + 4 * it->second;
    a.insn = mips_decode(a.word);
    return a;
}

// Bit r stands for register r, so regs({8, 9}) is 0x300. regs({0}) is 1, which differs from the 0
// of an empty set; RegisterUse relies on that difference. Numbers must stay within 0 to 31, as a
// wider shift is undefined.
uint32_t regs(std::initializer_list<int> list) {
    uint32_t m = 0;
    for (int r : list) m |= 1u << r;
    return m;
}

// Returning std::string makes EXPECT_EQ compare characters; two plain char pointers would be
// compared by address.
std::string disasm(uint32_t word, uint32_t pc) {
    char text[64];
    mips_disasm(word, pc, text, sizeof text);
    return text;
}

// The word splits into opcode 9, rs 29, rt 29 and immediate 0xFFE8, which sign-extends to -24. A
// decoder that can no longer run at compile time breaks the build here.
static_assert(mips_decode(0x27BDFFE8u).op == MipsOp::ADDIU && mips_decode(0x27BDFFE8u).simm == -24,
              "decoding must stay usable in constant expressions");

TEST(MipsDecoder, ImageHoldsOneWordPerSourceLine) {
    const Listing& l = listing();
    // Catches a missing or nearly empty source, which would otherwise let the size comparisons
    // below pass with nothing in them.
    ASSERT_GT(l.lines.size(), 70u);
    // Fatal, because the subtraction below is unsigned: fewer words than lines would wrap to a
    // huge count.
    ASSERT_GE(l.words.size(), l.lines.size());
    // Only the section's alignment padding may follow.
    EXPECT_LT((l.words.size() - l.lines.size()) * 4, 16u);
    for (size_t i = l.lines.size(); i < l.words.size(); ++i) EXPECT_EQ(l.words[i], 0u);
}

// Every field the decoder extracts shows up in the disassembly: registers, shift amount,
// sign- or zero-extended immediate, branch and jump targets, codes and GTE commands.
TEST(MipsDecoder, FieldsOfRealEncodings) {
    // source must equal a line of encodings.S after trimming, character for character, as it is
    // the lookup key. text is the exact output expected from the disassembler, with register names
    // in place of numbers.
    struct Row { const char* source; const char* text; };
    // Some rows sit at the edge of a field. "break 7" prints 0x1c00 because the assembler puts 7
    // ten bits up in the code field (7 << 10), while "syscall 5" keeps 5. The bne at 0x800100a0
    // uses the largest forward offset, 0x7FFF words past the delay slot, and the blez after it the
    // largest backward one, -0x8000 words.
    const Row rows[] = {
        {"nop", "nop"},
        {"sll $8, $9, 4", "sll t0, t1, 4"},
        {"srl $8, $9, 31", "srl t0, t1, 31"},
        {"sra $8, $9, 1", "sra t0, t1, 1"},
        {"sllv $8, $9, $10", "sllv t0, t1, t2"},
        {"srlv $8, $9, $10", "srlv t0, t1, t2"},
        {"srav $8, $9, $10", "srav t0, t1, t2"},
        {"jr $31", "jr ra"},
        {"jalr $9", "jalr t1"},
        {"jalr $4, $9", "jalr a0, t1"},
        {"jalr $0, $9", "jalr zero, t1"},
        {"syscall", "syscall"},
        {"syscall 5", "syscall 0x5"},
        {"break 7", "break 0x1c00"},
        {"mfhi $8", "mfhi t0"},
        {"mthi $9", "mthi t1"},
        {"mflo $10", "mflo t2"},
        {"mtlo $11", "mtlo t3"},
        {"mult $4, $5", "mult a0, a1"},
        {"multu $4, $5", "multu a0, a1"},
        {"div $0, $4, $5", "div a0, a1"},
        {"divu $0, $4, $5", "divu a0, a1"},
        {"add $2, $4, $5", "add v0, a0, a1"},
        {"addu $2, $4, $5", "addu v0, a0, a1"},
        {"sub $2, $4, $5", "sub v0, a0, a1"},
        {"subu $2, $4, $5", "subu v0, a0, a1"},
        {"and $2, $4, $5", "and v0, a0, a1"},
        {"or $2, $4, $5", "or v0, a0, a1"},
        {"xor $2, $4, $5", "xor v0, a0, a1"},
        {"nor $2, $4, $5", "nor v0, a0, a1"},
        {"slt $2, $4, $5", "slt v0, a0, a1"},
        {"sltu $2, $4, $5", "sltu v0, a0, a1"},
        {"bltz $4, .+8", "bltz a0, 0x80010088"},
        {"bgez $4, .-4", "bgez a0, 0x80010080"},
        {"bltzal $4, .+12", "bltzal a0, 0x80010094"},
        {"bgezal $0, .+16", "bgezal zero, 0x8001009c"},
        {"j 0x80012340", "j 0x80012340"},
        {"jal 0x8001fffc", "jal 0x8001fffc"},
        {"beq $4, $5, .+0x20", "beq a0, a1, 0x800100b8"},
        {"beq $0, $0, .-0x20", "beq zero, zero, 0x8001007c"},
        {"bne $4, $5, .+0x20000", "bne a0, a1, 0x800300a0"},
        {"blez $4, .-0x1fffc", "blez a0, 0x7fff00a8"},
        {"bgtz $4, .+4", "bgtz a0, 0x800100ac"},
        {"addi $8, $9, -1", "addi t0, t1, -1"},
        {"addiu $29, $29, -24", "addiu sp, sp, -24"},
        {"slti $8, $9, -32768", "slti t0, t1, -32768"},
        {"sltiu $8, $9, 0x7fff", "sltiu t0, t1, 32767"},
        {"andi $8, $9, 0xffff", "andi t0, t1, 0xffff"},
        {"ori $8, $9, 0x8000", "ori t0, t1, 0x8000"},
        {"xori $8, $9, 0x1234", "xori t0, t1, 0x1234"},
        {"lui $8, 0x8001", "lui t0, 0x8001"},
        {"mfc0 $8, $12", "mfc0 t0, $12"},
        {"cfc0 $8, $12", "cfc0 t0, $12"},
        {"mtc0 $9, $13", "mtc0 t1, $13"},
        {"ctc0 $9, $12", "ctc0 t1, $12"},
        {"rfe", "rfe"},
        {"mfc2 $8, $9", "mfc2 t0, $9"},
        {"cfc2 $8, $31", "cfc2 t0, $31"},
        {"mtc2 $9, $14", "mtc2 t1, $14"},
        {"ctc2 $9, $26", "ctc2 t1, $26"},
        {"c2 0x0180001", "cop2 0x0180001"},
        {"lb $8, -4($29)", "lb t0, -4(sp)"},
        {"lh $8, 2($4)", "lh t0, 2(a0)"},
        {"lwl $8, 3($4)", "lwl t0, 3(a0)"},
        {"lw $8, 0x7ffc($4)", "lw t0, 32764(a0)"},
        {"lbu $8, -1($0)", "lbu t0, -1(zero)"},
        {"lhu $8, -2($4)", "lhu t0, -2(a0)"},
        {"lwr $8, 0($4)", "lwr t0, 0(a0)"},
        {"sb $9, 1($4)", "sb t1, 1(a0)"},
        {"sh $9, 2($4)", "sh t1, 2(a0)"},
        {"swl $9, 3($4)", "swl t1, 3(a0)"},
        {"sw $9, -8($29)", "sw t1, -8(sp)"},
        {"swr $9, 0($4)", "swr t1, 0(a0)"},
        {"lwc2 $3, 8($4)", "lwc2 $3, 8(a0)"},
        {"swc2 $14, -8($29)", "swc2 $14, -8(sp)"},
    };
    std::map<std::string, bool> covered;
    for (const Row& r : rows) {
        Assembled a = assembled(r.source);
        EXPECT_TRUE(mips_is_valid(a.insn)) << r.source;
        EXPECT_EQ(disasm(a.word, a.pc), r.text) << r.source;
        covered[r.source] = true;
    }
    // Checks the opposite direction: operator[] inserts false for a line that no row named, so
    // adding an instruction to encodings.S without a row here fails the test.
    for (const std::string& line : listing().lines) EXPECT_TRUE(covered[line]) << line << " has no row";
}

TEST(MipsDecoder, HandWordsAndUnsupportedWordsDisassemble) {
    // These words are written by hand and hold no relative target, so a pc of 0 will do. The two
    // unsupported ones, opcode 0x11 and REGIMM rt 2, must print as raw data with all eight digits,
    // leading zero included.
    EXPECT_EQ(disasm(0x0000000F, 0), "sync");
    EXPECT_EQ(disasm(0x44000000, 0), ".word 0x44000000");
    EXPECT_EQ(disasm(0x04020000, 0), ".word 0x04020000");
}

TEST(MipsDecoder, ControlTransfers) {
    struct Row {
        const char* source;
        bool branch, jump, always;
        // 0 can mean "none" because a link to r0 is discarded; mips_links must then be false as
        // well, as for "jalr $0, $9".
        uint32_t link;     // register receiving pc + 8, 0 for none
        bool static_target;
    };
    // always is true just for the branches whose outcome follows from r0 alone: beq compares r0
    // with itself, and bgezal tests 0 >= 0. It stays false for jumps, although they transfer
    // unconditionally.
    const Row rows[] = {
        {"jr $31", false, true, false, 0, false},
        {"jalr $9", false, true, false, 31, false},
        {"jalr $4, $9", false, true, false, 4, false},
        {"jalr $0, $9", false, true, false, 0, false},  // the link goes to r0: nowhere
        {"bltz $4, .+8", true, false, false, 0, true},
        {"bgez $4, .-4", true, false, false, 0, true},
        {"bltzal $4, .+12", true, false, false, 31, true},
        {"bgezal $0, .+16", true, false, true, 31, true},
        {"j 0x80012340", false, true, false, 0, true},
        {"jal 0x8001fffc", false, true, false, 31, true},
        {"beq $4, $5, .+0x20", true, false, false, 0, true},
        {"beq $0, $0, .-0x20", true, false, true, 0, true},
        {"bne $4, $5, .+0x20000", true, false, false, 0, true},
        {"blez $4, .-0x1fffc", true, false, false, 0, true},
        {"bgtz $4, .+4", true, false, false, 0, true},
        {"addu $2, $4, $5", false, false, false, 0, false},
        {"syscall", false, false, false, 0, false},
        {"lw $8, 0x7ffc($4)", false, false, false, 0, false},
        {"rfe", false, false, false, 0, false},
    };
    for (const Row& r : rows) {
        const MipsInsn i = assembled(r.source).insn;
        const bool transfers = r.branch || r.jump;
        EXPECT_EQ(mips_is_branch(i), r.branch) << r.source;
        EXPECT_EQ(mips_is_jump(i), r.jump) << r.source;
        // Conditional goes by the kind of instruction, not its operands: "beq $0, $0" is still
        // conditional here even though mips_branch_always_taken is true for it.
        EXPECT_EQ(mips_is_conditional(i), r.branch) << r.source;
        EXPECT_EQ(mips_branch_always_taken(i), r.always) << r.source;
        EXPECT_EQ(mips_has_delay_slot(i), transfers) << r.source;
        EXPECT_EQ(mips_is_control_transfer(i), transfers) << r.source;
        EXPECT_EQ(mips_links(i), r.link != 0) << r.source;
        EXPECT_EQ(mips_link_reg(i), r.link) << r.source;
        EXPECT_EQ(mips_target_is_static(i), r.static_target) << r.source;
    }
    // Targets at the extremes of the offset and across a 256 MB region boundary.
    EXPECT_EQ(mips_branch_target(mips_decode(0x10007FFF), 0x80010000), 0x80030000u);
    // The offset counts from the delay slot: -0x8000 words is -0x20000 bytes, and 0x80010004 -
    // 0x20000 = 0x7FFF0004.
    EXPECT_EQ(mips_branch_target(mips_decode(0x10008000), 0x80010000), 0x7FFF0004u);
    // A jump takes its top four bits from the delay slot's address. The slot of 0x8FFFFFFC is
    // 0x90000000, so field 0x10 gives 0x90000040; using the jump's own address would give
    // 0x80000040.
    EXPECT_EQ(mips_branch_target(mips_decode(0x08000010), 0x8FFFFFFC), 0x90000040u);
}

TEST(MipsDecoder, MemoryAccesses) {
    // A width of 0 means no memory access. align_mask holds the address bits that must be clear: 1
    // for halfwords, 3 for lw and sw, and 0 for lwl, lwr, swl and swr, which accept any address
    // and merge part of a word.
    struct Row {
        const char* source;
        bool load, store;
        uint32_t width;
        bool sign, merges;
        uint32_t align_mask;
        uint32_t address;  // effective address with base 0x80001000
    };
    // sign is set for lb and lh alone; a full word leaves nothing to extend. The addiu row shows
    // that the address helper merely adds the signed immediate, whatever the operation: 0x80001000
    // - 24 = 0x80000FE8, while load, store and width still say there is no access.
    const Row rows[] = {
        {"lb $8, -4($29)", true, false, 1, true, false, 0, 0x80000FFC},
        {"lh $8, 2($4)", true, false, 2, true, false, 1, 0x80001002},
        {"lwl $8, 3($4)", true, false, 4, false, true, 0, 0x80001003},
        {"lw $8, 0x7ffc($4)", true, false, 4, false, false, 3, 0x80008FFC},
        {"lbu $8, -1($0)", true, false, 1, false, false, 0, 0x80000FFF},
        {"lhu $8, -2($4)", true, false, 2, false, false, 1, 0x80000FFE},
        {"lwr $8, 0($4)", true, false, 4, false, true, 0, 0x80001000},
        {"sb $9, 1($4)", false, true, 1, false, false, 0, 0x80001001},
        {"sh $9, 2($4)", false, true, 2, false, false, 1, 0x80001002},
        {"swl $9, 3($4)", false, true, 4, false, true, 0, 0x80001003},
        {"sw $9, -8($29)", false, true, 4, false, false, 3, 0x80000FF8},
        {"swr $9, 0($4)", false, true, 4, false, true, 0, 0x80001000},
        {"lwc2 $3, 8($4)", true, false, 4, false, false, 0, 0x80001008},
        {"swc2 $14, -8($29)", false, true, 4, false, false, 0, 0x80000FF8},
        {"addiu $29, $29, -24", false, false, 0, false, false, 0, 0x80000FE8},
    };
    for (const Row& r : rows) {
        const MipsInsn i = assembled(r.source).insn;
        EXPECT_EQ(mips_is_load(i), r.load) << r.source;
        EXPECT_EQ(mips_is_store(i), r.store) << r.source;
        EXPECT_EQ(mips_mem_width(i), r.width) << r.source;
        EXPECT_EQ(mips_mem_signed(i), r.sign) << r.source;
        EXPECT_EQ(mips_mem_merges(i), r.merges) << r.source;
        EXPECT_EQ(mips_mem_align_mask(i), r.align_mask) << r.source;
        // The base value is passed in, not looked up from rs, so even the "-1($0)" row computes
        // from 0x80001000.
        EXPECT_EQ(mips_effective_address(i, 0x80001000), r.address) << r.source;
    }
    // Wrap-around of the 32-bit address sum.
    EXPECT_EQ(mips_effective_address(assembled("lb $8, -4($29)").insn, 2), 0xFFFFFFFEu);
}

// Reads and writes drive load-delay bookkeeping and the recompiler's delay-slot warning; the
// cycle mask is the register set whose load windows the per-instruction step ends (fields that
// the instruction names, r0 included, loads only their base, coprocessor transfers none).
TEST(MipsDecoder, RegisterUse) {
    // reads, writes and cycle_mask are register sets, where 0 means empty. delayed is a single
    // register number, so it needs MIPS_NO_REG to say "none".
    struct Row {
        const char* source;
        uint32_t reads, writes, delayed, cycle_mask;
    };
    const uint32_t none = MIPS_NO_REG;
    // reads and writes leave r0 out, but cycle_mask keeps it: nop is a shift naming r0 three
    // times, so its mask is regs({0}), and jr adds r0 through its zero rd field. lwl also reads
    // its destination, whose old bytes it merges, yet its mask holds just the base. For lwc2 and
    // swc2 the data register belongs to the GTE, so only the base counts as read.
    const Row rows[] = {
        {"nop", 0, 0, none, regs({0})},
        {"sll $8, $9, 4", regs({9}), regs({8}), none, regs({8, 9})},
        {"sllv $8, $9, $10", regs({9, 10}), regs({8}), none, regs({8, 9, 10})},
        {"jr $31", regs({31}), 0, none, regs({0, 31})},
        {"jalr $9", regs({9}), regs({31}), none, regs({9, 31})},
        {"jalr $4, $9", regs({9}), regs({4}), none, regs({4, 9})},
        {"jalr $0, $9", regs({9}), 0, none, regs({0, 9})},
        {"syscall", 0, 0, none, 0},
        {"break 7", 0, 0, none, 0},
        {"mfhi $8", 0, regs({8}), none, regs({8})},
        {"mtlo $11", regs({11}), 0, none, regs({11})},
        {"mult $4, $5", regs({4, 5}), 0, none, regs({4, 5})},
        {"div $0, $4, $5", regs({4, 5}), 0, none, regs({4, 5})},
        {"add $2, $4, $5", regs({4, 5}), regs({2}), none, regs({2, 4, 5})},
        {"slt $2, $4, $5", regs({4, 5}), regs({2}), none, regs({2, 4, 5})},
        {"bltz $4, .+8", regs({4}), 0, none, regs({4})},
        {"bltzal $4, .+12", regs({4}), regs({31}), none, regs({4, 31})},
        {"bgezal $0, .+16", 0, regs({31}), none, regs({0, 31})},
        {"j 0x80012340", 0, 0, none, 0},
        {"jal 0x8001fffc", 0, regs({31}), none, regs({31})},
        {"beq $4, $5, .+0x20", regs({4, 5}), 0, none, regs({4, 5})},
        {"blez $4, .-0x1fffc", regs({4}), 0, none, regs({4})},
        {"addi $8, $9, -1", regs({9}), regs({8}), none, regs({8, 9})},
        {"lui $8, 0x8001", 0, regs({8}), none, regs({8})},
        {"mfc0 $8, $12", 0, regs({8}), 8, 0},
        {"cfc0 $8, $12", 0, regs({8}), 8, 0},
        {"mtc0 $9, $13", regs({9}), 0, none, 0},
        {"rfe", 0, 0, none, 0},
        {"mfc2 $8, $9", 0, regs({8}), 8, 0},
        {"cfc2 $8, $31", 0, regs({8}), 8, 0},
        {"mtc2 $9, $14", regs({9}), 0, none, 0},
        {"c2 0x0180001", 0, 0, none, 0},
        {"lb $8, -4($29)", regs({29}), regs({8}), 8, regs({29})},
        {"lwl $8, 3($4)", regs({4, 8}), regs({8}), 8, regs({4})},
        {"lbu $8, -1($0)", 0, regs({8}), 8, regs({0})},
        {"lw $8, 0x7ffc($4)", regs({4}), regs({8}), 8, regs({4})},
        {"sw $9, -8($29)", regs({9, 29}), 0, none, regs({9, 29})},
        {"swr $9, 0($4)", regs({4, 9}), 0, none, regs({4, 9})},
        {"lwc2 $3, 8($4)", regs({4}), 0, none, 0},
        {"swc2 $14, -8($29)", regs({29}), 0, none, 0},
    };
    for (const Row& r : rows) {
        const MipsInsn i = assembled(r.source).insn;
        EXPECT_EQ(mips_gpr_reads(i), r.reads) << r.source;
        EXPECT_EQ(mips_gpr_writes(i), r.writes) << r.source;
        EXPECT_EQ(mips_delayed_reg(i), r.delayed) << r.source;
        EXPECT_EQ(mips_cycle_mask(i), r.cycle_mask) << r.source;
    }
    // HI and LO have no bit in the register masks, so their use is told by flags instead.
    EXPECT_TRUE(mips_flags(assembled("mflo $10").insn) & MIPS_F_HILO_READ);
    EXPECT_TRUE(mips_flags(assembled("mthi $9").insn) & MIPS_F_HILO_WRITE);
    EXPECT_TRUE(mips_flags(assembled("divu $0, $4, $5").insn) & MIPS_F_HILO_WRITE);
    EXPECT_FALSE(mips_flags(assembled("addu $2, $4, $5").insn) & (MIPS_F_HILO_READ | MIPS_F_HILO_WRITE));
}

TEST(MipsDecoder, Traps) {
    struct Row { const char* source; MipsTrap trap; uint32_t code; };
    // Each trapping add or subtract is paired with its unsigned form, which does the same
    // arithmetic without a trap. A check that the operands really overflow is separate, in the
    // next test.
    const Row rows[] = {
        {"add $2, $4, $5", MipsTrap::Overflow, 0},
        {"addi $8, $9, -1", MipsTrap::Overflow, 0},
        {"sub $2, $4, $5", MipsTrap::Overflow, 0},
        {"addu $2, $4, $5", MipsTrap::None, 0},
        {"addiu $29, $29, -24", MipsTrap::None, 0},
        {"subu $2, $4, $5", MipsTrap::None, 0},
        {"syscall", MipsTrap::Syscall, 0},
        {"syscall 5", MipsTrap::Syscall, 5},
        {"break 7", MipsTrap::Break, 0x1C00},
        {"lw $8, 0x7ffc($4)", MipsTrap::None, 0},
    };
    for (const Row& r : rows) {
        const MipsInsn i = assembled(r.source).insn;
        EXPECT_EQ(mips_trap(i), r.trap) << r.source;
        // The code field has a meaning for SYSCALL and BREAK alone; the zeros in the other rows
        // are not compared.
        if (r.trap == MipsTrap::Syscall || r.trap == MipsTrap::Break) {
            EXPECT_EQ(i.code, r.code) << r.source;
        }
    }
}

TEST(MipsDecoder, SignedOverflowOfAddAndSubtract) {
    struct Row { bool subtract; uint32_t a, b; bool overflows; };
    // Rows come in pairs around the limit: 0x7FFFFFF7 + 8 reaches 0x7FFFFFFF and fits, one more
    // does not. 0xFFFFFFFF + 1 is -1 + 1, a carry but no signed overflow. 0 - 0x80000000 overflows
    // because +2^31 has no 32-bit form, while -1 - 0x7FFFFFFF is exactly -2^31 and fits.
    const Row rows[] = {
        {false, 0x7FFFFFF8, 8, true},
        {false, 0x7FFFFFF7, 8, false},
        {false, 0x7FFFFFFF, 1, true},
        {false, 0xFFFFFFFF, 1, false},
        {false, 0x80000000, 0xFFFFFFFF, true},
        {false, 0x80000000, 0x7FFFFFFF, false},
        {true, 0x80000000, 1, true},
        {true, 0, 0x80000000, true},
        {true, 0xFFFFFFFF, 0x7FFFFFFF, false},
        {true, 0x7FFFFFFF, 0xFFFFFFFF, true},
        {true, 5, 3, false},
    };
    for (const Row& r : rows) {
        const bool got = r.subtract ? mips_sub_overflows(r.a, r.b) : mips_add_overflows(r.a, r.b);
        EXPECT_EQ(got, r.overflows) << (r.subtract ? "sub " : "add ") << std::hex << r.a << ", " << r.b;
    }
}

TEST(MipsDecoder, CoprocessorAccesses) {
    struct Row {
        const char* source;
        bool cop0, gte;
        uint32_t cop, rs, reg;  // rs: sub-op of moves, base of LWC2/SWC2; reg: COP0 or GTE register
    };
    // Sub-ops 0, 2, 4 and 6 are mf, cf, mt and ct. The lwc2 row also has rs 4, but there it is
    // base register $4, so rs can be read as a sub-op only once the operation is known.
    const Row rows[] = {
        {"mfc0 $8, $12", true, false, 0, 0, 12},
        {"cfc0 $8, $12", true, false, 0, 2, 12},
        {"mtc0 $9, $13", true, false, 0, 4, 13},
        {"ctc0 $9, $12", true, false, 0, 6, 12},
        {"mfc2 $8, $9", false, true, 2, 0, 9},
        {"cfc2 $8, $31", false, true, 2, 2, 31},
        {"mtc2 $9, $14", false, true, 2, 4, 14},
        {"ctc2 $9, $26", false, true, 2, 6, 26},
        {"lwc2 $3, 8($4)", false, true, 2, 4, 3},
        {"swc2 $14, -8($29)", false, true, 2, 29, 14},
    };
    for (const Row& r : rows) {
        const MipsInsn i = assembled(r.source).insn;
        EXPECT_EQ(mips_is_cop0(i), r.cop0) << r.source;
        EXPECT_EQ(mips_is_gte(i), r.gte) << r.source;
        EXPECT_EQ(i.cop, r.cop) << r.source;
        EXPECT_EQ(i.rs, r.rs) << r.source;
        // Moves name the coprocessor register in rd, lwc2 and swc2 in rt; mips_gte_reg has to pick
        // the right field for both forms.
        EXPECT_EQ(r.cop0 ? i.rd : mips_gte_reg(i), r.reg) << r.source;
    }
    const MipsInsn rfe = assembled("rfe").insn;
    EXPECT_EQ(rfe.op, MipsOp::RFE);
    EXPECT_TRUE(mips_is_cop0(rfe));
    const MipsInsn command = assembled("c2 0x0180001").insn;
    EXPECT_EQ(command.op, MipsOp::COP2);
    EXPECT_EQ(command.cofun, 0x0180001u);
    EXPECT_TRUE(mips_is_gte(command));
}

// The supported set, swept over every code: anything outside it decodes as Invalid with the
// reason the interpreter reports.
TEST(MipsDecoder, UnsupportedWordsAndTheirReasons) {
    // Both ends of a range are included, so a single code is written as a pair of equal values.
    auto in = [](uint32_t v, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges) {
        for (auto [lo, hi] : ranges)
            if (v >= lo && v <= hi) return true;
        return false;
    };
    // A supported word gives a null reason, which must not reach the std::string constructor; it
    // becomes "" and can be compared like the others.
    auto reason = [](uint32_t word) {
        const char* r = mips_invalid_reason(mips_decode(word));
        return std::string(r ? r : "");
    };
    // Three different nonzero registers, so that no swept word depends on zero fields to be
    // accepted.
    const uint32_t fields = (1u << 21) | (2u << 16) | (3u << 11);  // rs 1, rt 2, rd 3

    // Opcodes 0 and 1 are left to the funct and rt sweeps below, and 0x10 and 0x12 to the
    // coprocessor sweep, since their validity depends on further fields.
    for (uint32_t op = 2; op < 64; ++op) {
        if (op == 0x10 || op == 0x12) continue;
        const bool bad = in(op, {{0x11, 0x11}, {0x13, 0x1F}, {0x27, 0x27}, {0x2C, 0x2D}, {0x2F, 0x31},
                                 {0x33, 0x39}, {0x3B, 0x3F}});
        EXPECT_EQ(reason(op << 26 | fields), bad ? "primary opcode" : "") << "opcode " << op;
    }
    for (uint32_t f = 0; f < 64; ++f) {
        const bool bad = in(f, {{0x01, 0x01}, {0x05, 0x05}, {0x0A, 0x0B}, {0x0E, 0x0E}, {0x14, 0x17},
                                {0x1C, 0x1F}, {0x28, 0x29}, {0x2C, 0x3F}});
        EXPECT_EQ(reason(fields | f), bad ? "SPECIAL funct" : "") << "funct " << f;
    }
    for (uint32_t rt = 0; rt < 32; ++rt) {
        const bool bad = !in(rt, {{0, 1}, {16, 17}});
        const uint32_t word = 0x04000000 | (1u << 21) | (rt << 16) | 0x10;
        EXPECT_EQ(reason(word), bad ? "REGIMM rt" : "") << "rt " << rt;
        // An undefined REGIMM code still counts as a control transfer when it sits in a delay slot.
        EXPECT_TRUE(mips_is_control_transfer(mips_decode(word)));
    }
    for (uint32_t rs = 0; rs < 32; ++rs) {
        for (uint32_t f : {0x00u, 0x01u, 0x10u, 0x20u}) {
            // The moves are accepted whatever the low bits hold, but rs 16 needs funct 0x10, which
            // is RFE: rs 16 with funct 0x01 is refused, and so is rs 17 with 0x10.
            const bool bad = !(rs == 0 || rs == 2 || rs == 4 || rs == 6 || (rs == 16 && f == 0x10));
            const uint32_t word = 0x40000000 | (rs << 21) | (2u << 16) | (12u << 11) | f;
            EXPECT_EQ(reason(word), bad ? "COP0 op" : "") << "COP0 rs " << rs << " funct " << f;
        }
        const uint32_t gte_word = 0x48000000 | (rs << 21) | (2u << 16) | (9u << 11);
        // rs of 16 or more means bit 25 is set, which makes the word a GTE command; the rest of rs
        // then belongs to the command itself.
        const bool bad = !(rs == 0 || rs == 2 || rs == 4 || rs == 6 || rs >= 16);  // rs >= 16: command
        EXPECT_EQ(reason(gte_word), bad ? "COP2 op" : "") << "COP2 rs " << rs;
        EXPECT_EQ(mips_decode(gte_word).op == MipsOp::COP2, rs >= 16) << "COP2 rs " << rs;
    }
    // Invalid words never claim a delay slot, memory access or register use.
    for (uint32_t word : {0x44000000u, 0x00000001u, 0x04020000u, 0x41000000u, 0x49000000u}) {
        // One word for each kind of refusal: primary opcode, SPECIAL funct, REGIMM rt, COP0 op and
        // COP2 op. The REGIMM word has no delay slot of its own, even though the sweep above
        // requires such words to count as control transfers.
        const MipsInsn i = mips_decode(word);
        EXPECT_EQ(i.op, MipsOp::Invalid);
        EXPECT_FALSE(mips_has_delay_slot(i));
        EXPECT_EQ(mips_mem_width(i), 0u);
        EXPECT_EQ(mips_gpr_reads(i) | mips_gpr_writes(i) | mips_cycle_mask(i), 0u);
    }
    EXPECT_EQ(mips_decode(0x0000000F).op, MipsOp::SYNC);
}

}  // namespace
