// Finds the functions of a program image, their blocks and resume points, and the rows of the
// dispatch tables. One native function per entry point: code reachable from two entries is
// translated into both (the dispatcher sees the same guest behaviour from either copy).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "interp/mips_decoder.h"
#include "tools/recompiler/code_space.h"
#include "tools/recompiler/input.h"

// The bytes that code was translated from, addressed by image address.
struct CodeImage {
    uint32_t base = 0;
    std::vector<uint8_t> bytes;                // as loaded: what the text guard compares against
    std::map<uint32_t, uint32_t> replacements;  // instruction patches, by image address

    bool holds_word(uint32_t a) const { return (a & 3) == 0 && a - base < bytes.size() && a - base + 4 <= bytes.size(); }
    uint32_t original_word(uint32_t a) const;
    uint32_t word(uint32_t a) const;  // with patches applied
};

// How control leaves an instruction, as far as the function's shape is concerned.
enum class Flow : uint8_t {
    Straight,   // continues at A + 4
    Syscall,    // continues at A + 4 unless the runtime transferred control
    Branch,     // conditional: target or A + 8
    Jump,       // J: target
    Call,       // JAL, BLTZAL/BGEZAL (taken), JALR: always leaves; returns to A + 8
    Return,     // JR ra
    JumpReg,    // JR through another register
    Stop,       // BREAK: never continues
    Escape,     // no translation: the dispatcher gets A
};

struct InsnView {
    uint32_t addr = 0;  // image address
    uint32_t word = 0;
    MipsInsn d{};
    Flow flow = Flow::Escape;
    bool static_target = false;   // Branch, Jump, JAL, BxxAL
    uint32_t target_runtime = 0;  // the guest-visible target
    bool target_in_code = false;
    uint32_t target = 0;          // image address of the target when target_in_code
    const char* escape_reason = nullptr;
};

enum class BlockEnd : uint8_t {
    Transfer,     // the last two instructions are a transfer and its delay slot
    RunInto,      // the next instruction starts another block of the function
    FallThrough,  // the next instruction is another function's entry
    Escape,       // the dispatcher gets `next` (untranslatable instruction, or end of the code)
    Stop,         // BREAK
};

struct Block {
    uint32_t start = 0;
    std::vector<uint32_t> insns;  // in execution order, a transfer's delay slot included
    BlockEnd end = BlockEnd::Escape;
    uint32_t next = 0;            // RunInto, FallThrough, Escape: the address that follows
    bool writes_status = false;   // MTC0 to SR or RFE: the precise-slice check is forced
};

struct FunctionInfo {
    uint32_t entry = 0;
    bool translated = true;             // false: an unknown-dispatch body
    std::set<uint32_t> walked;          // instructions that run as part of a block
    std::set<uint32_t> code;            // walked plus delay slots: what the function was compiled from
    std::vector<Block> blocks;          // the entry block first, then by address
    std::vector<uint32_t> resume_points;  // block starts other than the entry, ascending
    std::set<uint32_t> short_syscalls;  // SYSCALLs in the short game form (a0 provably 1 or 2)
    uint32_t range_start = 0, range_end = 0;  // image addresses, end exclusive
};

struct DispatchRow {
    uint32_t pc = 0;         // table key: the KSEG0 address (game), the physical name (BIOS)
    uint32_t resume_pc = 0;  // 0 for an entry, else the resume key (identity form)
    uint32_t range = 0;      // index into the code ranges
    size_t function = 0;     // index into functions
    uint32_t image = 0;      // image address of the entry or resume point
};

struct CodeRangeRow {
    uint32_t start = 0;   // identity form
    uint32_t length = 0;
};

struct AnalysisInput {
    CodeSpace space;
    CodeImage image;
    uint32_t entry = 0;            // image address of the program entry
    std::vector<uint32_t> seeds;   // image addresses
    Discovery discovery = Discovery::WholeImage;
    // Entries (image addresses) of the BIOS's context-restore routines: their returns take the
    // restore escape.
    std::set<uint32_t> restore_escapes;
    // Overlay library code (game flavour): it reaches the runtime only through the host table,
    // which has no BREAK or overflow trap, so those are left to the interpreter.
    bool library = false;
    // Widescreen cull-widening sites (address & 0x1FFFFFFF) whose SLTI library code compares
    // through the host's margin, as the interpreter does: x < imm + margin, and x < imm - margin.
    std::set<uint32_t> ws_slti_sites, ws_slti_lower_sites;
};

struct Analysis {
    std::vector<FunctionInfo> functions;  // by entry address
    std::set<uint32_t> entries;
    std::vector<DispatchRow> rows;        // strictly ascending by pc & 0x1FFFFFFF
    std::vector<CodeRangeRow> ranges;     // one per entry row, in row order
    std::vector<std::string> warnings;

    const FunctionInfo* function_at(uint32_t entry) const;
};

InsnView view_instruction(const AnalysisInput& in, uint32_t addr);
Analysis analyze(const AnalysisInput& in);

// The back edges (block start, loop head; image addresses) of the function's pure polling loops:
// loops whose blocks only compute, load and branch among themselves (no store, call, register
// jump, trap, multiply/divide or coprocessor access) and read no register the loop writes before
// the same pass wrote it, so a pass that starts from the same registers and reads the same memory
// ends in the same state. The runtime fast-forwards such a loop once a pass repeats exactly.
std::set<std::pair<uint32_t, uint32_t>> pure_poll_back_edges(const AnalysisInput& in, const FunctionInfo& f);
