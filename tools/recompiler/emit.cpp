#include "tools/recompiler/emit.h"

#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>

#include "interp/mips_disasm.h"

namespace {

std::string u(uint32_t v) { return hex_literal(v); }
std::string dec(uint32_t v) { return std::to_string(v) + "u"; }

// A register as the context holds it; reg() reads r0 as the constant.
std::string gpr(uint32_t r) { return "ctx->gpr[" + std::to_string(r) + "]"; }

std::string reg(uint32_t r) { return r == 0 ? std::string("0u") : gpr(r); }

std::string label(uint32_t image) { return "L_" + hex8(image); }

// Inside a block the generated code counts its one-cycle charges in the local `cyc` and hands them
// over (psx_cyc_commit) before every call out of the unit, every store that goes to the bus and
// every exit, so cyc is 0 at every label. The emitter also follows two facts through each block, so that a step writes
// only what could change: whether a load may still be pending (the retirement then has work to
// do), and which registers' load windows are already closed. Every block start, and every call
// that could touch the context's timing fields, forgets both; the instruction fetch keeps them
// (a miss only closes the open window).
class FunctionEmitter {
public:
    FunctionEmitter(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f)
        : in_(in), a_(a), f_(f), space_(in.space), game_(in.space.flavor == CodeFlavor::Game), lib_(in.library) {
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
        if (lib_) {
            out += "    uint32_t cyc = 0;  // counted charges not yet handed over\n";
            out += library_resume_switch();
            return out + body() + "}\n";
        }
        const std::string mark = "    g_psx_last_fn_entry = " + u(space_.name_address(f_.entry)) + ";\n";
        if (!game_) out += mark;
        out += "    ++g_psx_cyc_bb_defer;\n";
        out += "    uint32_t cyc = 0;  // counted charges not yet handed over\n";
        out += "    PsxGenFast fast = psx_cyc_fast();\n";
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
        return out + body() + "}\n";
    }

private:
    // The blocks, each after its label when something jumps to it.
    std::string body() {
        std::string out;
        find_known_entries();
        if (!lib_) poll_edges_ = pure_poll_back_edges(in_, f_);
        std::vector<std::string> bodies;
        for (const Block& b : f_.blocks) {
            bodies.push_back(block(b, nullptr));
            if (const Facts* k = known_entry(b.start)) bodies.push_back(block(b, k));
        }
        size_t i = 0;
        for (const Block& b : f_.blocks) {
            if (referenced_.count(b.start)) out += label(b.start) + ":\n";
            out += bodies[i++];
            if (known_entry(b.start) != nullptr) {
                out += known_label(b.start) + ":\n";
                out += bodies[i++];
            }
        }
        return out;
    }

    // Library code is entered at its entry (pc 0, or the entry itself) or at a resume point (pc
    // holds it, in any segment); any other PC is reported and left to the interpreter untouched.
    std::string library_resume_switch() {
        const std::string entry = u(space_.identity(f_.entry));
        std::string out = "    if (ctx->pc != 0) {\n";
        out += "        switch ((ctx->pc & 0x1FFFFFFFu) | 0x80000000u) {\n";
        out += "        case " + entry + ":\n            ctx->pc = 0;\n            break;\n";
        for (uint32_t r : f_.resume_points) {
            out += "        case " + u(space_.identity(r)) + ":\n            ctx->pc = 0;\n            goto " + label(r) + ";\n";
            referenced_.insert(r);
        }
        out += "        default:\n            kv_bad_entry(ctx, " + entry + ", ctx->pc);\n            return;\n";
        out += "        }\n    }\n";
        return out;
    }

    // A 32-bit cast in the unit's language.
    std::string cast(const char* type, const std::string& e) const {
        return lib_ ? "(" + std::string(type) + ")(" + e + ")" : "static_cast<" + std::string(type) + ">(" + e + ")";
    }
    enum class Pending : uint8_t {
        Unknown,  // a load may be pending: the retirement is the full one
        None,     // none is pending: the retirement only writes the scratch slot and last_load
        Quiet,    // none is pending and the scratch slot and last_load already hold what it writes
    };

    void forget() {
        pending_ = Pending::Unknown;
        closed_ = 0;
    }

    // ---- blocks entered with something known ----
    //
    // A block reached from an own block (by running into it, or by an exit whose interrupt check
    // took an inline pass, which leaves the timing fields alone) can start with what is known at
    // the end of that block. Such a block gets a second version for those entries, whose entry
    // facts are what all its known predecessors have in common; resume entries, and exits whose
    // check went to the runtime, take the first version, which knows nothing.

    struct Facts {
        Pending pending;
        uint32_t closed;
        bool operator==(const Facts&) const = default;
    };

    Facts facts() const { return {pending_, closed_}; }

    static Facts meet(const Facts& a, const Facts& b) {
        return {a.pending < b.pending ? a.pending : b.pending, a.closed & b.closed};
    }

    // An edge to an own block with the facts at its end.
    void reach(uint32_t target, const Facts& at) { edges_.push_back({target, at}); }

    const Facts* known_entry(uint32_t start) const {
        if (!in_loop_.count(start)) return nullptr;
        const auto it = known_.find(start);
        if (it == known_.end() || (it->second.pending == Pending::Unknown && it->second.closed == 0)) return nullptr;
        return &it->second;
    }

    std::string known_label(uint32_t image) const { return "K_" + hex8(image); }

    // The label an own edge with facts `at` continues at.
    std::string entry_label(uint32_t target, const Facts& at) {
        reach(target, at);
        if (known_entry(target) != nullptr) return known_label(target);
        referenced_.insert(target);
        return label(target);
    }

    // The blocks on a cycle of own edges: only loops run often enough to be worth a second
    // version.
    void find_loops() {
        std::map<uint32_t, std::set<uint32_t>> next;
        for (const Block& b : f_.blocks) {
            edges_.clear();
            (void)block(b, nullptr);
            for (const auto& edge : edges_) next[b.start].insert(edge.first);
        }
        // A block is on a cycle when it can reach itself.
        for (const Block& b : f_.blocks) {
            std::set<uint32_t> seen;
            std::vector<uint32_t> todo(next[b.start].begin(), next[b.start].end());
            while (!todo.empty()) {
                const uint32_t at = todo.back();
                todo.pop_back();
                if (at == b.start) {
                    in_loop_.insert(b.start);
                    break;
                }
                if (!seen.insert(at).second) continue;
                todo.insert(todo.end(), next[at].begin(), next[at].end());
            }
        }
    }

    // The entry facts of the second versions: what every own edge into a block knows, until
    // nothing changes (the facts only ever shrink, so this ends).
    void find_known_entries() {
        known_.clear();
        const std::set<uint32_t> referenced = referenced_;
        find_loops();
        for (bool changed = true; changed;) {
            changed = false;
            for (const Block& b : f_.blocks) {
                for (int version = 0; version < 2; ++version) {
                    const Facts* known = version == 0 ? nullptr : known_entry(b.start);
                    if (version == 1 && known == nullptr) break;
                    const Facts entry = known != nullptr ? *known : Facts{};
                    edges_.clear();
                    (void)block(b, known != nullptr ? &entry : nullptr);
                    for (const auto& [target, at] : edges_) {
                        const auto it = known_.find(target);
                        if (it == known_.end()) {
                            known_.emplace(target, at);
                            changed = true;
                        } else if (const Facts merged = meet(it->second, at); !(merged == it->second)) {
                            it->second = merged;
                            changed = true;
                        }
                    }
                }
            }
        }
        edges_.clear();
        referenced_ = referenced;
    }

    std::string commit(const std::string& indent) const {
        return indent + (lib_ ? "kv_commit(&cyc);\n" : "psx_cyc_commit(cyc, fast);\n");
    }

    // Before a call out of the unit: the counted cycles go first (library code charges them, so
    // the runtime sees its clock where the guest is).
    std::string settle(const std::string& indent) const {
        return lib_ ? indent + "kv_sync(&cyc);\n" : commit(indent);
    }

    // Everything counted reaches the clock, at an exit.
    std::string flush(const std::string& indent) const {
        return indent + (lib_ ? "kv_sync(&cyc);\n" : "psx_cyc_commit_and_flush(cyc, fast);\n");
    }

    // After a call out of the unit: whether charging is still a plain add may have changed.
    std::string ask_fast(const std::string& indent) const {
        return lib_ ? std::string() : indent + "fast = psx_cyc_fast();\n";
    }

    // The end of the nesting level before a return (library code keeps none).
    std::string end_level(const std::string& indent) const {
        return lib_ ? std::string() : indent + "psx_cyc_bb_defer_end();\n";
    }

    // The block-exit interrupt check at T, after the flush.
    std::string check(const std::string& indent, const std::string& target) const {
        return indent + (lib_ ? "kv_check(ctx, " : "psx_gen_check(ctx, fast, ") + target + ");\n";
    }

    // Closing the level and returning, from inside a block.
    std::string close(const std::string& indent) const {
        return commit(indent) + end_level(indent) + indent + "return;\n";
    }

    // The step of an instruction with register mask `mask`: its own cycle, the windows it ends,
    // the retirement of the previous instruction's load.
    std::string step(uint32_t mask, const std::string& indent) {
        std::string s = indent + (lib_ ? "kv_tick(ctx, &cyc);\n" : "psx_gen_tick(ctx, cyc);\n");
        const uint32_t regs = mask & ~1u;
        for (uint32_t m = regs & ~closed_; m != 0; m &= m - 1) {
            s += indent + "ctx->lat[" + std::to_string(__builtin_ctz(m)) + "] = 0;\n";
        }
        closed_ |= regs;
        switch (pending_) {
        case Pending::Unknown:
            s += indent + "psx_gen_retire(ctx);\n";
            closed_ = 0;  // the retired register opens its window
            pending_ = Pending::None;
            break;
        case Pending::None:
            s += indent + "psx_cyc_retire_none(ctx);\n";
            pending_ = Pending::Quiet;
            break;
        case Pending::Quiet:
            break;
        }
        return s;
    }

    // A call out of the unit after the step: the counted cycles go first, and afterwards nothing
    // is known about the timing fields.
    std::string call_out(const std::string& indent, const std::string& statement) {
        forget();
        return settle(indent) + indent + statement + "\n" + ask_fast(indent);
    }

    // A call out of the unit that leaves the load-delay fields as they are, or at most closes the
    // open window: the memory bus behind the store hooks (which never sees the context) and the
    // multiply/divide unit's latency routines.
    std::string call_keeping_windows(const std::string& indent, const std::string& statement) const {
        return settle(indent) + indent + statement + "\n" + ask_fast(indent);
    }

    // ---- exits ----

    // Steps 2 to 5 of leaving: flush, interrupt check at T, hand T over, close, return. The
    // BIOS's context-restore routine takes its escape once pc holds the restored return address;
    // inside an exception handler that call does not come back.
    std::string leave(const std::string& indent, const std::string& target, bool restore_escape = false) const {
        std::string s = flush(indent) + check(indent, target) + indent + "ctx->pc = " + target + ";\n";
        if (restore_escape) s += indent + "(void)psx_restore_state_escape();\n";
        return s + end_level(indent) + indent + "return;\n";
    }

    // One arm of a block exit after the flush: check at T, then continue natively at an own
    // block or hand T to the dispatcher.
    std::string arm(const std::string& indent, bool in_code, uint32_t image, uint32_t runtime_target) {
        if (lib_) {
            // The runtime's check may run a handler: the block is entered knowing nothing.
            std::string s = check(indent, u(runtime_target));
            if (in_code && starts_.count(image)) {
                referenced_.insert(image);
                return s + indent + "goto " + label(image) + ";\n";
            }
            return s + indent + "ctx->pc = " + u(runtime_target) + ";\n" + indent + "return;\n";
        }
        if (in_code && starts_.count(image)) {
            referenced_.insert(image);
            const std::string known = entry_label(image, facts());
            if (poll_edges_.count({block_, image})) {
                // The back edge of a pure polling loop: after an inline pass the runtime may
                // fast-forward whole passes of it (the pass changes no state `fast` stands for).
                const std::string poll = indent + "    psx_poll_loop_pass(ctx, fast, " + u(space_.identity(f_.entry)) +
                                         ", " + u(runtime_target) + ");\n";
                if (known == label(image)) {
                    return indent + "if (psx_gen_fast_pass(ctx, fast)) {\n" + poll + indent + "} else {\n" + indent +
                           "    psx_check_interrupts_at(ctx, " + u(runtime_target) + ");\n" + indent +
                           "    fast = psx_cyc_fast();\n" + indent + "}\n" + indent + "goto " + known + ";\n";
                }
                return indent + "if (psx_gen_fast_pass(ctx, fast)) {\n" + poll + indent + "    goto " + known + ";\n" +
                       indent + "}\n" + indent + "psx_check_interrupts_at(ctx, " + u(runtime_target) + ");\n" + indent +
                       "goto " + label(image) + ";\n";
            }
            if (known == label(image)) {
                return indent + "psx_gen_check(ctx, fast, " + u(runtime_target) + ");\n" + indent + "goto " + known + ";\n";
            }
            return indent + "if (psx_gen_fast_pass(ctx, fast)) goto " + known + ";\n" + indent +
                   "psx_check_interrupts_at(ctx, " + u(runtime_target) + ");\n" + indent + "goto " + label(image) + ";\n";
        }
        return indent + "psx_gen_check(ctx, fast, " + u(runtime_target) + ");\n" + indent + "ctx->pc = " +
               u(runtime_target) + ";\n" + indent + "psx_cyc_bb_defer_end();\n" + indent + "return;\n";
    }

    // Leaving without a transfer (falling off the end into `next`, or reaching code that has no
    // translation). Game code calls a following compiled function natively while its code is
    // intact; BIOS code leaves like a jump.
    std::string fall_out(uint32_t next, bool native_candidate) {
        std::string s;
        if (lib_) {
            // The dispatcher validates whatever library code follows before it runs.
            return flush("    ") + "    ctx->pc = " + u(space_.runtime(next)) + ";\n    return;\n";
        }
        if (!game_) {
            s += "    psx_cyc_commit_and_flush(cyc, fast);\n";
            s += "    psx_gen_check(ctx, fast, " + u(space_.runtime(next)) + ");\n";
            s += "    ctx->pc = " + u(space_.identity(next)) + ";\n";
            s += "    psx_cyc_bb_defer_end();\n    return;\n";
            return s;
        }
        s += commit("    ");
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

    // One version of a block: entered knowing nothing (entry null) or knowing *entry.
    std::string block(const Block& b, const Facts* entry) {
        std::string s;
        block_ = b.start;
        forget();
        if (entry != nullptr) {
            pending_ = entry->pending;
            closed_ = entry->closed;
        }
        if (!b.insns.empty() && lib_) {
            s += "    if (kv_slice(ctx, " + u(space_.runtime(b.start)) + ", " + dec(static_cast<uint32_t>(b.insns.size())) +
                 ", " + (b.writes_status ? "1" : "0") + ")) {\n        return;\n    }\n";
        } else if (!b.insns.empty()) {
            if (game_) {
                s += "    if (g_psx_precise_slice && psx_slice_block_impl(ctx, " + u(space_.runtime(b.start)) +
                     ", " + dec(static_cast<uint32_t>(b.insns.size())) + ", " + (b.writes_status ? "1" : "0") +
                     ")) {\n";
                s += "        psx_cyc_bb_defer_end();\n        return;\n    }\n";
                if (entry != nullptr) s += "    if (g_psx_precise_slice) fast = psx_cyc_fast();\n";
            }
        }
        // A resume, or the runtime's interrupt check, leads here: ask again.
        if (entry == nullptr) s += ask_fast("    ");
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
            s += commit("    ");
            s += "    goto " + entry_label(b.next, facts()) + ";\n";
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
        if (lib_) return "    kv_fetch(ctx, &cyc, " + u(space_.runtime(a)) + ");\n";
        return "    psx_gen_fetch(ctx, cyc, fast, " + u(space_.runtime(a)) + ");\n";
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
        std::string s = step(mips_cycle_mask(d), "    ") + "    {\n";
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
        slot_of_ = a;
        s += simple(slot, in);
        slot_of_.reset();
        if (!game_) s += set_link;  // the BIOS keeps the link value even when the slot wrote it

        switch (v.flow) {
        case Flow::Return:
            s += leave(in, "target", !game_ && in_.restore_escapes.count(f_.entry) != 0);
            break;
        case Flow::JumpReg:
            s += leave(in, "target");
            break;
        case Flow::Call:
            if (dynamic) {
                s += leave(in, "target");
            } else if (conditional) {
                s += flush(in);
                s += in + "if (taken) {\n";
                s += check(in + "    ", u(v.target_runtime));
                s += in + "    ctx->pc = " + u(v.target_runtime) + ";\n";
                s += end_level(in + "    ") + in + "    return;\n" + in + "}\n";
                s += arm(in, true, a + 8, link);
            } else if (library_call(v)) {
                // A function of this library: called nested, so the caller goes on natively
                // where the call returns, without a round trip through the dispatcher.
                referenced_.insert(a + 8);
                s += flush(in) + check(in, u(v.target_runtime));
                s += in + "if (kv_call(ctx, " + u(v.target_runtime) + ", " + u(link) + ")) {\n";
                s += in + "    goto " + label(a + 8) + ";\n" + in + "}\n" + in + "return;\n";
            } else {
                s += leave(in, u(v.target_runtime));
            }
            break;
        case Flow::Jump:
            s += flush(in);
            s += arm(in, v.target_in_code, v.target, v.target_runtime);
            break;
        case Flow::Branch:
            s += flush(in);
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

    // A JAL in library code to the entry of a function translated with it, whose return point is
    // a resume point of this function.
    bool library_call(const InsnView& v) const {
        if (!lib_ || v.d.op != MipsOp::JAL || !starts_.count(v.addr + 8)) return false;
        const FunctionInfo* callee = a_.function_at(v.target);
        return callee != nullptr && callee->translated && callee->entry == v.target;
    }

    // A trap reports the instruction at a, or the branch whose delay slot a is, with CAUSE.BD set.
    std::string trap_bd(const std::string& indent) const {
        return indent + "psx_cause_set_bd(ctx, " + (slot_of_ ? "true" : "false") + ");\n";
    }
    uint32_t trap_address(uint32_t a) const { return space_.identity(slot_of_ ? *slot_of_ : a); }

    std::string condition(const MipsInsn& d) const {
        const std::string rs = cast("int32_t", reg(d.rs));
        switch (d.op) {
        case MipsOp::BEQ: return reg(d.rs) + " == " + reg(d.rt);
        // A register never differs from itself (and the compiler warns at the written-out form);
        // BEQ of a register with itself is always taken and has no condition.
        case MipsOp::BNE: return d.rs == d.rt ? std::string("false") : reg(d.rs) + " != " + reg(d.rt);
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
        const uint32_t mask = mips_cycle_mask(d);
        const std::string rs = reg(d.rs), rt = reg(d.rt);
        auto write = [&](uint32_t r, const std::string& expr) {
            return r == 0 ? std::string() : ind + "ctx->gpr[" + std::to_string(r) + "] = " + expr + ";\n";
        };
        auto sx = [&](const std::string& e) { return cast("int32_t", e); };
        auto args = [](std::initializer_list<std::string> list) {
            std::string t = "ctx";
            for (const std::string& x : list) t += ", " + x;
            return t;
        };
        const std::string imm = u(static_cast<uint32_t>(d.simm));
        // Memory forms and the coprocessor forms take their own steps (inside the timed load for
        // loads); everything else starts with the plain step.
        if ((mips_is_load(d) || mips_is_store(d))) return memory(v, ind);
        const bool own_step = d.op == MipsOp::MFC0 || d.op == MipsOp::MTC0 || d.op == MipsOp::MFC2 ||
                              d.op == MipsOp::CFC2 || d.op == MipsOp::MTC2 || d.op == MipsOp::CTC2 ||
                              d.op == MipsOp::COP2;
        const bool trapping = d.op == MipsOp::ADD || d.op == MipsOp::SUB || d.op == MipsOp::ADDI;
        if (lib_ && trapping) return library_trapping_add(v, ind);
        const std::string stp = step(own_step ? 0 : mask, ind);

        switch (d.op) {
        case MipsOp::SLL: return stp + write(d.rd, rt + " << " + std::to_string(d.shamt));
        case MipsOp::SRL: return stp + write(d.rd, rt + " >> " + std::to_string(d.shamt));
        case MipsOp::SRA:
            return stp + write(d.rd, cast("uint32_t", sx(rt) + " >> " + std::to_string(d.shamt)));
        case MipsOp::SLLV: return stp + write(d.rd, rt + " << (" + rs + " & 31u)");
        case MipsOp::SRLV: return stp + write(d.rd, rt + " >> (" + rs + " & 31u)");
        case MipsOp::SRAV:
            return stp + write(d.rd, cast("uint32_t", sx(rt) + " >> (" + rs + " & 31u)"));
        case MipsOp::SYNC: return stp;
        case MipsOp::MFHI: return stp + call_keeping_windows(ind, "psx_op_mfhi_effect(" + args({dec(d.rd)}) + ");");
        case MipsOp::MFLO: return stp + call_keeping_windows(ind, "psx_op_mflo_effect(" + args({dec(d.rd)}) + ");");
        case MipsOp::MTHI: return stp + ind + "ctx->hi = " + gpr(d.rs) + ";\n";
        case MipsOp::MTLO: return stp + ind + "ctx->lo = " + gpr(d.rs) + ";\n";
        case MipsOp::MULT: return stp + call_keeping_windows(ind, "psx_op_mult_effect(" + args({dec(d.rs), dec(d.rt)}) + ");");
        case MipsOp::MULTU: return stp + call_keeping_windows(ind, "psx_op_multu_effect(" + args({dec(d.rs), dec(d.rt)}) + ");");
        case MipsOp::DIV: return stp + call_keeping_windows(ind, "psx_op_div_effect(" + args({dec(d.rs), dec(d.rt)}) + ");");
        case MipsOp::DIVU: return stp + call_keeping_windows(ind, "psx_op_divu_effect(" + args({dec(d.rs), dec(d.rt)}) + ");");
        case MipsOp::ADD:
        case MipsOp::SUB:
        case MipsOp::ADDI: {
            // Trapping forms: on overflow pc = the instruction (or its branch), the destination
            // stays unwritten.
            const uint32_t dest = d.op == MipsOp::ADDI ? d.rt : d.rd;
            const char* test = d.op == MipsOp::SUB ? "psx_sub_no_overflow(" : "psx_add_no_overflow(";
            std::string s = stp + ind + "{\n";
            s += ind + "    uint32_t sum = 0;\n";
            s += ind + "    if (!" + test + rs + ", " + (d.op == MipsOp::ADDI ? imm : rt) + ", &sum)) {\n";
            s += trap_bd(ind + "        ");
            s += ind + "        ctx->pc = " + u(trap_address(a)) + ";\n";
            s += commit(ind + "        ");
            s += ind + "        psx_arith_overflow(ctx);\n";
            s += ind + "        psx_cyc_bb_defer_end();\n";
            s += ind + "        return;\n";
            s += ind + "    }\n";
            s += dest != 0 ? ind + "    ctx->gpr[" + std::to_string(dest) + "] = sum;\n" : ind + "    (void)sum;\n";
            s += ind + "}\n";
            return s;
        }
        case MipsOp::ADDU: return stp + write(d.rd, rs + " + " + rt);
        case MipsOp::SUBU: return stp + write(d.rd, rs + " - " + rt);
        case MipsOp::AND: return stp + write(d.rd, rs + " & " + rt);
        case MipsOp::OR: return stp + write(d.rd, rs + " | " + rt);
        case MipsOp::XOR: return stp + write(d.rd, rs + " ^ " + rt);
        case MipsOp::NOR: return stp + write(d.rd, "~(" + rs + " | " + rt + ")");
        // Through the runtime's functions: written out, a fixed operand can make the comparison a
        // constant one that the compiler warns about (x < 0u, a register against itself).
        case MipsOp::SLT: return stp + write(d.rd, "psx_slt(" + rs + ", " + rt + ")");
        case MipsOp::SLTU: return stp + write(d.rd, "psx_sltu(" + rs + ", " + rt + ")");
        case MipsOp::ADDIU: return stp + write(d.rt, rs + " + " + imm);
        case MipsOp::SLTI: {
            // A cull site compares through the host's widening margin; the lower form is tried
            // first, as the interpreter does. The wide site takes the immediate zero-extended.
            if (lib_ && in_.ws_slti_lower_sites.count(a & 0x1FFFFFFFu)) {
                return stp + write(d.rt, "kv_ws_cull_slti_lower(" + rs + ", " + std::to_string(d.simm) + ")");
            }
            if (lib_ && in_.ws_slti_sites.count(a & 0x1FFFFFFFu)) {
                return stp + write(d.rt, "kv_ws_cull_slti(" + rs + ", " + std::to_string(d.zimm) + ")");
            }
            return stp + write(d.rt, "psx_slt(" + rs + ", " + imm + ")");
        }
        case MipsOp::SLTIU: return stp + write(d.rt, "psx_sltu(" + rs + ", " + imm + ")");
        case MipsOp::ANDI: return stp + write(d.rt, rs + " & " + u(d.zimm));
        case MipsOp::ORI: return stp + write(d.rt, rs + " | " + u(d.zimm));
        case MipsOp::XORI: return stp + write(d.rt, rs + " ^ " + u(d.zimm));
        case MipsOp::LUI: return stp + write(d.rt, u(d.zimm << 16));

        case MipsOp::SYSCALL: {
            std::string s = stp + trap_bd(ind);
            if (f_.short_syscalls.count(a)) return s + call_out(ind, "(void)psx_syscall(ctx, 0u);");
            s += ind + "ctx->pc = " + u(trap_address(a)) + ";\n";
            forget();
            s += settle(ind) + ind + "if (psx_syscall(ctx, " + (game_ ? std::string("0u") : reg(2)) + ")) {\n";
            s += end_level(ind + "    ") + ind + "    return;\n" + ind + "}\n" + ask_fast(ind);
            return s;
        }
        case MipsOp::BREAK:
            // Never returns: nothing follows, not even the closing of the level.
            return stp + trap_bd(ind) +
                   call_out(ind, "psx_break(ctx, " + u(d.code) + ", " + u(trap_address(a)) + ");");

        case MipsOp::MFC0:
            forget();  // the target becomes a pending load
            return stp + ind + "psx_op_mfc0_effect(" + args({dec(d.rt), dec(d.rd)}) + ");\n";
        // The exit checks read SR and CAUSE: asking again forgets their last inline pass.
        case MipsOp::MTC0:
            return stp + ind + "ctx->cop0[" + std::to_string(d.rd & 31) + "] = " + gpr(d.rt) + ";\n" + ask_fast(ind);
        case MipsOp::RFE: return stp + call_out(ind, "psx_rfe(ctx);");

        case MipsOp::MFC2: return stp + call_out(ind, "psx_op_mfc2_effect(" + args({dec(d.rt), dec(d.rd)}) + ");");
        case MipsOp::CFC2: return stp + call_out(ind, "psx_op_cfc2_effect(" + args({dec(d.rt), dec(d.rd)}) + ");");
        case MipsOp::MTC2: return stp + call_out(ind, "psx_op_mtc2_effect(" + args({dec(d.rt), dec(d.rd)}) + ");");
        case MipsOp::CTC2: return stp + call_out(ind, "psx_op_ctc2_effect(" + args({dec(d.rt), dec(d.rd)}) + ");");
        case MipsOp::COP2: return stp + call_out(ind, "psx_op_cop2_effect(" + args({u(v.word)}) + ");");

        default: break;
        }
        return stp + ind + "// no form\n";
    }

    // ADD, ADDI and SUB in library code: the host table has no overflow trap, so on overflow the
    // code hands the instruction, not yet stepped, to the dispatcher and the interpreter raises it
    // (the analysis keeps these out of delay slots).
    std::string library_trapping_add(const InsnView& v, const std::string& ind) {
        const MipsInsn& d = v.d;
        const uint32_t dest = d.op == MipsOp::ADDI ? d.rt : d.rd;
        const char* test = d.op == MipsOp::SUB ? "psx_sub_no_overflow(" : "psx_add_no_overflow(";
        const std::string b = d.op == MipsOp::ADDI ? u(static_cast<uint32_t>(d.simm)) : reg(d.rt);
        std::string s = ind + "{\n";
        s += ind + "    uint32_t sum = 0;\n";
        s += ind + "    if (!" + test + reg(d.rs) + ", " + b + ", &sum)) {\n";
        s += flush(ind + "        ");
        s += ind + "        ctx->pc = " + u(space_.runtime(v.addr)) + ";\n";
        s += ind + "        return;\n";
        s += ind + "    }\n";
        s += step(mips_cycle_mask(d), ind + "    ");
        s += dest != 0 ? ind + "    ctx->gpr[" + std::to_string(dest) + "] = sum;\n" : ind + "    (void)sum;\n";
        s += ind + "}\n";
        return s;
    }

    // Loads and stores. BIOS code tests the alignment of word and halfword accesses: a load that
    // fails it traps before any of its cycles, a store after its step; nothing is loaded or
    // stored, and the function closes its level and returns.
    std::string memory(const InsnView& v, const std::string& ind) {
        const MipsInsn& d = v.d;
        const std::string ea = d.rs == 0 ? u(static_cast<uint32_t>(d.simm))
                               : d.simm == 0 ? reg(d.rs)
                                             : reg(d.rs) + " + " + u(static_cast<uint32_t>(d.simm));
        const uint32_t mask = mips_cycle_mask(d);
        const std::string rt = dec(d.rt), pc = u(space_.identity(v.addr));
        const uint32_t align = game_ ? 0 : mips_mem_align_mask(d);
        const std::string trap = align == 0 ? std::string()
                                            : ind + "if (psx_misaligned(" + ea + ", " + dec(align + 1) + ")) {\n" +
                                                  commit(ind + "    ") + ind + "    psx_unaligned_access(ctx, " + ea +
                                                  ", " + pc + ");\n" + close(ind + "    ") + ind + "}\n";
        const char* load = nullptr;
        const char* store = nullptr;
        uint32_t width = 0;  // of the plain stores
        switch (d.op) {
        case MipsOp::LW: load = "lw"; break;
        case MipsOp::LH: load = "lh"; break;
        case MipsOp::LHU: load = "lhu"; break;
        case MipsOp::LB: load = "lb"; break;
        case MipsOp::LBU: load = "lbu"; break;
        case MipsOp::LWL: load = "lwl"; break;
        case MipsOp::LWR: load = "lwr"; break;
        case MipsOp::SW: store = "word"; width = 4; break;
        case MipsOp::SH: store = "half"; width = 2; break;
        case MipsOp::SB: store = "byte"; width = 1; break;
        case MipsOp::SWL: store = "swl"; break;
        case MipsOp::SWR: store = "swr"; break;
        case MipsOp::LWC2:
            return step(0, ind) + call_out(ind, "psx_op_lwc2_effect(ctx, " + ea + ", " + rt + ");");
        case MipsOp::SWC2:
            return step(0, ind) + call_out(ind, "psx_op_swc2_effect(ctx, " + ea + ", " + rt + ", " + pc + ");");
        default: return ind + "// no form\n";
        }
        if (lib_) {
            // Library loads are timed by the runtime's load services, stores go through the
            // context's hooks.
            if (load != nullptr) {
                const bool merge = d.op == MipsOp::LWL || d.op == MipsOp::LWR;
                const std::string call = std::string("kv_") + load + "(ctx, &cyc, " + ea + ", " +
                                         (merge ? gpr(d.rt) + ", " : std::string()) + rt + ", " + u(mask) + ")";
                forget();
                return d.rt == 0 ? ind + "(void)" + call + ";\n" : ind + "ctx->gpr[" + std::to_string(d.rt) + "] = " + call + ";\n";
            }
            if (d.op == MipsOp::SWL || d.op == MipsOp::SWR) {
                return step(mask, ind) + commit(ind) + ind + "kv_" + store + "(ctx, " + ea + ", " + gpr(d.rt) + ");\n";
            }
            const char* form = width == 4 ? "kv_sw" : width == 2 ? "kv_sh" : "kv_sb";
            return step(mask, ind) + ind + form + "(ctx, &cyc, " + ea + ", " + gpr(d.rt) + ");\n";
        }
        if (load != nullptr) {
            const bool merge = d.op == MipsOp::LWL || d.op == MipsOp::LWR;
            // After an instruction that retired the last load, none is pending: the form need not
            // read it.
            const std::string idle = !merge && pending_ != Pending::Unknown ? ", true" : "";
            const std::string call = std::string("psx_gen_") + load + "<" + u(mask) + idle + ">(ctx, cyc, fast, " + ea +
                                     ", " + (merge ? gpr(d.rt) + ", " : std::string()) + rt + ")";
            forget();
            return trap + (d.rt == 0 ? ind + "(void)" + call + ";\n" : ind + "ctx->gpr[" + std::to_string(d.rt) + "] = " + call + ";\n");
        }
        // The commit comes before the alignment test, so the trap path needs none of its own. The
        // bus behind the hook never sees the context: what is known of the load windows stays.
        const std::string args = "(ctx, " + ea + ", " + gpr(d.rt) + ", " + pc + ");\n";
        if (d.op == MipsOp::SWL || d.op == MipsOp::SWR) {
            return step(mask, ind) + commit(ind) + trap + ind + "psx_store_" + store + args + ask_fast(ind);
        }
        // A plain RAM store keeps the counted cycles; the form hands them over before the hook.
        return step(mask, ind) + (trap.empty() ? std::string() : commit(ind) + trap) + ind + "psx_gen_store<" +
               dec(width) + ">(ctx, cyc, fast, " + args.substr(6);
    }

    const AnalysisInput& in_;
    const Analysis& a_;
    const FunctionInfo& f_;
    const CodeSpace& space_;
    const bool game_;
    const bool lib_;  // overlay library code: C, and the runtime only through the host table
    std::set<uint32_t> starts_;
    std::set<uint32_t> referenced_;
    std::map<uint32_t, Facts> known_;                   // entry facts of the second versions
    std::set<uint32_t> in_loop_;                        // blocks on a cycle of own edges
    std::vector<std::pair<uint32_t, Facts>> edges_;     // own edges of the version last emitted
    Pending pending_ = Pending::Unknown;
    uint32_t closed_ = 0;  // registers whose load window is known closed
    std::optional<uint32_t> slot_of_;  // the branch, while its delay slot is emitted
    uint32_t block_ = 0;               // the block being emitted
    std::set<std::pair<uint32_t, uint32_t>> poll_edges_;  // back edges of pure polling loops
};

std::string header_comment(const std::string& what) {
    return "// Generated by psxrecomp: " + what + ". Do not edit.\n";
}

std::string open_ns(const EmitOptions& o) { return o.name_space.empty() ? "" : "namespace " + o.name_space + " {\n\n"; }
std::string close_ns(const EmitOptions& o) { return o.name_space.empty() ? "" : "\n}  // namespace " + o.name_space + "\n"; }

std::string quoted(const std::string& text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// The continuation thunks of one function: the resume rows it owns.
std::vector<const DispatchRow*> thunks_of(const Analysis& a, size_t function) {
    std::vector<const DispatchRow*> out;
    for (const DispatchRow& r : a.rows) {
        if (r.resume_pc != 0 && r.function == function) out.push_back(&r);
    }
    return out;
}

std::string thunk(const CodeSpace& space, const FunctionInfo& f, const DispatchRow& r) {
    return "void " + space.thunk_symbol(f.entry, r.image) + "(CPUState* ctx)\n{\n    ctx->pc = " + u(r.resume_pc) +
           ";\n    " + space.function_symbol(f.entry) + "(ctx);\n}\n";
}

std::string row_function(const CodeSpace& space, const Analysis& a, const DispatchRow& r) {
    const uint32_t entry = a.functions[r.function].entry;
    return r.resume_pc != 0 && space.flavor == CodeFlavor::Bios ? space.thunk_symbol(entry, r.image)
                                                                 : space.function_symbol(entry);
}

std::string declarations(const AnalysisInput& in, const Analysis& a, const EmitOptions& o) {
    const CodeSpace& space = in.space;
    const bool game = space.flavor == CodeFlavor::Game;
    std::string h = header_comment("declarations of the translated code") + "#pragma once\n\n#include <cstdint>\n\n";
    h += "#include \"runtime/core/cpu_state.h\"\n";
    if (game) {
        h += "#include \"interp/dirty_ram_interp.h\"\n#include \"runtime/recompiled/psx_game_dispatch.h\"\n";
    } else {
        h += "#include \"runtime/recompiled/psx_bios_registry.h\"\n#include \"runtime/recompiled/psx_dispatch.h\"\n";
    }
    h += "#include \"runtime/recompiled/psx_cps.h\"\n#include \"runtime/recompiled/psx_runtime.h\"\n";
    h += "#include \"runtime/recompiled/psx_trap_forms.h\"\n";
    h += "#include \"runtime/recompiled/recompiled_neighbours.h\"\n\n" + open_ns(o);
    for (size_t i = 0; i < a.functions.size(); ++i) {
        const FunctionInfo& f = a.functions[i];
        h += "void " + space.function_symbol(f.entry) + "(CPUState* ctx);\n";
        if (!game) {
            for (const DispatchRow* r : thunks_of(a, i)) h += "void " + space.thunk_symbol(f.entry, r->image) + "(CPUState* ctx);\n";
        }
    }
    h += "\n";
    if (game) {
        const std::string image = space.data_symbol("k_psx_game_text_image");
        h += "extern const GameDispatchEntry " + space.data_symbol("k_psx_game_dispatch") + "[];\n";
        h += "extern const GameCodeRange " + space.data_symbol("k_psx_game_code_ranges") + "[];\n";
        h += "extern const PsxGameTables " + space.data_symbol("k_psx_game_tables") + ";\n";
        h += "// The translated bytes as loaded, before patches: what guest RAM must hold for the code to run.\n";
        h += "extern const uint8_t " + image + "[];\n";
        h += "extern const uint32_t " + image + "_base;\n";
        h += "extern const uint32_t " + image + "_size;\n";
    } else {
        h += "extern const PsxBiosDispatchData " + space.data_symbol("psx_bios_dispatch_data") + ";\n";
        h += "void " + space.data_symbol("psx_dispatch") + "(CPUState* ctx, uint32_t pc);\n";
        h += "void " + space.data_symbol("psx_dispatch_call") + "(CPUState* ctx, uint32_t pc, uint32_t return_pc);\n";
        h += "extern const PsxBiosKernelBody " + space.data_symbol("psx_bios_kernel_bodies") + "[];\n";
        h += "extern const PsxBiosImage " + space.data_symbol("psx_bios_image") + ";\n";
        h += "extern const PsxBiosBackend " + space.data_symbol("psx_bios_backend") + ";\n";
    }
    return h + close_ns(o);
}

std::string game_tables(const AnalysisInput& in, const Analysis& a, const EmitOptions& o, const std::string& decls) {
    const CodeSpace& space = in.space;
    const std::string dispatch = space.data_symbol("k_psx_game_dispatch");
    const std::string ranges = space.data_symbol("k_psx_game_code_ranges");
    std::string t = header_comment("dispatch tables") + "#include \"" + decls + "\"\n\n" + open_ns(o);
    t += "extern const GameDispatchEntry " + dispatch + "[] = {\n";
    for (const DispatchRow& r : a.rows) {
        t += "    {" + u(r.pc) + ", " + u(r.resume_pc) + ", " + dec(r.range) + ", 1u, " + row_function(space, a, r) + "},\n";
    }
    t += "    {0u, 0u, 0u, 0u, nullptr},\n};\n\n";
    t += "extern const GameCodeRange " + ranges + "[] = {\n";
    for (const CodeRangeRow& r : a.ranges) t += "    {" + u(r.start) + ", " + dec(r.length) + "},\n";
    t += "    {0u, 0u},\n};\n\n";
    // The game text: the loaded bytes, rounded up to whole pages.
    const uint32_t text_size = (static_cast<uint32_t>(in.image.bytes.size()) + 0xFFFu) & ~0xFFFu;
    t += "extern const PsxGameTables " + space.data_symbol("k_psx_game_tables") + " = {\n";
    t += "    " + dispatch + ", " + dec(static_cast<uint32_t>(a.rows.size())) + ", " + ranges + ", " +
         dec(static_cast<uint32_t>(a.ranges.size())) + ", " + u(in.image.base & 0x1FFFFFFFu) + ", " + u(text_size) +
         ",\n};\n\n";
    t += "// Linked generated code runs in continuation-passing mode, with these tables.\n";
    t += "static void psx_cps_mark_game_ctor() __attribute__((constructor));\n";
    t += "static void psx_cps_mark_game_ctor()\n{\n    g_psx_cps_mode = 1;\n    psx_game_tables_install(&" +
         space.data_symbol("k_psx_game_tables") + ");\n}\n" + close_ns(o);
    return t;
}

std::string text_image(const AnalysisInput& in, const EmitOptions& o, const std::string& decls) {
    const std::string image = in.space.data_symbol("k_psx_game_text_image");
    std::string x = header_comment("image of the translated code") + "#include \"" + decls + "\"\n\n" + open_ns(o);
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
    return x + "    ;\n" + close_ns(o);
}

std::string bios_tables(const AnalysisInput& in, const Analysis& a, const EmitOptions& o, const std::string& decls) {
    const CodeSpace& space = in.space;
    const BiosDescriptor& d = o.bios;
    const std::string table = space.data_symbol("dispatch_table");
    const std::string data = space.data_symbol("psx_bios_dispatch_data");
    const std::string bodies = space.data_symbol("psx_bios_kernel_bodies");
    const std::string image = space.data_symbol("psx_bios_image");
    const std::string backend = space.data_symbol("psx_bios_backend");
    std::string t = header_comment("BIOS dispatch table, image descriptor and backend") + "#include \"" + decls +
                    "\"\n\n" + open_ns(o);

    t += "// Function entries, and resume points behind the continuation thunks that store their keys.\n";
    t += "static const BiosDispatchEntry " + table + "[] = {\n";
    for (const DispatchRow& r : a.rows) t += "    {" + u(r.pc) + ", " + row_function(space, a, r) + "},\n";
    t += "    {0u, nullptr},\n};\n\n";
    t += "extern const PsxBiosDispatchData " + data + " = {\n    " + table + ", " +
         dec(static_cast<uint32_t>(a.rows.size())) + ",\n    " + u(d.shell_lo) + ", " + u(d.shell_size) + ", " +
         u(d.shell_rom) + ",\n    " + u(d.kernel_ram_lo) + ", " + u(d.kernel_ram_hi - d.kernel_ram_lo) + ", " +
         u(0x1FC00000u + d.kernel_rom_offset) + ",\n};\n\n";
    t += "void " + space.data_symbol("psx_dispatch") + "(CPUState* ctx, uint32_t pc)\n{\n    psx_dispatch_impl(&" + data +
         ", ctx, pc, 0);\n}\n\n";
    t += "void " + space.data_symbol("psx_dispatch_call") +
         "(CPUState* ctx, uint32_t pc, uint32_t return_pc)\n{\n    psx_dispatch_impl(&" + data +
         ", ctx, pc, return_pc);\n}\n\n";

    // One row per RAM kernel row: the physical bytes of the function that holds the point.
    t += "extern const PsxBiosKernelBody " + bodies + "[] = {\n";
    uint32_t body_count = 0;
    for (const DispatchRow& r : a.rows) {
        if (r.pc - d.kernel_ram_lo >= d.kernel_ram_hi - d.kernel_ram_lo) continue;
        const FunctionInfo& f = a.functions[r.function];
        const uint32_t start = f.translated ? space.physical(f.range_start) : r.pc;
        const uint32_t end = f.translated ? space.physical(f.range_start) + (f.range_end - f.range_start) : r.pc + 4;
        t += "    {" + u(r.pc) + ", " + u(start) + ", " + u(end) + "},\n";
        ++body_count;
    }
    if (body_count == 0) t += "    {0u, 0u, 0u},\n";
    t += "};\n\n";

    t += "extern const PsxBiosImage " + image + " = {\n";
    t += "    " + u(d.kernel_ram_lo) + ", " + u(d.kernel_ram_hi) + ", " + u(d.kernel_rom_offset) + ",  // kernel window\n";
    t += "    " + u(d.shell_entry_phys) + ",  // shell entry\n";
    t += "    " + u(d.deliver_event_ret) + ",  // event handlers return here\n";
    t += "    " + u(d.size) + ", " + u(d.crc32) + ", " + u(d.wordsum) + ",  // size, CRC-32, word sum\n";
    t += "    " + quoted(d.sha256) + ",\n";
    t += "    " + quoted(d.image_id) + ",\n";
    t += "    1u,  // bundled: kept beside the executable\n";
    t += "    " + u(d.shell_lo) + ", " + u(d.shell_lo + d.shell_size) + ",  // shell window\n";
    t += "    0u, 0u, 0u, nullptr, 0u,  // no stores that need the bus's special cases\n};\n\n";
    t += "extern const PsxBiosBackend " + backend + " = {\n    &" + image + ", " + space.data_symbol("psx_dispatch") +
         ", " + space.data_symbol("psx_dispatch_call") + ", " + bodies + ", " + dec(body_count) + ",\n};\n\n";
    t += "// Linked generated code runs in continuation-passing mode; the image joins the registry.\n";
    t += "static void psx_cps_mark_bios_ctor() __attribute__((constructor));\n";
    t += "static void psx_cps_mark_bios_ctor()\n{\n    g_psx_cps_mode = 1;\n    psx_bios_register(&" + backend +
         ");\n}\n" + close_ns(o);
    return t;
}

}  // namespace

std::string emit_function(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f) {
    return FunctionEmitter(in, a, f).run();
}

std::vector<EmittedFile> emit_program(const AnalysisInput& in, const Analysis& a, const EmitOptions& o) {
    const CodeSpace& space = in.space;
    const bool game = space.flavor == CodeFlavor::Game;
    const std::string decls = o.stem + "_decls.h";
    std::vector<EmittedFile> files;
    files.push_back({decls, declarations(in, a, o)});
    files.push_back({o.stem + "_dispatch.cpp", game ? game_tables(in, a, o, decls) : bios_tables(in, a, o, decls)});
    if (game) files.push_back({o.stem + "_text.cpp", text_image(in, o, decls)});

    // Function units, split in address order by instruction count; a BIOS function's thunks go
    // with it, so the compiler may fold them into their parent.
    const int units = o.units < 1 ? 1 : o.units;
    size_t total = 0;
    for (const FunctionInfo& f : a.functions) total += f.walked.size() + 1;
    const size_t per_unit = total / units + 1;
    std::vector<std::string> bodies(units);
    size_t filled = 0;
    int unit = 0;
    for (size_t i = 0; i < a.functions.size(); ++i) {
        const FunctionInfo& f = a.functions[i];
        if (filled >= per_unit * static_cast<size_t>(unit + 1) && unit + 1 < units) ++unit;
        bodies[unit] += "\n" + emit_function(in, a, f);
        if (!game) {
            for (const DispatchRow* r : thunks_of(a, i)) bodies[unit] += "\n" + thunk(space, f, *r);
        }
        filled += f.walked.size() + 1;
    }
    for (int k = 0; k < units; ++k) {
        std::string s = header_comment("translated functions") + "#include \"" + decls + "\"\n\n" + open_ns(o);
        s += bodies[k];
        s += close_ns(o);
        files.push_back({o.stem + "_unit" + std::to_string(k) + ".cpp", s});
    }
    return files;
}
