// One interpreted instruction. Memory accesses, multiply/divide and coprocessor transfers go
// through the same inline forms as generated code, so both charge the same cycles for the same
// code; everything else takes the per-instruction cycle step with the decoder's register mask.
#include <cstring>

#include "gpu/gpu_ws_sites.h"
#include "interp/dirty_ram_interp.h"
#include "interp/dirty_ram_ws.h"
#include "interp/interp_neighbours.h"
#include "interp/mips_decoder.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"
#include "runtime/recompiled/recompiled_neighbours.h"

namespace {

constexpr uint32_t REG_SP = 29;
constexpr uint32_t REG_RA = 31;
constexpr uint32_t COP0_BADVADDR = 8;
constexpr uint32_t EXC_ADDRESS_LOAD = 4;
constexpr uint32_t EXC_ADDRESS_STORE = 5;

// The next instruction executed is the delay slot of the branch at s_slot_branch_pc. Taken (and
// cleared) as the instruction starts, so nothing that runs inside it sees a stale value.
bool s_next_in_slot = false;
uint32_t s_slot_branch_pc = 0;
// Raised when the delay slot took an exception, so that its branch leaves the next PC alone.
bool s_slot_exception = false;

// Where an exception raised by the instruction at pc is reported: at the instruction, or, in a
// delay slot, at its branch with CAUSE.BD set, as the console reports every exception.
uint32_t exception_site(CPUState* ctx, uint32_t pc, bool in_slot)
{
    psx_cause_set_bd(ctx, in_slot);
    return in_slot ? s_slot_branch_pc : pc;
}

// Decoded words by PC, checked against the word itself, so rewritten code simply decodes again.
struct DecodedWord {
    uint32_t word;
    uint32_t mask;  // register mask of the cycle step
    MipsInsn d;
};
constexpr uint32_t DECODE_CACHE_ENTRIES = 4096;
DecodedWord s_decoded[DECODE_CACHE_ENTRIES];
const bool s_decoded_ready = [] {
    for (DecodedWord& e : s_decoded) {
        e = {0, mips_cycle_mask(mips_decode(0)), mips_decode(0)};
    }
    return true;
}();

const DecodedWord& decoded(uint32_t pc, uint32_t word)
{
    DecodedWord& e = s_decoded[(pc >> 2) & (DECODE_CACHE_ENTRIES - 1)];
    if (e.word != word) {
        e.word = word;
        e.d = mips_decode(word);
        e.mask = mips_cycle_mask(e.d);
    }
    return e;
}

void note_executed(uint32_t pc)
{
    const uint32_t phys = pc & PSX_PHYS_MASK;
    if (phys >= PSX_RAM_BYTES || (phys & 3) != 0) {
        return;
    }
    uint8_t& byte = g_dirty_ram_exec_pc_bitmap[phys >> 5];
    const uint8_t bit = static_cast<uint8_t>(1u << ((phys >> 2) & 7));
    if ((byte & bit) != 0) {
        return;
    }
    byte |= bit;
    g_dirty_ram_exec_page_bitmap[phys >> 17] |= 1u << ((phys >> 12) & 31);
}

void fetch_timing(CPUState* ctx, uint32_t pc)
{
    if (g_ls_replay_active) {
        ls_replay_note_pc(pc);  // a replay charges nothing; its mismatches name the instruction
        return;
    }
    if (g_psx_icache_active < 0) {
        psx_icache_fetch(ctx, pc);
    } else if (g_psx_icache_active != 0 && g_psx_icache_tv[(pc >> 2) & (PSX_ICACHE_ENTRIES - 1)] != pc) {
        psx_icache_fetch_miss(ctx, pc);
    }
}

int address_error(CPUState* ctx, uint32_t pc, bool in_slot, uint32_t addr, uint32_t code)
{
    uint32_t* const cop0 = ctx->cop0;
    cop0[COP0_BADVADDR] = addr;
    cop0[PSX_COP0_EPC] = exception_site(ctx, pc, in_slot);
    cop0[PSX_COP0_CAUSE] = (cop0[PSX_COP0_CAUSE] & ~PSX_CAUSE_EXC_CODE_MASK) | (code << 2);
    const uint32_t sr = cop0[PSX_COP0_SR];
    cop0[PSX_COP0_SR] = psx_sr_push_mode(sr);
    ctx->pc = (sr & PSX_SR_BEV) != 0 ? PSX_EXC_VECTOR_ROM : PSX_EXC_VECTOR_RAM;
    s_slot_exception = in_slot;
    return 1;
}

void note_unsupported(uint32_t pc, uint32_t word, const char* reason)
{
    ++g_dirty_ram_aborts;
    g_unsupported_seen = 1;
    g_unsupported_pc = pc;
    g_unsupported_insn = word;
    g_unsupported_reason = reason;
}

int unsupported(CPUState* ctx, uint32_t pc, uint32_t word, const char* reason)
{
    note_unsupported(pc, word, reason);
    ctx->pc = pc;  // nothing was done: whoever resolves it starts at the word again
    return 1;
}

// Why the delay slot after a transfer cannot be run here (null when it can): a transfer of its own,
// or a word nothing executes.
const char* delay_slot_refusal(uint32_t slot_pc, uint32_t word)
{
    const MipsInsn& slot = decoded(slot_pc, word).d;
    if (mips_is_control_transfer(slot)) {
        return "control-transfer in delay slot";
    }
    return slot.op == MipsOp::Invalid ? mips_invalid_reason(slot) : nullptr;
}

// Runs the delay slot of the branch at branch_pc; true when the slot took an exception (an address
// error, or a system call or trap that moved control), which is reported as the branch's and whose
// next PC the branch leaves alone.
bool exec_delay_slot(CPUState* ctx, uint32_t branch_pc)
{
    const uint32_t slot_pc = branch_pc + 4;
    const uint32_t word = dirty_ram_word(slot_pc);
    if (mips_is_control_transfer(decoded(slot_pc, word).d)) {
        note_unsupported(slot_pc, word, "control-transfer in delay slot");
        return false;
    }
    s_slot_exception = false;
    s_next_in_slot = true;
    s_slot_branch_pc = branch_pc;
    uint32_t ignored;
    exec_one_fetched(ctx, slot_pc, word, &ignored);
    s_next_in_slot = false;
    ++g_dirty_ram_insns_run;
    return s_slot_exception;
}

bool branch_taken(const MipsInsn& d, uint32_t rs, uint32_t rt)
{
    const auto s = static_cast<int32_t>(rs);
    switch (d.op) {
    case MipsOp::BEQ: return rs == rt;
    case MipsOp::BNE: return rs != rt;
    case MipsOp::BLEZ: return s <= 0;
    case MipsOp::BGTZ: return s > 0;
    case MipsOp::BLTZ:
    case MipsOp::BLTZAL: return s < 0;
    default: return s >= 0;  // BGEZ, BGEZAL
    }
}

// A GTE instruction while SR.CU2 is clear: the console raises a coprocessor-unusable exception,
// the model runs it; only the guest-rule check hears of it.
inline void cop2_rule_check(const CPUState* ctx, uint32_t pc)
{
    if (__builtin_expect(g_guest_rule_hook != nullptr, 0) && (ctx->cop0[PSX_COP0_SR] & PSX_SR_CU2) == 0) {
        g_guest_rule_hook(GuestRuleBreach::Cop2WithoutCu2, pc);
    }
}

// MTC0 to SR or CAUSE that leaves a software interrupt requested and enabled: the interrupt is
// taken at the next instruction, so the check runs now with that instruction as the resume PC.
int software_interrupt_release(CPUState* ctx, uint32_t pc)
{
    const uint32_t sr = ctx->cop0[PSX_COP0_SR];
    if ((ctx->cop0[PSX_COP0_CAUSE] & sr & PSX_SR_SOFT_IRQ_BITS) == 0 || (sr & PSX_SR_IEC) == 0) {
        return 0;
    }
    const uint32_t resume = pc + 4;
    dirty_ram_ld_delay_commit(ctx);
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    ctx->pc = resume;
    g_dirty_safe_resume_pc = resume;
    psx_check_interrupts(ctx);
    g_dirty_safe_resume_pc = saved_safe;
    if (ctx->pc == 0) {
        ctx->pc = resume;
        ++g_async_rfe_fire_count;
    }
    return psx_same_phys(ctx->pc, resume) ? 0 : 1;
}

// An instruction at a widescreen hook site: -1 when it is none (the plain step runs), else the
// step's result. Reached only while widescreen is on.
int exec_ws_site(CPUState* ctx, uint32_t pc, uint32_t word, const MipsInsn& d, uint32_t mask)
{
    uint32_t* const r = ctx->gpr;
    const uint32_t rs = r[d.rs], rt = r[d.rt];
    const uint32_t ea = rs + static_cast<uint32_t>(d.simm);
    switch (d.op) {
    case MipsOp::BLTZ: {
        bool taken = false;
        if (!dirty_ram_ws_bltz(pc, word, rs, &taken)) {
            return -1;
        }
        psx_cyc_step(ctx, mask);
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        ctx->pc = taken ? mips_branch_target(d, pc) : pc + 8;
        return 1;
    }
    case MipsOp::SH: {
        if ((ea & 1) != 0 || !psx_ws_is_backdrop_site(pc)) {
            return -1;
        }
        const uint32_t half = static_cast<uint32_t>(psx_ws_backdrop_x(static_cast<int>(rt))) & 0xFFFF;
        psx_cyc_step(ctx, mask);
        psx_store_half(ctx, ea, half, pc);
        if (g_pgxp_active != 0) {
            psx_pgxp_store(ctx, word, ea, half);
        }
        return 0;
    }
    case MipsOp::LW: {
        if ((ea & 3) != 0 || !(psx_ws_is_cull_plane_nx_site(pc) || psx_ws_is_cull_xclip_load_site(pc))) {
            return -1;
        }
        psx_op_lw(ctx, ea, d.rt, mask);
        uint32_t value = r[d.rt];
        dirty_ram_ws_load_word(pc, &value);
        psx_set_gpr(ctx, d.rt, value);
        if (g_pgxp_active != 0) {
            psx_pgxp_load(ctx, word, ea, r[d.rt]);
        }
        return 0;
    }
    default: {
        uint32_t v = 0, dest = 0;
        if (!dirty_ram_ws_result(ctx, pc, word, d, &v, &dest)) {
            return -1;
        }
        psx_cyc_step(ctx, mask);
        psx_set_gpr(ctx, dest, v);
        // The shadow hears of the arithmetic results as the plain step reports them; compares
        // report nothing there either.
        const bool compare = d.op == MipsOp::SLT || d.op == MipsOp::SLTU || d.op == MipsOp::SLTI || d.op == MipsOp::SLTIU;
        if (g_pgxp_active != 0 && !compare) {
            const bool lui = d.op == MipsOp::LUI, immediate = d.opcode != 0;
            psx_pgxp_alu(ctx, word, v, lui ? 0 : rs, lui ? 0 : (immediate ? static_cast<uint32_t>(d.simm) : rt));
        }
        return 0;
    }
    }
}

}  // namespace

bool exec_refuses_outright(CPUState* ctx, uint32_t pc, uint32_t word)
{
    const MipsInsn d = decoded(pc, word).d;
    if (d.op == MipsOp::Invalid) {
        unsupported(ctx, pc, word, mips_invalid_reason(d));
        return true;
    }
    // A misaligned register jump raises its address error before its slot matters.
    if (!mips_has_delay_slot(d) || ((d.op == MipsOp::JR || d.op == MipsOp::JALR) && (ctx->gpr[d.rs] & 3) != 0)) {
        return false;
    }
    const uint32_t slot_word = dirty_ram_word(pc + 4);
    const char* why = delay_slot_refusal(pc + 4, slot_word);
    if (why == nullptr) {
        return false;
    }
    unsupported(ctx, pc + 4, slot_word, why);
    ctx->pc = pc;
    return true;
}

bool dirty_ram_word_looks_decodable(uint32_t word)
{
    if (word == 0xFFFFFFFFu || word == 0xFFFFFFFDu) {
        return false;
    }
    const uint32_t op = word >> 26;
    if (op == 0) {
        return ((0x00000CFF0F0F33DDull >> (word & 63)) & 1) != 0;
    }
    if (op == 1) {
        const uint32_t rt = (word >> 16) & 31;
        return rt == 16 || rt == 17 || (rt & 0x0E) == 0;
    }
    return ((0x05054F7F0005FFFCull >> op) & 1) != 0;
}

int exec_one_fetched_inner(CPUState* ctx, uint32_t pc, uint32_t word, uint32_t* next_pc)
{
    *next_pc = pc + 4;
    const bool in_slot = s_next_in_slot;
    s_next_in_slot = false;
    note_executed(pc);
    fetch_timing(ctx, pc);

    const DecodedWord& e = decoded(pc, word);
    const MipsInsn d = e.d;  // a copy: nested execution (a delay slot, a call) may reuse the entry
    const uint32_t mask = e.mask;
    uint32_t* const r = ctx->gpr;
    const uint32_t rs = r[d.rs];
    const uint32_t rt = r[d.rt];
    const uint32_t ea = rs + static_cast<uint32_t>(d.simm);
    uint32_t v = 0;

    if (__builtin_expect(g_ws_site_hooks_armed != 0, 0)) {
        const int site = exec_ws_site(ctx, pc, word, d, mask);
        if (site >= 0) {
            return site;
        }
    }

    switch (d.op) {
    case MipsOp::Invalid: return unsupported(ctx, pc, word, mips_invalid_reason(d));

    // ---- shifts and arithmetic ----
    case MipsOp::SLL: v = rt << d.shamt; goto alu_rd_sa;
    case MipsOp::SRL: v = rt >> d.shamt; goto alu_rd_sa;
    case MipsOp::SRA: v = static_cast<uint32_t>(static_cast<int32_t>(rt) >> d.shamt); goto alu_rd_sa;
    case MipsOp::SLLV: v = rt << (rs & 31); goto alu_rd_shift;
    case MipsOp::SRLV: v = rt >> (rs & 31); goto alu_rd_shift;
    case MipsOp::SRAV: v = static_cast<uint32_t>(static_cast<int32_t>(rt) >> (rs & 31)); goto alu_rd_shift;
    case MipsOp::ADD:
        if (!psx_add_no_overflow(rs, rt, &v)) {
            goto overflow;
        }
        goto alu_rd;
    case MipsOp::ADDU: v = rs + rt; goto alu_rd;
    case MipsOp::SUB:
        if (!psx_sub_no_overflow(rs, rt, &v)) {
            goto overflow;
        }
        goto alu_rd;
    case MipsOp::SUBU: v = rs - rt; goto alu_rd;
    case MipsOp::OR: v = rs | rt; goto alu_rd;
    case MipsOp::AND: v = rs & rt; goto plain_rd;
    case MipsOp::XOR: v = rs ^ rt; goto plain_rd;
    case MipsOp::NOR: v = ~(rs | rt); goto plain_rd;
    case MipsOp::SLT: v = psx_slt(rs, rt); goto plain_rd;
    case MipsOp::SLTU: v = psx_sltu(rs, rt); goto plain_rd;
    case MipsOp::ADDI:
        if (!psx_add_no_overflow(rs, static_cast<uint32_t>(d.simm), &v)) {
            goto overflow;
        }
        goto alu_rt;
    case MipsOp::ADDIU: v = rs + static_cast<uint32_t>(d.simm); goto alu_rt;
    case MipsOp::ORI: v = rs | d.zimm; goto alu_rt;
    case MipsOp::LUI: v = d.zimm << 16; goto alu_rt;
    case MipsOp::SLTI: v = psx_slt(rs, static_cast<uint32_t>(d.simm)); goto plain_rt;
    case MipsOp::SLTIU: v = psx_sltu(rs, static_cast<uint32_t>(d.simm)); goto plain_rt;
    case MipsOp::ANDI: v = rs & d.zimm; goto plain_rt;
    case MipsOp::XORI: v = rs ^ d.zimm; goto plain_rt;

    // ---- multiply and divide ----
    case MipsOp::MFHI:
        psx_op_mfhi(ctx, d.rd, mask);
        if (g_pgxp_active != 0) {
            psx_pgxp_alu(ctx, word, ctx->hi, ctx->hi, 0);
        }
        return 0;
    case MipsOp::MFLO:
        psx_op_mflo(ctx, d.rd, mask);
        if (g_pgxp_active != 0) {
            psx_pgxp_alu(ctx, word, ctx->lo, ctx->lo, 0);
        }
        return 0;
    case MipsOp::MTHI:
        psx_op_mthi(ctx, d.rs, mask);
        if (g_pgxp_active != 0) {
            psx_pgxp_alu(ctx, word, rs, rs, 0);
        }
        return 0;
    case MipsOp::MTLO:
        psx_op_mtlo(ctx, d.rs, mask);
        if (g_pgxp_active != 0) {
            psx_pgxp_alu(ctx, word, rs, rs, 0);
        }
        return 0;
    case MipsOp::MULT: psx_op_mult(ctx, d.rs, d.rt, mask); goto muldiv;
    case MipsOp::MULTU: psx_op_multu(ctx, d.rs, d.rt, mask); goto muldiv;
    case MipsOp::DIV: psx_op_div(ctx, d.rs, d.rt, mask); goto muldiv;
    case MipsOp::DIVU: psx_op_divu(ctx, d.rs, d.rt, mask); goto muldiv;

    // ---- system ----
    case MipsOp::SYNC: psx_cyc_step(ctx, mask); return 0;
    case MipsOp::SYSCALL: {
        // As generated code does: the routine's answer says whether it moved control, whatever it
        // left in pc (a call served on the spot may leave the SYSCALL's own address there).
        psx_cyc_step(ctx, mask);
        ctx->pc = exception_site(ctx, pc, in_slot);
        const bool moved = psx_syscall(ctx, word >> 6) != 0;
        s_slot_exception = in_slot && moved;
        return moved ? 1 : 0;
    }
    case MipsOp::BREAK:
        psx_cyc_step(ctx, mask);
        psx_break(ctx, psx_break_code(word), exception_site(ctx, pc, in_slot));

    // ---- branches and jumps ----
    case MipsOp::J:
        psx_cyc_step(ctx, mask);
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        ctx->pc = mips_branch_target(d, pc);
        return 1;
    case MipsOp::JR:
        psx_cyc_step(ctx, mask);
        if ((rs & 3) != 0) {
            return address_error(ctx, pc, in_slot, rs, EXC_ADDRESS_LOAD);
        }
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        ctx->pc = rs;
        return 1;
    case MipsOp::JAL:
        psx_cyc_step(ctx, mask);
        r[REG_RA] = pc + 8;
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        if (g_unsupported_seen) {
            ctx->pc = mips_branch_target(d, pc);  // the run ends here; no callee is entered
            return 1;
        }
        return dirty_ram_call(ctx, pc, mips_branch_target(d, pc), pc + 8, r[REG_SP], false, REG_RA, next_pc);
    case MipsOp::JALR:
        psx_cyc_step(ctx, mask);
        if ((rs & 3) != 0) {
            return address_error(ctx, pc, in_slot, rs, EXC_ADDRESS_LOAD);
        }
        psx_set_gpr(ctx, d.rd, pc + 8);  // rd 0: the link goes nowhere
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        if (g_unsupported_seen) {
            ctx->pc = rs;
            return 1;
        }
        return dirty_ram_call(ctx, pc, rs, pc + 8, r[REG_SP], true, d.rd, next_pc);
    case MipsOp::BEQ:
    case MipsOp::BNE:
    case MipsOp::BLEZ:
    case MipsOp::BGTZ:
    case MipsOp::BLTZ:
    case MipsOp::BGEZ:
    case MipsOp::BLTZAL:
    case MipsOp::BGEZAL: {
        psx_cyc_step(ctx, mask);
        const bool taken = branch_taken(d, rs, rt);
        if (d.op == MipsOp::BLTZAL || d.op == MipsOp::BGEZAL) {
            r[REG_RA] = pc + 8;
        }
        if (exec_delay_slot(ctx, pc)) {
            return 1;
        }
        ctx->pc = taken ? mips_branch_target(d, pc) : pc + 8;
        return 1;
    }

    // ---- system-control coprocessor ----
    case MipsOp::MFC0:
    case MipsOp::CFC0: psx_op_mfc0(ctx, d.rt, d.rd); return 0;
    case MipsOp::MTC0:
    case MipsOp::CTC0:
        if (d.rd == PSX_COP0_CAUSE) {
            // Only the software interrupt requests are writable.
            psx_cyc_step(ctx, 0);
            uint32_t& cause = ctx->cop0[PSX_COP0_CAUSE];
            cause = (cause & ~PSX_SR_SOFT_IRQ_BITS) | (rt & PSX_SR_SOFT_IRQ_BITS);
        } else {
            psx_op_mtc0(ctx, d.rt, d.rd);
        }
        if (d.rd == PSX_COP0_SR || d.rd == PSX_COP0_CAUSE) {
            return software_interrupt_release(ctx, pc);
        }
        return 0;
    case MipsOp::RFE: {
        psx_cyc_step(ctx, 0);
        uint32_t& sr = ctx->cop0[PSX_COP0_SR];
        sr = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
        psx_rfe_mark_escape();
        return 0;
    }

    // ---- geometry coprocessor ----
    case MipsOp::MFC2:
        cop2_rule_check(ctx, pc);
        psx_op_mfc2(ctx, d.rt, d.rd);
        if (g_pgxp_active != 0) {
            psx_pgxp_cop2(ctx, word, r[d.rt], 0);
        }
        return 0;
    case MipsOp::CFC2:
        cop2_rule_check(ctx, pc);
        psx_op_cfc2(ctx, d.rt, d.rd);
        if (g_pgxp_active != 0) {
            psx_pgxp_cop2(ctx, word, r[d.rt], 0);
        }
        return 0;
    case MipsOp::MTC2:
        cop2_rule_check(ctx, pc);
        psx_op_mtc2(ctx, d.rt, d.rd);
        if (g_pgxp_active != 0) {
            psx_pgxp_cop2(ctx, word, rt, 0);
        }
        return 0;
    case MipsOp::CTC2:
        cop2_rule_check(ctx, pc);
        psx_op_ctc2(ctx, d.rt, d.rd);
        return 0;
    case MipsOp::COP2:
        cop2_rule_check(ctx, pc);
        psx_op_cop2(ctx, word);
        return 0;
    case MipsOp::LWC2:
        cop2_rule_check(ctx, pc);
        psx_op_lwc2(ctx, ea, d.rt);
        if (g_pgxp_active != 0) {
            psx_pgxp_cop2(ctx, word, gte_read_data(ctx, d.rt), ea);
        }
        return 0;
    case MipsOp::SWC2:
        cop2_rule_check(ctx, pc);
        psx_op_swc2(ctx, ea, d.rt, pc);
        if (g_pgxp_active != 0) {
            psx_pgxp_cop2(ctx, word, gte_read_data(ctx, d.rt), ea);
        }
        return 0;

    // ---- loads: a misaligned one charges nothing and writes nothing ----
    case MipsOp::LB: psx_op_lb(ctx, ea, d.rt, mask); goto loaded;
    case MipsOp::LBU: psx_op_lbu(ctx, ea, d.rt, mask); goto loaded;
    case MipsOp::LH:
        if ((ea & 1) != 0) {
            return address_error(ctx, pc, in_slot, ea, EXC_ADDRESS_LOAD);
        }
        psx_op_lh(ctx, ea, d.rt, mask);
        goto loaded;
    case MipsOp::LHU:
        if ((ea & 1) != 0) {
            return address_error(ctx, pc, in_slot, ea, EXC_ADDRESS_LOAD);
        }
        psx_op_lhu(ctx, ea, d.rt, mask);
        goto loaded;
    case MipsOp::LW:
        if ((ea & 3) != 0) {
            return address_error(ctx, pc, in_slot, ea, EXC_ADDRESS_LOAD);
        }
        psx_op_lw(ctx, ea, d.rt, mask);
        goto loaded;
    case MipsOp::LWL: psx_op_lwl(ctx, ea, d.rt, mask); goto loaded;
    case MipsOp::LWR: psx_op_lwr(ctx, ea, d.rt, mask); goto loaded;

    // ---- stores: a misaligned one has charged its step ----
    case MipsOp::SB: psx_op_sb(ctx, ea, d.rt, mask, pc); goto stored;
    case MipsOp::SH:
        if ((ea & 1) != 0) {
            psx_cyc_step(ctx, mask);
            return address_error(ctx, pc, in_slot, ea, EXC_ADDRESS_STORE);
        }
        psx_op_sh(ctx, ea, d.rt, mask, pc);
        goto stored;
    case MipsOp::SW:
        if ((ea & 3) != 0) {
            psx_cyc_step(ctx, mask);
            return address_error(ctx, pc, in_slot, ea, EXC_ADDRESS_STORE);
        }
        psx_op_sw(ctx, ea, d.rt, mask, pc);
        goto stored;
    case MipsOp::SWL: psx_op_swl(ctx, ea, d.rt, mask, pc); goto stored;
    case MipsOp::SWR: psx_op_swr(ctx, ea, d.rt, mask, pc); goto stored;

    case MipsOp::Count: break;
    }
    return unsupported(ctx, pc, word, "primary opcode");

overflow:
    // The trap generated code takes: pc names the instruction (or its branch), nothing is written.
    psx_cyc_step(ctx, mask);
    ctx->pc = exception_site(ctx, pc, in_slot);
    psx_arith_overflow(ctx);
    s_slot_exception = in_slot;
    return 1;
alu_rd_sa:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rd, v);
    if (g_pgxp_active != 0) {
        psx_pgxp_alu(ctx, word, v, rt, d.shamt);
    }
    return 0;
alu_rd_shift:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rd, v);
    if (g_pgxp_active != 0) {
        psx_pgxp_alu(ctx, word, v, rt, rs);
    }
    return 0;
alu_rd:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rd, v);
    if (g_pgxp_active != 0) {
        psx_pgxp_alu(ctx, word, v, rs, rt);
    }
    return 0;
plain_rd:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rd, v);
    return 0;
alu_rt:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rt, v);
    if (g_pgxp_active != 0) {
        // ADDI and ADDIU pass the sign-extended immediate, ORI the zero-extended one, LUI none.
        const bool lui = d.op == MipsOp::LUI;
        const uint32_t imm = d.op == MipsOp::ORI ? d.zimm : static_cast<uint32_t>(d.simm);
        psx_pgxp_alu(ctx, word, v, lui ? 0 : rs, lui ? 0 : imm);
    }
    return 0;
plain_rt:
    psx_cyc_step(ctx, mask);
    psx_set_gpr(ctx, d.rt, v);
    return 0;
muldiv:
    if (g_pgxp_active != 0) {
        psx_pgxp_muldiv(ctx, word, ctx->hi, ctx->lo);
    }
    return 0;
loaded:
    if (g_pgxp_active != 0) {
        psx_pgxp_load(ctx, word, ea, r[d.rt]);
    }
    return 0;
stored:
    if (g_pgxp_active != 0) {
        psx_pgxp_store(ctx, word, ea, rt);
    }
    return 0;
}
