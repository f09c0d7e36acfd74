// Instruction words for hand-written test programs, encoded the way the assembler does.
#pragma once

#include <cstdint>

namespace mw {

// Packs register numbers and immediates into 32-bit MIPS instruction words, so that a test can
// write a small program as a list of calls. Each helper places its operands through r_type or
// i_type, or shifts them itself for jumps and coprocessor 0 moves. Arguments follow assembler
// order, so the destination usually comes first even though its field sits elsewhere in the word.
// Nothing fills delay slots: the caller puts an instruction after every branch and jump. A
// register without a name here can be given as a plain number.
enum Reg : uint32_t {
    zero = 0, at = 1, v0 = 2, v1 = 3, a0 = 4, a1 = 5, a2 = 6, a3 = 7,
    t0 = 8, t1 = 9, t2 = 10, t3 = 11, t4 = 12, t5 = 13, t6 = 14, t7 = 15,
    s0 = 16, s1 = 17, s2 = 18, s3 = 19, t8 = 24, t9 = 25, k0 = 26, k1 = 27, sp = 29, ra = 31,
};

// Fields are not masked, so registers and sa must be below 32 or they spill into their neighbours.
// addu(v0, a0, a1) gives 0x00851021.
constexpr uint32_t r_type(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0)
{
    return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
constexpr uint32_t i_type(uint32_t op, uint32_t rs, uint32_t rt, int32_t imm)
{
    // The mask keeps the sign bits of a negative immediate out of the register and opcode fields:
    // addiu(sp, sp, -8) gives 0x27BDFFF8. Bits above the low 16 are dropped silently.
    return (op << 26) | (rs << 21) | (rt << 16) | (static_cast<uint32_t>(imm) & 0xFFFF);
}
// Branch offsets are given in instructions, relative to the delay slot.
constexpr uint32_t branch(uint32_t op, uint32_t rs, uint32_t rt, int32_t insns) { return i_type(op, rs, rt, insns); }

constexpr uint32_t nop = 0;
constexpr uint32_t sll(uint32_t rd, uint32_t rt, uint32_t sa) { return r_type(0x00, 0, rt, rd, sa); }
// The value shifted is rt and the count is rs, the reverse of the usual field order.
constexpr uint32_t srav(uint32_t rd, uint32_t rt, uint32_t rs) { return r_type(0x07, rs, rt, rd); }
constexpr uint32_t jr(uint32_t rs) { return r_type(0x08, rs, 0, 0); }
// The link register comes first; it receives the address after the delay slot.
constexpr uint32_t jalr(uint32_t rd, uint32_t rs) { return r_type(0x09, rs, 0, rd); }
constexpr uint32_t syscall_ = 0x0000000C;
constexpr uint32_t mfhi(uint32_t rd) { return r_type(0x10, 0, 0, rd); }
constexpr uint32_t mflo(uint32_t rd) { return r_type(0x12, 0, 0, rd); }
constexpr uint32_t mult(uint32_t rs, uint32_t rt) { return r_type(0x18, rs, rt, 0); }
// No destination register: the quotient goes to LO and the remainder to HI, read back with mflo
// and mfhi.
constexpr uint32_t div(uint32_t rs, uint32_t rt) { return r_type(0x1A, rs, rt, 0); }
constexpr uint32_t divu(uint32_t rs, uint32_t rt) { return r_type(0x1B, rs, rt, 0); }
// Traps on signed overflow, as do sub and addi; addu, subu and addiu wrap.
constexpr uint32_t add(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x20, rs, rt, rd); }
constexpr uint32_t addu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x21, rs, rt, rd); }
constexpr uint32_t sub(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x22, rs, rt, rd); }
constexpr uint32_t subu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x23, rs, rt, rd); }
// The underscore is needed because or is an operator keyword in C++.
constexpr uint32_t or_(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x25, rs, rt, rd); }
constexpr uint32_t nor(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x27, rs, rt, rd); }
constexpr uint32_t slt(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x2A, rs, rt, rd); }
constexpr uint32_t sltu(uint32_t rd, uint32_t rs, uint32_t rt) { return r_type(0x2B, rs, rt, rd); }

// Opcode 1 is shared, and the rt field tells its branches apart: 0 for bltz, 17 for bgezal.
constexpr uint32_t bltz(uint32_t rs, int32_t off) { return branch(0x01, rs, 0, off); }
constexpr uint32_t bgezal(uint32_t rs, int32_t off) { return branch(0x01, rs, 17, off); }
// Takes a byte address and stores its word index. The top four bits are lost and come from the
// delay slot's address at run time: j(0x80010000) gives 0x08004000.
constexpr uint32_t j(uint32_t target) { return (0x02u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t jal(uint32_t target) { return (0x03u << 26) | ((target >> 2) & 0x03FFFFFF); }
constexpr uint32_t beq(uint32_t rs, uint32_t rt, int32_t off) { return branch(0x04, rs, rt, off); }
constexpr uint32_t bne(uint32_t rs, uint32_t rt, int32_t off) { return branch(0x05, rs, rt, off); }
constexpr uint32_t addi(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(0x08, rs, rt, imm); }
constexpr uint32_t addiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(0x09, rs, rt, imm); }
constexpr uint32_t slti(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(0x0A, rs, rt, imm); }
// The immediate is sign-extended and then compared as unsigned; sltiu(v0, a0, 1) tests a0 for
// zero.
constexpr uint32_t sltiu(uint32_t rt, uint32_t rs, int32_t imm) { return i_type(0x0B, rs, rt, imm); }
// Zero-extended, so lui with 0x8001 and ori with 0x8000 make 0x80018000; addiu would subtract for
// such a low half.
constexpr uint32_t ori(uint32_t rt, uint32_t rs, uint32_t imm) { return i_type(0x0D, rs, rt, static_cast<int32_t>(imm)); }
constexpr uint32_t lui(uint32_t rt, uint32_t imm) { return i_type(0x0F, 0, rt, static_cast<int32_t>(imm)); }

constexpr uint32_t mfc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (0u << 21) | (rt << 16) | (rd << 11); }
// Here rt is the source and rd the coprocessor register, so the destination comes second.
constexpr uint32_t mtc0(uint32_t rt, uint32_t rd) { return (0x10u << 26) | (4u << 21) | (rt << 16) | (rd << 11); }
constexpr uint32_t rfe = 0x42000010;

constexpr uint32_t lb(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x20, base, rt, off); }
constexpr uint32_t lh(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x21, base, rt, off); }
// Merges part of a word into rt. On a little-endian machine an unaligned load pairs lwr at off
// with lwl at off + 3; swr and swl pair the same way.
constexpr uint32_t lwl(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x22, base, rt, off); }
constexpr uint32_t lw(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x23, base, rt, off); }
constexpr uint32_t lbu(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x24, base, rt, off); }
constexpr uint32_t lhu(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x25, base, rt, off); }
constexpr uint32_t lwr(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x26, base, rt, off); }
constexpr uint32_t sb(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x28, base, rt, off); }
constexpr uint32_t sh(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x29, base, rt, off); }
constexpr uint32_t swl(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x2A, base, rt, off); }
constexpr uint32_t sw(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x2B, base, rt, off); }
constexpr uint32_t swr(uint32_t rt, int32_t off, uint32_t base) { return i_type(0x2E, base, rt, off); }

}  // namespace mw
