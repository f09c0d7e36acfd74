// One-line disassembly for diagnostics and recompiler warnings ("addiu sp, sp, -24").
// Header-only like the decoder; writes into a caller buffer, so it is safe in frames that a long
// jump may skip.
#pragma once

#include <cstdio>

#include "interp/mips_decoder.h"

// Decodes one instruction word and prints it as text, picking the operand layout by instruction
// class. mips_disasm handles the zero word, undecodable words and memory accesses first, then
// switches on the opcode, with three-register arithmetic as the fallback. Register fields index
// this table directly, so its order is the hardware numbering: 29 gives sp and 31 gives ra.
inline constexpr const char* kMipsGprNames[32] = {
    "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
    "s0",   "s1", "s2", "s3", "s4", "s5", "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra",
};

// Writes the text of the word at pc into out (always NUL-terminated when cap > 0) and returns
// the length snprintf reports. Branch and jump targets are shown as absolute addresses.
inline int mips_disasm(uint32_t word, uint32_t pc, char* out, size_t cap) {
    // The name lookups run before the validity test, so they need the decoder to give register
    // numbers from 0 to 31 even for a word it rejects.
    const MipsInsn i = mips_decode(word);
    const char* n = mips_op_name(i.op);
    const char* rs = kMipsGprNames[i.rs];
    const char* rt = kMipsGprNames[i.rt];
    const char* rd = kMipsGprNames[i.rd];
    const unsigned target = mips_branch_target(i, pc);
    // Zero encodes sll zero, zero, 0, so without this test it would print as a shift.
    if (word == 0) return snprintf(out, cap, "nop");
    if (!mips_is_valid(i)) return snprintf(out, cap, ".word 0x%08x", word);
    if (mips_is_load(i) || mips_is_store(i)) {
        // GTE data registers have no name in the CPU table, hence the plain number; the base
        // register is still a CPU one.
        if (mips_is_gte(i)) return snprintf(out, cap, "%s $%u, %d(%s)", n, i.rt, i.simm, rs);
        return snprintf(out, cap, "%s %s, %d(%s)", n, rt, i.simm, rs);
    }
    switch (i.op) {
    case MipsOp::SLL: case MipsOp::SRL: case MipsOp::SRA:
        return snprintf(out, cap, "%s %s, %s, %u", n, rd, rt, i.shamt);
    // The value is in rt and the count in rs, the reverse of the usual rs, rt order.
    case MipsOp::SLLV: case MipsOp::SRLV: case MipsOp::SRAV:
        return snprintf(out, cap, "%s %s, %s, %s", n, rd, rt, rs);
    case MipsOp::JR: case MipsOp::MTHI: case MipsOp::MTLO:
        return snprintf(out, cap, "%s %s", n, rs);
    case MipsOp::JALR:
        // Register 31 is the default link register, so it is named only when another one is used.
        if (i.rd == 31) return snprintf(out, cap, "%s %s", n, rs);
        return snprintf(out, cap, "%s %s, %s", n, rd, rs);
    case MipsOp::SYSCALL: case MipsOp::BREAK:
        if (i.code == 0) return snprintf(out, cap, "%s", n);
        return snprintf(out, cap, "%s 0x%x", n, i.code);
    case MipsOp::MFHI: case MipsOp::MFLO:
        return snprintf(out, cap, "%s %s", n, rd);
    case MipsOp::MULT: case MipsOp::MULTU: case MipsOp::DIV: case MipsOp::DIVU:
        return snprintf(out, cap, "%s %s, %s", n, rs, rt);
    case MipsOp::BLTZ: case MipsOp::BGEZ: case MipsOp::BLTZAL: case MipsOp::BGEZAL:
    case MipsOp::BLEZ: case MipsOp::BGTZ:
        return snprintf(out, cap, "%s %s, 0x%08x", n, rs, target);
    case MipsOp::BEQ: case MipsOp::BNE:
        return snprintf(out, cap, "%s %s, %s, 0x%08x", n, rs, rt, target);
    case MipsOp::J: case MipsOp::JAL:
        return snprintf(out, cap, "%s 0x%08x", n, target);
    case MipsOp::ADDI: case MipsOp::ADDIU: case MipsOp::SLTI: case MipsOp::SLTIU:
        return snprintf(out, cap, "%s %s, %s, %d", n, rt, rs, i.simm);
    // Logical immediates are zero-extended: 0xFFFF prints as 0xffff, where the arithmetic group
    // above would print -1.
    case MipsOp::ANDI: case MipsOp::ORI: case MipsOp::XORI:
        return snprintf(out, cap, "%s %s, %s, 0x%x", n, rt, rs, i.zimm);
    case MipsOp::LUI:
        return snprintf(out, cap, "%s %s, 0x%x", n, rt, i.zimm);
    case MipsOp::MFC0: case MipsOp::CFC0: case MipsOp::MTC0: case MipsOp::CTC0:
    case MipsOp::MFC2: case MipsOp::CFC2: case MipsOp::MTC2: case MipsOp::CTC2:
        return snprintf(out, cap, "%s %s, $%u", n, rt, i.rd);
    case MipsOp::COP2:
        return snprintf(out, cap, "%s 0x%07x", n, i.cofun);
    case MipsOp::RFE: case MipsOp::SYNC:
        return snprintf(out, cap, "%s", n);
    // An opcode with three register operands needs no case of its own; one with another layout
    // must get a case, or it prints wrong operands.
    default:
        return snprintf(out, cap, "%s %s, %s, %s", n, rd, rs, rt);
    }
}
