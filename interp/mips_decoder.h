// MIPS R3000A instruction decoder shared by the interpreter and the static recompiler.
// Header-only and free of runtime dependencies, so the build-time recompiler includes it without
// linking the runtime. Everything is constexpr: a decoded word is a plain value.
//
// Which words count as supported follows what the interpreter executes: COP1/COP3, LWC0/1/3,
// SWC0/1/3, undefined SPECIAL functs, REGIMM codes other than BLTZ/BGEZ/BLTZAL/BGEZAL, and COP0/COP2
// sub-ops other than the moves, RFE and GTE commands decode as MipsOp::Invalid with a reason.
#pragma once

#include <cstddef>
#include <cstdint>

enum class MipsOp : uint8_t {
    Invalid,
    // SPECIAL (primary opcode 0), by funct
    SLL, SRL, SRA, SLLV, SRLV, SRAV, JR, JALR, SYSCALL, BREAK, SYNC,
    MFHI, MTHI, MFLO, MTLO, MULT, MULTU, DIV, DIVU,
    ADD, ADDU, SUB, SUBU, AND, OR, XOR, NOR, SLT, SLTU,
    // REGIMM (primary opcode 1), by rt
    BLTZ, BGEZ, BLTZAL, BGEZAL,
    // primary opcodes
    J, JAL, BEQ, BNE, BLEZ, BGTZ,
    ADDI, ADDIU, SLTI, SLTIU, ANDI, ORI, XORI, LUI,
    // system-control coprocessor
    MFC0, CFC0, MTC0, CTC0, RFE,
    // geometry coprocessor (GTE): moves and commands
    MFC2, CFC2, MTC2, CTC2, COP2,
    // memory
    LB, LH, LWL, LW, LBU, LHU, LWR,
    SB, SH, SWL, SW, SWR,
    LWC2, SWC2,
    Count
};

// Why a word is not executed; the texts of mips_invalid_reason are what diagnostics report.
enum class MipsInvalid : uint8_t { None, PrimaryOpcode, SpecialFunct, RegimmRt, Cop0Op, Cop2Op };

enum class MipsTrap : uint8_t { None, Overflow, Syscall, Break };

// Operand roles: which instruction fields name a general register. The values are the bits of
// the register-role tables of the load-delay model (rs 1, rt 2, rd 4, r31 8).
enum : uint8_t {
    MIPS_ROLE_RS = 1,
    MIPS_ROLE_RT = 2,
    MIPS_ROLE_RD = 4,
    MIPS_ROLE_R31 = 8,
    MIPS_ROLE_LINK = 16,  // JALR's link register: rd (r0: no link)
};

enum : uint32_t {
    MIPS_F_BRANCH = 1u << 0,      // PC-relative conditional branch
    MIPS_F_JUMP = 1u << 1,        // J, JAL, JR, JALR
    MIPS_F_LINK = 1u << 2,        // writes a return address
    MIPS_F_REG_TARGET = 1u << 3,  // target comes from rs (JR, JALR)
    MIPS_F_LOAD = 1u << 4,        // reads guest memory
    MIPS_F_STORE = 1u << 5,       // writes guest memory
    MIPS_F_SIGNED = 1u << 6,      // load result is sign-extended
    MIPS_F_MERGE = 1u << 7,       // LWL, LWR, SWL, SWR: merges into the aligned word
    MIPS_F_DELAYED = 1u << 8,     // the GPR result lands after the next instruction (load delay)
    MIPS_F_OVERFLOW = 1u << 9,    // traps on signed overflow on the console
    MIPS_F_SYSCALL = 1u << 10,
    MIPS_F_BREAK = 1u << 11,
    MIPS_F_HILO_READ = 1u << 12,
    MIPS_F_HILO_WRITE = 1u << 13,
    MIPS_F_MULDIV = 1u << 14,     // starts a multiply or divide
    MIPS_F_COP0 = 1u << 15,
    MIPS_F_GTE = 1u << 16,        // touches the GTE (moves, LWC2/SWC2, commands)
};

struct MipsOpInfo {
    MipsOp op;
    const char* name;    // lower-case mnemonic
    uint32_t flags;
    uint8_t reads;       // roles read
    uint8_t writes;      // roles written
    uint8_t step_roles;  // roles whose load windows the per-instruction cycle step ends
    uint8_t width;       // bytes of a memory access, 0 for none
};

namespace mips_decoder_detail {
constexpr uint8_t RS = MIPS_ROLE_RS, RT = MIPS_ROLE_RT, RD = MIPS_ROLE_RD, R31 = MIPS_ROLE_R31,
                  LINK = MIPS_ROLE_LINK;
constexpr uint32_t BR = MIPS_F_BRANCH, JMP = MIPS_F_JUMP, LNK = MIPS_F_LINK, REG = MIPS_F_REG_TARGET,
                   LD = MIPS_F_LOAD | MIPS_F_DELAYED, ST = MIPS_F_STORE, SGN = MIPS_F_SIGNED,
                   MRG = MIPS_F_MERGE;

// Row order is MipsOp order (checked below).
inline constexpr MipsOpInfo kOpInfo[] = {
    {MipsOp::Invalid, "invalid", 0, 0, 0, 0, 0},
    {MipsOp::SLL, "sll", 0, RT, RD, RT | RD, 0},
    {MipsOp::SRL, "srl", 0, RT, RD, RT | RD, 0},
    {MipsOp::SRA, "sra", 0, RT, RD, RT | RD, 0},
    {MipsOp::SLLV, "sllv", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SRLV, "srlv", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SRAV, "srav", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::JR, "jr", JMP | REG, RS, 0, RS | RD, 0},
    {MipsOp::JALR, "jalr", JMP | REG | LNK, RS, LINK, RS | RD, 0},
    {MipsOp::SYSCALL, "syscall", MIPS_F_SYSCALL, 0, 0, 0, 0},
    {MipsOp::BREAK, "break", MIPS_F_BREAK, 0, 0, 0, 0},
    {MipsOp::SYNC, "sync", 0, 0, 0, 0, 0},
    {MipsOp::MFHI, "mfhi", MIPS_F_HILO_READ, 0, RD, RD, 0},
    {MipsOp::MTHI, "mthi", MIPS_F_HILO_WRITE, RS, 0, RS, 0},
    {MipsOp::MFLO, "mflo", MIPS_F_HILO_READ, 0, RD, RD, 0},
    {MipsOp::MTLO, "mtlo", MIPS_F_HILO_WRITE, RS, 0, RS, 0},
    {MipsOp::MULT, "mult", MIPS_F_HILO_WRITE | MIPS_F_MULDIV, RS | RT, 0, RS | RT, 0},
    {MipsOp::MULTU, "multu", MIPS_F_HILO_WRITE | MIPS_F_MULDIV, RS | RT, 0, RS | RT, 0},
    {MipsOp::DIV, "div", MIPS_F_HILO_WRITE | MIPS_F_MULDIV, RS | RT, 0, RS | RT, 0},
    {MipsOp::DIVU, "divu", MIPS_F_HILO_WRITE | MIPS_F_MULDIV, RS | RT, 0, RS | RT, 0},
    {MipsOp::ADD, "add", MIPS_F_OVERFLOW, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::ADDU, "addu", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SUB, "sub", MIPS_F_OVERFLOW, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SUBU, "subu", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::AND, "and", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::OR, "or", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::XOR, "xor", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::NOR, "nor", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SLT, "slt", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::SLTU, "sltu", 0, RS | RT, RD, RS | RT | RD, 0},
    {MipsOp::BLTZ, "bltz", BR, RS, 0, RS, 0},
    {MipsOp::BGEZ, "bgez", BR, RS, 0, RS, 0},
    {MipsOp::BLTZAL, "bltzal", BR | LNK, RS, R31, RS | R31, 0},
    {MipsOp::BGEZAL, "bgezal", BR | LNK, RS, R31, RS | R31, 0},
    {MipsOp::J, "j", JMP, 0, 0, 0, 0},
    {MipsOp::JAL, "jal", JMP | LNK, 0, R31, R31, 0},
    {MipsOp::BEQ, "beq", BR, RS | RT, 0, RS | RT, 0},
    {MipsOp::BNE, "bne", BR, RS | RT, 0, RS | RT, 0},
    {MipsOp::BLEZ, "blez", BR, RS, 0, RS, 0},
    {MipsOp::BGTZ, "bgtz", BR, RS, 0, RS, 0},
    {MipsOp::ADDI, "addi", MIPS_F_OVERFLOW, RS, RT, RS | RT, 0},
    {MipsOp::ADDIU, "addiu", 0, RS, RT, RS | RT, 0},
    {MipsOp::SLTI, "slti", 0, RS, RT, RS | RT, 0},
    {MipsOp::SLTIU, "sltiu", 0, RS, RT, RS | RT, 0},
    {MipsOp::ANDI, "andi", 0, RS, RT, RS | RT, 0},
    {MipsOp::ORI, "ori", 0, RS, RT, RS | RT, 0},
    {MipsOp::XORI, "xori", 0, RS, RT, RS | RT, 0},
    {MipsOp::LUI, "lui", 0, 0, RT, RT, 0},
    {MipsOp::MFC0, "mfc0", MIPS_F_COP0 | MIPS_F_DELAYED, 0, RT, 0, 0},
    {MipsOp::CFC0, "cfc0", MIPS_F_COP0 | MIPS_F_DELAYED, 0, RT, 0, 0},
    {MipsOp::MTC0, "mtc0", MIPS_F_COP0, RT, 0, 0, 0},
    {MipsOp::CTC0, "ctc0", MIPS_F_COP0, RT, 0, 0, 0},
    {MipsOp::RFE, "rfe", MIPS_F_COP0, 0, 0, 0, 0},
    {MipsOp::MFC2, "mfc2", MIPS_F_GTE | MIPS_F_DELAYED, 0, RT, 0, 0},
    {MipsOp::CFC2, "cfc2", MIPS_F_GTE | MIPS_F_DELAYED, 0, RT, 0, 0},
    {MipsOp::MTC2, "mtc2", MIPS_F_GTE, RT, 0, 0, 0},
    {MipsOp::CTC2, "ctc2", MIPS_F_GTE, RT, 0, 0, 0},
    {MipsOp::COP2, "cop2", MIPS_F_GTE, 0, 0, 0, 0},
    {MipsOp::LB, "lb", LD | SGN, RS, RT, RS, 1},
    {MipsOp::LH, "lh", LD | SGN, RS, RT, RS, 2},
    {MipsOp::LWL, "lwl", LD | MRG, RS | RT, RT, RS, 4},
    {MipsOp::LW, "lw", LD, RS, RT, RS, 4},
    {MipsOp::LBU, "lbu", LD, RS, RT, RS, 1},
    {MipsOp::LHU, "lhu", LD, RS, RT, RS, 2},
    {MipsOp::LWR, "lwr", LD | MRG, RS | RT, RT, RS, 4},
    {MipsOp::SB, "sb", ST, RS | RT, 0, RS | RT, 1},
    {MipsOp::SH, "sh", ST, RS | RT, 0, RS | RT, 2},
    {MipsOp::SWL, "swl", ST | MRG, RS | RT, 0, RS | RT, 4},
    {MipsOp::SW, "sw", ST, RS | RT, 0, RS | RT, 4},
    {MipsOp::SWR, "swr", ST | MRG, RS | RT, 0, RS | RT, 4},
    {MipsOp::LWC2, "lwc2", MIPS_F_LOAD | MIPS_F_GTE, RS, 0, 0, 4},
    {MipsOp::SWC2, "swc2", MIPS_F_STORE | MIPS_F_GTE, RS, 0, 0, 4},
};

constexpr bool rows_in_order() {
    for (size_t i = 0; i < sizeof(kOpInfo) / sizeof(kOpInfo[0]); ++i) {
        if (static_cast<size_t>(kOpInfo[i].op) != i) return false;
    }
    return sizeof(kOpInfo) / sizeof(kOpInfo[0]) == static_cast<size_t>(MipsOp::Count);
}
static_assert(rows_in_order(), "operation table out of step with MipsOp");

inline constexpr MipsOp kSpecial[64] = {
    MipsOp::SLL,     MipsOp::Invalid, MipsOp::SRL,     MipsOp::SRA,     // 0x00
    MipsOp::SLLV,    MipsOp::Invalid, MipsOp::SRLV,    MipsOp::SRAV,    // 0x04
    MipsOp::JR,      MipsOp::JALR,    MipsOp::Invalid, MipsOp::Invalid, // 0x08
    MipsOp::SYSCALL, MipsOp::BREAK,   MipsOp::Invalid, MipsOp::SYNC,    // 0x0C
    MipsOp::MFHI,    MipsOp::MTHI,    MipsOp::MFLO,    MipsOp::MTLO,    // 0x10
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x14
    MipsOp::MULT,    MipsOp::MULTU,   MipsOp::DIV,     MipsOp::DIVU,    // 0x18
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x1C
    MipsOp::ADD,     MipsOp::ADDU,    MipsOp::SUB,     MipsOp::SUBU,    // 0x20
    MipsOp::AND,     MipsOp::OR,      MipsOp::XOR,     MipsOp::NOR,     // 0x24
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::SLT,     MipsOp::SLTU,    // 0x28
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x2C
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x30
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x34
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x38
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x3C
};

// Primary opcodes that decode directly; 0, 1, 0x10 and 0x12 are resolved by sub-field.
inline constexpr MipsOp kPrimary[64] = {
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::J,       MipsOp::JAL,     // 0x00
    MipsOp::BEQ,     MipsOp::BNE,     MipsOp::BLEZ,    MipsOp::BGTZ,    // 0x04
    MipsOp::ADDI,    MipsOp::ADDIU,   MipsOp::SLTI,    MipsOp::SLTIU,   // 0x08
    MipsOp::ANDI,    MipsOp::ORI,     MipsOp::XORI,    MipsOp::LUI,     // 0x0C
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x10
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x14
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x18
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x1C
    MipsOp::LB,      MipsOp::LH,      MipsOp::LWL,     MipsOp::LW,      // 0x20
    MipsOp::LBU,     MipsOp::LHU,     MipsOp::LWR,     MipsOp::Invalid, // 0x24
    MipsOp::SB,      MipsOp::SH,      MipsOp::SWL,     MipsOp::SW,      // 0x28
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::SWR,     MipsOp::Invalid, // 0x2C
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::LWC2,    MipsOp::Invalid, // 0x30
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x34
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::SWC2,    MipsOp::Invalid, // 0x38
    MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, MipsOp::Invalid, // 0x3C
};
}  // namespace mips_decoder_detail

struct MipsInsn {
    uint32_t word = 0;
    MipsOp op = MipsOp::Invalid;
    MipsInvalid invalid = MipsInvalid::None;
    uint8_t opcode = 0;  // bits 26..31
    uint8_t rs = 0;      // bits 21..25; for coprocessor words the sub-op (0 MF, 2 CF, 4 MT, 6 CT)
    uint8_t rt = 0;      // bits 16..20; GTE data register of LWC2/SWC2
    uint8_t rd = 0;      // bits 11..15; coprocessor register of the moves
    uint8_t shamt = 0;   // bits 6..10
    uint8_t funct = 0;   // bits 0..5
    uint8_t cop = 0;     // coprocessor number of COPz, LWCz and SWCz words (opcode & 3)
    uint16_t imm = 0;    // bits 0..15 as encoded
    int32_t simm = 0;    // imm sign-extended
    uint32_t zimm = 0;   // imm zero-extended
    uint32_t target = 0; // bits 0..25 (J, JAL)
    uint32_t code = 0;   // bits 6..25 (SYSCALL, BREAK)
    uint32_t cofun = 0;  // bits 0..24 (COP2 command)
};

constexpr MipsInsn mips_decode(uint32_t word) {
    using namespace mips_decoder_detail;
    MipsInsn i;
    i.word = word;
    i.opcode = static_cast<uint8_t>(word >> 26);
    i.rs = static_cast<uint8_t>((word >> 21) & 31);
    i.rt = static_cast<uint8_t>((word >> 16) & 31);
    i.rd = static_cast<uint8_t>((word >> 11) & 31);
    i.shamt = static_cast<uint8_t>((word >> 6) & 31);
    i.funct = static_cast<uint8_t>(word & 63);
    i.imm = static_cast<uint16_t>(word & 0xFFFF);
    i.simm = static_cast<int16_t>(i.imm);
    i.zimm = i.imm;
    i.target = word & 0x03FFFFFF;
    i.code = (word >> 6) & 0xFFFFF;
    i.cofun = word & 0x01FFFFFF;
    uint8_t group = i.opcode & 0x3C;
    if (group == 0x10 || group == 0x30 || group == 0x38) i.cop = i.opcode & 3;

    switch (i.opcode) {
    case 0x00:
        i.op = kSpecial[i.funct];
        if (i.op == MipsOp::Invalid) i.invalid = MipsInvalid::SpecialFunct;
        break;
    case 0x01:
        switch (i.rt) {
        case 0x00: i.op = MipsOp::BLTZ; break;
        case 0x01: i.op = MipsOp::BGEZ; break;
        case 0x10: i.op = MipsOp::BLTZAL; break;
        case 0x11: i.op = MipsOp::BGEZAL; break;
        default: i.invalid = MipsInvalid::RegimmRt; break;
        }
        break;
    case 0x10:
        switch (i.rs) {
        case 0: i.op = MipsOp::MFC0; break;
        case 2: i.op = MipsOp::CFC0; break;
        case 4: i.op = MipsOp::MTC0; break;
        case 6: i.op = MipsOp::CTC0; break;
        case 16:
            if (i.funct == 0x10) i.op = MipsOp::RFE;
            else i.invalid = MipsInvalid::Cop0Op;
            break;
        default: i.invalid = MipsInvalid::Cop0Op; break;
        }
        break;
    case 0x12:
        if (word & (1u << 25)) {
            i.op = MipsOp::COP2;
            break;
        }
        switch (i.rs) {
        case 0: i.op = MipsOp::MFC2; break;
        case 2: i.op = MipsOp::CFC2; break;
        case 4: i.op = MipsOp::MTC2; break;
        case 6: i.op = MipsOp::CTC2; break;
        default: i.invalid = MipsInvalid::Cop2Op; break;
        }
        break;
    default:
        i.op = kPrimary[i.opcode];
        if (i.op == MipsOp::Invalid) i.invalid = MipsInvalid::PrimaryOpcode;
        break;
    }
    return i;
}

constexpr const MipsOpInfo& mips_op_info(MipsOp op) {
    return mips_decoder_detail::kOpInfo[static_cast<size_t>(op)];
}
constexpr const char* mips_op_name(MipsOp op) { return mips_op_info(op).name; }
constexpr uint32_t mips_flags(const MipsInsn& i) { return mips_op_info(i.op).flags; }

constexpr bool mips_is_valid(const MipsInsn& i) { return i.op != MipsOp::Invalid; }

// The reason text for an unsupported word, or nullptr for a supported one.
constexpr const char* mips_invalid_reason(const MipsInsn& i) {
    switch (i.invalid) {
    case MipsInvalid::PrimaryOpcode: return "primary opcode";
    case MipsInvalid::SpecialFunct: return "SPECIAL funct";
    case MipsInvalid::RegimmRt: return "REGIMM rt";
    case MipsInvalid::Cop0Op: return "COP0 op";
    case MipsInvalid::Cop2Op: return "COP2 op";
    case MipsInvalid::None: break;
    }
    return nullptr;
}

// ---- control transfer ----

constexpr bool mips_is_branch(const MipsInsn& i) { return mips_flags(i) & MIPS_F_BRANCH; }
constexpr bool mips_is_jump(const MipsInsn& i) { return mips_flags(i) & MIPS_F_JUMP; }
constexpr bool mips_has_delay_slot(const MipsInsn& i) {
    return mips_flags(i) & (MIPS_F_BRANCH | MIPS_F_JUMP);
}
// By encoding (primary opcode 1..7, or SPECIAL funct 8/9), so an undefined REGIMM code counts
// too: this is the test for a control transfer placed in a delay slot.
constexpr bool mips_is_control_transfer(const MipsInsn& i) {
    return (i.opcode >= 1 && i.opcode <= 7) || (i.opcode == 0 && (i.funct == 8 || i.funct == 9));
}
constexpr bool mips_is_conditional(const MipsInsn& i) { return mips_is_branch(i); }
// Branches whose condition holds for any register value (BEQ x,x; BGEZ/BGEZAL/BLEZ on r0).
constexpr bool mips_branch_always_taken(const MipsInsn& i) {
    switch (i.op) {
    case MipsOp::BEQ: return i.rs == i.rt;
    case MipsOp::BGEZ:
    case MipsOp::BGEZAL:
    case MipsOp::BLEZ: return i.rs == 0;
    default: return false;
    }
}
// JALR with rd 0 writes its link to r0: nowhere.
constexpr bool mips_links(const MipsInsn& i) {
    return (mips_flags(i) & MIPS_F_LINK) && !(i.op == MipsOp::JALR && i.rd == 0);
}
// The register that receives pc + 8, or 0 when the instruction does not link.
constexpr uint32_t mips_link_reg(const MipsInsn& i) {
    if (!mips_links(i)) return 0;
    return i.op == MipsOp::JALR ? i.rd : 31;
}
// JR/JALR take their target from a register; every other transfer has one known in advance.
constexpr bool mips_target_is_static(const MipsInsn& i) {
    return mips_has_delay_slot(i) && !(mips_flags(i) & MIPS_F_REG_TARGET);
}
// Target of a branch, J or JAL at pc (taken path). Meaningful when mips_target_is_static.
constexpr uint32_t mips_branch_target(const MipsInsn& i, uint32_t pc) {
    if (i.op == MipsOp::J || i.op == MipsOp::JAL) return ((pc + 4) & 0xF0000000u) | (i.target << 2);
    return pc + 4 + (static_cast<uint32_t>(i.simm) << 2);
}

// ---- memory ----

constexpr bool mips_is_load(const MipsInsn& i) { return mips_flags(i) & MIPS_F_LOAD; }
constexpr bool mips_is_store(const MipsInsn& i) { return mips_flags(i) & MIPS_F_STORE; }
constexpr uint32_t mips_mem_width(const MipsInsn& i) { return mips_op_info(i.op).width; }
constexpr bool mips_mem_signed(const MipsInsn& i) { return mips_flags(i) & MIPS_F_SIGNED; }
constexpr bool mips_mem_merges(const MipsInsn& i) { return mips_flags(i) & MIPS_F_MERGE; }
// Address bits that must be clear, else an address error: LW/SW 3, LH/LHU/SH 1. Byte accesses,
// LWL/LWR/SWL/SWR and LWC2/SWC2 have no test.
constexpr uint32_t mips_mem_align_mask(const MipsInsn& i) {
    if (mips_flags(i) & (MIPS_F_MERGE | MIPS_F_GTE)) return 0;
    uint32_t w = mips_mem_width(i);
    return w > 1 ? w - 1 : 0;
}
constexpr uint32_t mips_effective_address(const MipsInsn& i, uint32_t base_value) {
    return base_value + static_cast<uint32_t>(i.simm);
}

// ---- traps ----

constexpr MipsTrap mips_trap(const MipsInsn& i) {
    uint32_t f = mips_flags(i);
    if (f & MIPS_F_OVERFLOW) return MipsTrap::Overflow;
    if (f & MIPS_F_SYSCALL) return MipsTrap::Syscall;
    if (f & MIPS_F_BREAK) return MipsTrap::Break;
    return MipsTrap::None;
}
// Signed overflow of a 32-bit add or subtract (ADD, ADDI, SUB).
constexpr bool mips_add_overflows(uint32_t a, uint32_t b) {
    uint32_t s = a + b;
    return ((a ^ s) & (b ^ s)) >> 31;
}
constexpr bool mips_sub_overflows(uint32_t a, uint32_t b) {
    uint32_t d = a - b;
    return ((a ^ b) & (a ^ d)) >> 31;
}

// ---- registers ----

namespace mips_decoder_detail {
constexpr uint32_t role_bits(const MipsInsn& i, uint8_t roles) {
    uint32_t m = 0;
    if (roles & MIPS_ROLE_RS) m |= 1u << i.rs;
    if (roles & MIPS_ROLE_RT) m |= 1u << i.rt;
    if (roles & MIPS_ROLE_RD) m |= 1u << i.rd;
    if (roles & MIPS_ROLE_R31) m |= 1u << 31;
    if (roles & MIPS_ROLE_LINK) m |= 1u << mips_link_reg(i);
    return m;
}
}  // namespace mips_decoder_detail

// General registers read and written, as bit masks (bit r = register r; r0 never set). A load's
// target is in the write mask even though it lands one instruction later (mips_delayed_reg).
constexpr uint32_t mips_gpr_reads(const MipsInsn& i) {
    return mips_decoder_detail::role_bits(i, mips_op_info(i.op).reads) & ~1u;
}
constexpr uint32_t mips_gpr_writes(const MipsInsn& i) {
    return mips_decoder_detail::role_bits(i, mips_op_info(i.op).writes) & ~1u;
}
// The register whose new value arrives after the next instruction (GPR loads, MFC0/CFC0,
// MFC2/CFC2), or 32 when there is none.
inline constexpr uint32_t MIPS_NO_REG = 32;
constexpr uint32_t mips_delayed_reg(const MipsInsn& i) {
    return (mips_flags(i) & MIPS_F_DELAYED) ? i.rt : MIPS_NO_REG;
}
// The register mask of the per-instruction cycle step: every register the instruction names
// (bit 0 included when a named field is r0; the step itself ignores it). Loads name only their
// base, and coprocessor moves, LWC2/SWC2, J, SYSCALL and BREAK name none.
constexpr uint32_t mips_cycle_mask(const MipsInsn& i) {
    return mips_decoder_detail::role_bits(i, mips_op_info(i.op).step_roles);
}

// ---- coprocessors ----

constexpr bool mips_is_cop0(const MipsInsn& i) { return mips_flags(i) & MIPS_F_COP0; }
constexpr bool mips_is_gte(const MipsInsn& i) { return mips_flags(i) & MIPS_F_GTE; }
// GTE register of a move (rd) or of LWC2/SWC2 (rt).
constexpr uint32_t mips_gte_reg(const MipsInsn& i) {
    return (i.op == MipsOp::LWC2 || i.op == MipsOp::SWC2) ? i.rt : i.rd;
}
