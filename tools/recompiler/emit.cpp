#include "tools/recompiler/emit.h"

#include <cstdio>
#include <set>

#include "interp/mips_disasm.h"

namespace {

std::string u(uint32_t v) { return hex_literal(v); }
std::string dec(uint32_t v) { return std::to_string(v) + "u"; }

std::string reg(uint32_t r) { return r == 0 ? std::string("0u") : "ctx->gpr[" + std::to_string(r) + "]"; }

std::string label(uint32_t image) { return "L_" + hex8(image); }

class FunctionEmitter {
public:
    FunctionEmitter(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f)
        : in_(in), a_(a), f_(f), space_(in.space), game_(in.space.flavor == CodeFlavor::Game) {
        starts_.insert(f.entry);
        starts_.insert(f.resume_points.begin(), f.resume_points.end());
    }

    std::string run() {
        const std::string name = space_.function_symbol(f_.entry);
        std::string out = "void " + name + "(CPUState* ctx)\n{\n";
        if (!f_.translated) {
            out += "    psx_unknown_dispatch(ctx, " + u(space_.identity(f_.entry)) + ", " +
                   u(space_.physical(f_.entry)) + ");\n}\n";
            return out;
        }
        const std::string mark = "    g_psx_last_fn_entry = " + u(space_.name_address(f_.entry)) + ";\n";
        if (!game_) out += mark;
        out += "    ++g_psx_cyc_bb_defer;\n";
        if (!f_.resume_points.empty()) {
            out += "    if (const uint32_t key = ctx->pc) {\n";
            out += "        ctx->pc = 0;\n";
            out += "        switch (key) {\n";
            for (uint32_t r : f_.resume_points) {
                out += "        case " + u(space_.identity(r)) + ": goto " + label(r) + ";\n";
                referenced_.insert(r);
            }
            out += "        default: break;\n";
            out += "        }\n";
            out += "    }\n";
        }
        if (game_) out += mark;

        std::vector<std::string> bodies;
        for (size_t i = 0; i < f_.blocks.size(); ++i) {
            const uint32_t following = i + 1 < f_.blocks.size() ? f_.blocks[i + 1].start : 0;
            bodies.push_back(block(f_.blocks[i], following));
        }
        for (size_t i = 0; i < f_.blocks.size(); ++i) {
            if (referenced_.count(f_.blocks[i].start)) out += label(f_.blocks[i].start) + ":\n";
            out += bodies[i];
        }
        out += "}\n";
        return out;
    }

private:
    // ---- exits ----

    // Steps 2 to 5 of leaving: flush, interrupt check at T, hand T over, close, return.
    static std::string leave(const std::string& indent, const std::string& target) {
        return indent + "psx_cyc_batch_flush();\n" + indent + "psx_check_interrupts_at(ctx, " + target +
               ");\n" + indent + "ctx->pc = " + target + ";\n" + indent + "psx_cyc_bb_defer_end();\n" +
               indent + "return;\n";
    }

    // One arm of a block exit after the flush: check at T, then continue natively at an own
    // block or hand T to the dispatcher.
    std::string arm(const std::string& indent, bool in_code, uint32_t image, uint32_t runtime_target) {
        std::string s = indent + "psx_check_interrupts_at(ctx, " + u(runtime_target) + ");\n";
        if (in_code && starts_.count(image)) {
            referenced_.insert(image);
            return s + indent + "goto " + label(image) + ";\n";
        }
        return s + indent + "ctx->pc = " + u(runtime_target) + ";\n" + indent + "psx_cyc_bb_defer_end();\n" +
               indent + "return;\n";
    }

    // Leaving without a transfer (falling off the end into `next`, or reaching code that has no
    // translation). Game code calls a following compiled function natively while its code is
    // intact; BIOS code leaves like a jump.
    std::string fall_out(uint32_t next, bool native_candidate) {
        std::string s;
        if (!game_) {
            s += "    psx_cyc_batch_flush();\n";
            s += "    psx_check_interrupts_at(ctx, " + u(space_.runtime(next)) + ");\n";
            s += "    ctx->pc = " + u(space_.identity(next)) + ";\n";
            s += "    psx_cyc_bb_defer_end();\n    return;\n";
            return s;
        }
        const FunctionInfo* n = native_candidate ? a_.function_at(next) : nullptr;
        if (n && n->translated) {
            s += "    if (psx_game_text_native_ok(" + u(space_.runtime(next)) + ")) {\n";
            s += "        " + space_.function_symbol(next) + "(ctx);\n";
            s += "    } else {\n";
            s += "        ctx->pc = " + u(space_.runtime(next)) + ";\n";
            s += "    }\n";
        } else {
            s += "    ctx->pc = " + u(space_.runtime(next)) + ";\n";
        }
        s += "    psx_cyc_bb_defer_end();\n    return;\n";
        return s;
    }

    // ---- blocks ----

    std::string block(const Block& b, uint32_t following) {
        std::string s;
        if (!b.insns.empty()) {
            if (game_) {
                s += "    if (g_psx_precise_slice && psx_slice_block_impl(ctx, " + u(space_.runtime(b.start)) +
                     ", " + dec(static_cast<uint32_t>(b.insns.size())) + ", " + (b.writes_status ? "1" : "0") +
                     ")) {\n";
                s += "        psx_cyc_bb_defer_end();\n        return;\n    }\n";
            }
        }
        for (size_t k = 0; k < b.insns.size(); ++k) {
            const uint32_t a = b.insns[k];
            const InsnView v = view_instruction(in_, a);
            if (v.flow == Flow::Straight || v.flow == Flow::Syscall || v.flow == Flow::Stop) {
                s += fetch(a, k == 0);
                s += comment("    ", a);
                s += simple(v, "    ");
                continue;
            }
            s += fetch(a, k == 0);
            s += comment("    ", a);
            s += transfer(v);
            break;  // the delay slot was emitted with the transfer
        }
        switch (b.end) {
        case BlockEnd::Transfer:
        case BlockEnd::Stop:
            break;
        case BlockEnd::RunInto:
            if (b.next != following) {
                referenced_.insert(b.next);
                s += "    goto " + label(b.next) + ";\n";
            }
            break;
        case BlockEnd::FallThrough:
            s += fall_out(b.next, true);
            break;
        case BlockEnd::Escape:
            s += fall_out(b.next, false);
            break;
        }
        return s;
    }

    std::string fetch(uint32_t a, bool block_start) const {
        if (!block_start && !CodeSpace::starts_cache_line(a)) return "";
        return "    psx_icache_fetch(ctx, " + u(space_.runtime(a)) + ");\n";
    }

    std::string comment(const std::string& indent, uint32_t a) const {
        char text[64];
        mips_disasm(in_.image.word(a), space_.runtime(a), text, sizeof text);
        return indent + "// " + hex8(space_.identity(a)) + ": " + text + "\n";
    }

    // ---- transfers ----

    std::string transfer(const InsnView& v) {
        const MipsInsn& d = v.d;
        const uint32_t a = v.addr;
        const uint32_t link = space_.runtime(a + 8);
        const std::string in = "        ";
        std::string s = "    psx_cyc_step(ctx, " + u(mips_cycle_mask(d)) + ");\n    {\n";
        const bool conditional = mips_is_branch(d) && !mips_branch_always_taken(d);
        if (conditional) s += in + "const bool taken = " + condition(d) + ";\n";
        const bool dynamic = (d.op == MipsOp::JR || d.op == MipsOp::JALR);
        if (dynamic) s += in + "const uint32_t target = " + reg(d.rs) + ";\n";
        const uint32_t link_reg = mips_link_reg(d);
        const std::string set_link = link_reg ? in + "ctx->gpr[" + std::to_string(link_reg) + "] = " + u(link) + ";\n" : "";
        s += set_link;
        // The delay slot.
        const InsnView slot = view_instruction(in_, a + 4);
        const std::string slot_fetch = fetch(a + 4, false);
        if (!slot_fetch.empty()) s += "    " + slot_fetch;
        s += comment(in, a + 4);
        s += simple(slot, in);
        if (!game_) s += set_link;  // the BIOS keeps the link value even when the slot wrote it

        switch (v.flow) {
        case Flow::Return:
        case Flow::JumpReg:
            s += leave(in, "target");
            break;
        case Flow::Call:
            if (dynamic) {
                s += leave(in, "target");
            } else if (conditional) {
                s += in + "psx_cyc_batch_flush();\n";
                s += in + "if (taken) {\n";
                s += in + "    psx_check_interrupts_at(ctx, " + u(v.target_runtime) + ");\n";
                s += in + "    ctx->pc = " + u(v.target_runtime) + ";\n";
                s += in + "    psx_cyc_bb_defer_end();\n" + in + "    return;\n" + in + "}\n";
                s += arm(in, true, a + 8, link);
            } else {
                s += leave(in, u(v.target_runtime));
            }
            break;
        case Flow::Jump:
            s += in + "psx_cyc_batch_flush();\n";
            s += arm(in, v.target_in_code, v.target, v.target_runtime);
            break;
        case Flow::Branch:
            s += in + "psx_cyc_batch_flush();\n";
            if (conditional) {
                s += in + "if (taken) {\n";
                s += arm(in + "    ", v.target_in_code, v.target, v.target_runtime);
                s += in + "}\n";
                s += arm(in, true, a + 8, link);
            } else {
                s += arm(in, v.target_in_code, v.target, v.target_runtime);
            }
            break;
        default:
            break;
        }
        s += "    }\n";
        return s;
    }

    static std::string condition(const MipsInsn& d) {
        const std::string rs = "static_cast<int32_t>(" + reg(d.rs) + ")";
        switch (d.op) {
        case MipsOp::BEQ: return reg(d.rs) + " == " + reg(d.rt);
        case MipsOp::BNE: return reg(d.rs) + " != " + reg(d.rt);
        case MipsOp::BLEZ: return rs + " <= 0";
        case MipsOp::BGTZ: return rs + " > 0";
        case MipsOp::BLTZ: case MipsOp::BLTZAL: return rs + " < 0";
        case MipsOp::BGEZ: case MipsOp::BGEZAL: return rs + " >= 0";
        default: return "false";
        }
    }

    // ---- everything that finishes inline ----

    std::string simple(const InsnView& v, const std::string& ind) {
        const MipsInsn& d = v.d;
        const uint32_t a = v.addr;
        const std::string step = ind + "psx_cyc_step(ctx, " + u(mips_cycle_mask(d)) + ");\n";
        const std::string rs = reg(d.rs), rt = reg(d.rt);
        auto write = [&](uint32_t r, const std::string& expr) {
            return r == 0 ? std::string() : ind + "ctx->gpr[" + std::to_string(r) + "] = " + expr + ";\n";
        };
        auto sx = [](const std::string& e) { return "static_cast<int32_t>(" + e + ")"; };
        const std::string imm = u(static_cast<uint32_t>(d.simm));
        const std::string close = ind + "    psx_cyc_bb_defer_end();\n" + ind + "    return;\n";

        switch (d.op) {
        case MipsOp::SLL: return step + write(d.rd, rt + " << " + std::to_string(d.shamt));
        case MipsOp::SRL: return step + write(d.rd, rt + " >> " + std::to_string(d.shamt));
        case MipsOp::SRA:
            return step + write(d.rd, "static_cast<uint32_t>(" + sx(rt) + " >> " + std::to_string(d.shamt) + ")");
        case MipsOp::SLLV: return step + write(d.rd, rt + " << (" + rs + " & 31u)");
        case MipsOp::SRLV: return step + write(d.rd, rt + " >> (" + rs + " & 31u)");
        case MipsOp::SRAV:
            return step + write(d.rd, "static_cast<uint32_t>(" + sx(rt) + " >> (" + rs + " & 31u))");
        case MipsOp::SYNC: return step;
        case MipsOp::MFHI: return step + write(d.rd, "ctx->hi") + ind + "psx_muldiv_stall(ctx);\n";
        case MipsOp::MFLO: return step + write(d.rd, "ctx->lo") + ind + "psx_muldiv_stall(ctx);\n";
        case MipsOp::MTHI: return step + ind + "ctx->hi = " + rs + ";\n";
        case MipsOp::MTLO: return step + ind + "ctx->lo = " + rs + ";\n";
        case MipsOp::MULT:
        case MipsOp::MULTU: {
            const bool sgn = d.op == MipsOp::MULT;
            const std::string ext = sgn ? "static_cast<int64_t>(static_cast<int32_t>(" : "static_cast<uint64_t>((";
            std::string s = step + ind + "{\n";
            s += ind + "    const uint64_t p = static_cast<uint64_t>(" + ext + rs + ")) * " + ext + rt + ")));\n";
            s += ind + "    ctx->lo = static_cast<uint32_t>(p);\n";
            s += ind + "    ctx->hi = static_cast<uint32_t>(p >> 32);\n";
            s += ind + "}\n";
            s += ind + "psx_muldiv_set(ctx, " + (sgn ? "psx_mult_latency_s(" : "psx_mult_latency_u(") + rs + "));\n";
            return s;
        }
        case MipsOp::DIV:
            return step + ind + "psx_recomp_div(ctx, " + rs + ", " + rt + ");\n" + ind + "psx_muldiv_set(ctx, 37u);\n";
        case MipsOp::DIVU:
            return step + ind + "psx_recomp_divu(ctx, " + rs + ", " + rt + ");\n" + ind + "psx_muldiv_set(ctx, 37u);\n";
        case MipsOp::ADD:
        case MipsOp::SUB:
        case MipsOp::ADDI: {
            const std::string lhs = "static_cast<int64_t>(" + sx(rs) + ")";
            std::string rhs, dest_reg;
            uint32_t dest = d.rd;
            if (d.op == MipsOp::ADDI) {
                rhs = " + " + std::to_string(d.simm);
                dest = d.rt;
            } else {
                rhs = (d.op == MipsOp::ADD ? " + " : " - ") + std::string("static_cast<int64_t>(") + sx(rt) + ")";
            }
            std::string s = step + ind + "{\n";
            s += ind + "    const int64_t sum = " + lhs + rhs + ";\n";
            s += ind + "    if ((static_cast<uint64_t>(sum) + 0x80000000u) >> 32) {\n";
            s += ind + "        ctx->pc = " + u(space_.identity(a)) + ";\n";
            s += ind + "        psx_arith_overflow(ctx);\n";
            s += ind + "        psx_cyc_bb_defer_end();\n";
            s += ind + "        return;\n";
            s += ind + "    }\n";
            if (dest != 0) s += ind + "    ctx->gpr[" + std::to_string(dest) + "] = static_cast<uint32_t>(sum);\n";
            s += ind + "}\n";
            return s;
        }
        case MipsOp::ADDU: return step + write(d.rd, rs + " + " + rt);
        case MipsOp::SUBU: return step + write(d.rd, rs + " - " + rt);
        case MipsOp::AND: return step + write(d.rd, rs + " & " + rt);
        case MipsOp::OR: return step + write(d.rd, rs + " | " + rt);
        case MipsOp::XOR: return step + write(d.rd, rs + " ^ " + rt);
        case MipsOp::NOR: return step + write(d.rd, "~(" + rs + " | " + rt + ")");
        case MipsOp::SLT: return step + write(d.rd, "(" + sx(rs) + " < " + sx(rt) + ") ? 1u : 0u");
        case MipsOp::SLTU: return step + write(d.rd, "(" + rs + " < " + rt + ") ? 1u : 0u");
        case MipsOp::ADDIU: return step + write(d.rt, rs + " + " + imm);
        case MipsOp::SLTI:
            return step + write(d.rt, "(" + sx(rs) + " < " + std::to_string(d.simm) + ") ? 1u : 0u");
        case MipsOp::SLTIU: return step + write(d.rt, "(" + rs + " < " + imm + ") ? 1u : 0u");
        case MipsOp::ANDI: return step + write(d.rt, rs + " & " + u(d.zimm));
        case MipsOp::ORI: return step + write(d.rt, rs + " | " + u(d.zimm));
        case MipsOp::XORI: return step + write(d.rt, rs + " ^ " + u(d.zimm));
        case MipsOp::LUI: return step + write(d.rt, u(d.zimm << 16));

        case MipsOp::SYSCALL: {
            std::string s = step;
            if (f_.short_syscalls.count(a)) return s + ind + "(void)psx_syscall(ctx, 0u);\n";
            s += ind + "ctx->pc = " + u(space_.identity(a)) + ";\n";
            s += ind + "if (psx_syscall(ctx, " + (game_ ? std::string("0u") : reg(2)) + ")) {\n" + close + ind + "}\n";
            return s;
        }
        case MipsOp::BREAK:
            return step + ind + "psx_break(ctx, " + u(d.code) + ", " + u(space_.identity(a)) + ");\n" + ind + "return;\n";

        case MipsOp::MFC0:
            return step + write(d.rt, "ctx->cop0[" + std::to_string(d.rd) + "]") + ind +
                   "ctx->pending_latency = 0;\n" + ind + "ctx->pending_load = " + std::to_string(d.rt) + ";\n";
        case MipsOp::MTC0: return step + ind + "ctx->cop0[" + std::to_string(d.rd) + "] = " + rt + ";\n";
        case MipsOp::RFE: {
            std::string s = step + ind + "{\n";
            s += ind + "    const uint32_t sr = ctx->cop0[12];\n";
            s += ind + "    ctx->cop0[12] = (sr & ~0x3Fu) | ((sr >> 2) & 0xFu);\n";
            s += ind + "}\n";
            s += ind + "psx_rfe_mark_escape();\n";
            return s;
        }

        case MipsOp::MFC2:
        case MipsOp::CFC2: {
            const std::string read = d.op == MipsOp::MFC2 ? "gte_read_data" : "gte_read_ctrl";
            return step + ind + "psx_gte_read(ctx, " + dec(d.rt) + ");\n" +
                   write(d.rt, read + "(ctx, " + dec(d.rd) + ")");
        }
        case MipsOp::MTC2:
        case MipsOp::CTC2: {
            const std::string wr = d.op == MipsOp::MTC2 ? "gte_write_data" : "gte_write_ctrl";
            return step + ind + "psx_gte_stall(ctx);\n" + ind + wr + "(ctx, " + dec(d.rd) + ", " + rt + ");\n";
        }
        case MipsOp::COP2: return step + ind + "gte_execute(ctx, " + u(d.cofun) + ");\n";

        default: break;
        }
        if (mips_is_load(d) || mips_is_store(d)) return memory(v, ind, step);
        return ind + "// no form\n";
    }

    std::string memory(const InsnView& v, const std::string& ind, const std::string& step) {
        const MipsInsn& d = v.d;
        const uint32_t a = v.addr;
        const std::string ea = d.rs == 0 ? u(static_cast<uint32_t>(d.simm))
                               : d.simm == 0 ? reg(d.rs)
                                             : reg(d.rs) + " + " + u(static_cast<uint32_t>(d.simm));
        const std::string mask = u(mips_cycle_mask(d));
        const std::string rt = reg(d.rt);
        const std::string store_pc = ind + "    g_debug_last_store_pc = " + u(space_.identity(a)) + ";\n";
        std::string s;
        const uint32_t align = mips_mem_align_mask(d);
        std::string align_test;
        if (!game_ && align) {
            align_test = ind + "    if (ea & " + dec(align) + ") {\n";
            align_test += ind + "        psx_unaligned_access(ctx, ea, " + u(space_.identity(a)) + ");\n";
            align_test += ind + "        psx_cyc_bb_defer_end();\n";
            align_test += ind + "        return;\n";
            align_test += ind + "    }\n";
        }
        auto load = [&](const std::string& call, const std::string& convert) {
            std::string t = ind + "{\n" + ind + "    const uint32_t ea = " + ea + ";\n" + align_test;
            if (d.rt == 0) return t + ind + "    (void)" + call + ";\n" + ind + "}\n";
            return t + ind + "    ctx->gpr[" + std::to_string(d.rt) + "] = " + convert + ";\n" + ind + "}\n";
        };
        const std::string timed = "(ctx, ea, " + dec(d.rt) + ", " + mask + ")";
        switch (d.op) {
        case MipsOp::LW: return load("psx_cyc_load_word" + timed, "psx_cyc_load_word" + timed);
        case MipsOp::LH:
            return load("psx_cyc_load_half" + timed,
                        "static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(psx_cyc_load_half" + timed + ")))");
        case MipsOp::LHU: return load("psx_cyc_load_half" + timed, "static_cast<uint32_t>(psx_cyc_load_half" + timed + ")");
        case MipsOp::LB:
            return load("psx_cyc_load_byte" + timed,
                        "static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(psx_cyc_load_byte" + timed + ")))");
        case MipsOp::LBU: return load("psx_cyc_load_byte" + timed, "(psx_cyc_load_byte" + timed + " & 0xFFu)");
        case MipsOp::LWL:
        case MipsOp::LWR: {
            const std::string fn = d.op == MipsOp::LWL ? "psx_lwl" : "psx_lwr";
            const std::string call = fn + "(ctx, ea, " + rt + ", " + dec(d.rt) + ", " + mask + ")";
            return load(call, call);
        }
        case MipsOp::LWC2:
            s = step + ind + "psx_gte_stall(ctx);\n" + ind + "{\n" + ind + "    const uint32_t ea = " + ea + ";\n";
            s += ind + "    const uint32_t value = psx_cyc_lwc2_read(ctx, ea);\n";
            s += ind + "    gte_write_data(ctx, " + dec(d.rt) + ", value);\n" + ind + "}\n";
            return s;
        case MipsOp::SWC2:
            s = step + ind + "psx_gte_stall(ctx);\n" + ind + "{\n" + ind + "    const uint32_t ea = " + ea + ";\n";
            s += store_pc;
            s += ind + "    const uint32_t value = gte_read_data(ctx, " + dec(d.rt) + ");\n";
            s += ind + "    ctx->write_word(ea, value);\n";
            s += ind + "    gte_precision_store_word(ea, " + dec(d.rt) + ");\n" + ind + "}\n";
            return s;
        default:
            break;
        }
        // Stores: step, (BIOS) alignment test, store PC, hook.
        s = step + ind + "{\n" + ind + "    const uint32_t ea = " + ea + ";\n" + align_test + store_pc;
        switch (d.op) {
        case MipsOp::SW: s += ind + "    ctx->write_word(ea, " + rt + ");\n"; break;
        case MipsOp::SH: s += ind + "    ctx->write_half(ea, static_cast<uint16_t>(" + rt + " & 0xFFFFu));\n"; break;
        case MipsOp::SB: s += ind + "    ctx->write_byte(ea, static_cast<uint8_t>(" + rt + " & 0xFFu));\n"; break;
        case MipsOp::SWL: s += ind + "    psx_swl(ctx, ea, " + rt + ");\n"; break;
        case MipsOp::SWR: s += ind + "    psx_swr(ctx, ea, " + rt + ");\n"; break;
        default: break;
        }
        return s + ind + "}\n";
    }

    const AnalysisInput& in_;
    const Analysis& a_;
    const FunctionInfo& f_;
    const CodeSpace& space_;
    const bool game_;
    std::set<uint32_t> starts_;
    std::set<uint32_t> referenced_;
};

const char* kUnitPrelude =
    "// Division with the console's results for a zero divisor and for the one overflowing quotient.\n"
    "static inline void psx_recomp_div(CPUState* ctx, uint32_t a, uint32_t b)\n"
    "{\n"
    "    const int32_t n = static_cast<int32_t>(a), d = static_cast<int32_t>(b);\n"
    "    if (d == 0) {\n"
    "        ctx->lo = n >= 0 ? 0xFFFFFFFFu : 1u;\n"
    "        ctx->hi = a;\n"
    "    } else if (a == 0x80000000u && d == -1) {\n"
    "        ctx->lo = 0x80000000u;\n"
    "        ctx->hi = 0;\n"
    "    } else {\n"
    "        ctx->lo = static_cast<uint32_t>(n / d);\n"
    "        ctx->hi = static_cast<uint32_t>(n % d);\n"
    "    }\n"
    "}\n\n"
    "static inline void psx_recomp_divu(CPUState* ctx, uint32_t a, uint32_t b)\n"
    "{\n"
    "    if (b == 0) {\n"
    "        ctx->lo = 0xFFFFFFFFu;\n"
    "        ctx->hi = a;\n"
    "    } else {\n"
    "        ctx->lo = a / b;\n"
    "        ctx->hi = a % b;\n"
    "    }\n"
    "}\n\n";

std::string header_comment(const std::string& what) {
    return "// Generated by psxrecomp: " + what + ". Do not edit.\n";
}

std::string open_ns(const EmitOptions& o) { return o.name_space.empty() ? "" : "namespace " + o.name_space + " {\n\n"; }
std::string close_ns(const EmitOptions& o) { return o.name_space.empty() ? "" : "\n}  // namespace " + o.name_space + "\n"; }

}  // namespace

std::string emit_function(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f) {
    return FunctionEmitter(in, a, f).run();
}

std::vector<EmittedFile> emit_program(const AnalysisInput& in, const Analysis& a, const EmitOptions& o) {
    const CodeSpace& space = in.space;
    const std::string decls_name = o.stem + "_decls.h";
    const std::string dispatch = space.data_symbol("k_psx_game_dispatch");
    const std::string ranges = space.data_symbol("k_psx_game_code_ranges");
    const std::string image = space.data_symbol("k_psx_game_text_image");
    std::vector<EmittedFile> files;

    // Declarations shared by every unit.
    std::string h = header_comment("declarations of the translated program") + "#pragma once\n\n#include <cstdint>\n\n";
    h += "#include \"runtime/core/cpu_state.h\"\n#include \"runtime/recompiled/psx_cps.h\"\n";
    h += "#include \"" + o.runtime_header + "\"\n\n" + open_ns(o);
    for (const FunctionInfo& f : a.functions) h += "void " + space.function_symbol(f.entry) + "(CPUState* ctx);\n";
    h += "\nextern const GameDispatchEntry " + dispatch + "[];\n";
    h += "extern const uint32_t " + dispatch + "_count;\n";
    h += "extern const GameCodeRange " + ranges + "[];\n";
    h += "extern const uint32_t " + ranges + "_count;\n";
    h += "extern const uint8_t " + image + "[];\n";
    h += "extern const uint32_t " + image + "_base;\n";
    h += "extern const uint32_t " + image + "_size;\n";
    h += "void psx_cps_mark_game_ctor();\n" + close_ns(o);
    files.push_back({decls_name, h});

    // Tables.
    std::string t = header_comment("dispatch tables") + "#include \"" + decls_name + "\"\n\n" + open_ns(o);
    t += "extern const GameDispatchEntry " + dispatch + "[] = {\n";
    for (const DispatchRow& r : a.rows) {
        t += "    {" + u(r.pc) + ", " + u(r.resume_pc) + ", " + dec(r.range) + ", 1u, " +
             space.function_symbol(a.functions[r.function].entry) + "},\n";
    }
    t += "    {0u, 0u, 0u, 0u, nullptr},\n};\n";
    t += "extern const uint32_t " + dispatch + "_count = " + dec(static_cast<uint32_t>(a.rows.size())) + ";\n\n";
    t += "extern const GameCodeRange " + ranges + "[] = {\n";
    for (const CodeRangeRow& r : a.ranges) t += "    {" + u(r.start) + ", " + dec(r.length) + "},\n";
    t += "    {0u, 0u},\n};\n";
    t += "extern const uint32_t " + ranges + "_count = " + dec(static_cast<uint32_t>(a.ranges.size())) + ";\n\n";
    t += "// Linked generated code runs in continuation-passing mode.\n";
    t += "__attribute__((constructor)) void psx_cps_mark_game_ctor()\n{\n    g_psx_cps_mode = 1;\n}\n" + close_ns(o);
    files.push_back({o.stem + "_dispatch.cpp", t});

    // The image as loaded, before patches: what guest RAM must hold for the code to be valid.
    std::string x = header_comment("image of the translated code") + "#include \"" + decls_name + "\"\n\n" + open_ns(o);
    x += "extern const uint32_t " + image + "_base = " + u(in.image.base) + ";\n";
    x += "extern const uint32_t " + image + "_size = " + dec(static_cast<uint32_t>(in.image.bytes.size())) + ";\n";
    x += "extern const uint8_t " + image + "[] =\n";
    static const char* digits = "0123456789ABCDEF";
    for (size_t i = 0; i < in.image.bytes.size(); i += 32) {
        x += "    \"";
        for (size_t k = i; k < i + 32 && k < in.image.bytes.size(); ++k) {
            x += "\\x";
            x += digits[in.image.bytes[k] >> 4];
            x += digits[in.image.bytes[k] & 15];
        }
        x += "\"\n";
    }
    if (in.image.bytes.empty()) x += "    \"\"\n";
    x += "    ;\n" + close_ns(o);
    files.push_back({o.stem + "_text.cpp", x});

    // Function units, split in address order by instruction count.
    const int units = o.units < 1 ? 1 : o.units;
    size_t total = 0;
    for (const FunctionInfo& f : a.functions) total += f.walked.size() + 1;
    const size_t per_unit = total / units + 1;
    std::vector<std::string> bodies(units);
    size_t filled = 0;
    int unit = 0;
    for (const FunctionInfo& f : a.functions) {
        if (filled >= per_unit * static_cast<size_t>(unit + 1) && unit + 1 < units) ++unit;
        bodies[unit] += "\n" + emit_function(in, a, f);
        filled += f.walked.size() + 1;
    }
    for (int k = 0; k < units; ++k) {
        std::string s = header_comment("translated functions") + "#include \"" + decls_name + "\"\n\n" + open_ns(o);
        s += kUnitPrelude;
        s += bodies[k];
        s += close_ns(o);
        files.push_back({o.stem + "_unit" + std::to_string(k) + ".cpp", s});
    }
    return files;
}
