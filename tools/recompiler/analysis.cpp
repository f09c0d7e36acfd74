#include "tools/recompiler/analysis.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "interp/mips_disasm.h"

uint32_t CodeImage::original_word(uint32_t a) const {
    const uint8_t* p = bytes.data() + (a - base);
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint32_t CodeImage::word(uint32_t a) const {
    const auto it = replacements.find(a);
    return it != replacements.end() ? it->second : original_word(a);
}

const FunctionInfo* Analysis::function_at(uint32_t entry) const {
    const auto it = std::lower_bound(functions.begin(), functions.end(), entry,
                                     [](const FunctionInfo& f, uint32_t e) { return f.entry < e; });
    return (it != functions.end() && it->entry == entry) ? &*it : nullptr;
}

namespace {

// RFE and a move to cop0 register 12 change the status register.
bool writes_status(const MipsInsn& d) { return d.op == MipsOp::RFE || (d.op == MipsOp::MTC0 && d.rd == 12); }

bool in_code(const AnalysisInput& in, uint32_t a) { return in.space.holds(a) && in.image.holds_word(a); }

// Code runs on from a into b only inside one region: the bytes after a copied stretch of ROM are
// not what follows it where it runs.
bool flows_into(const AnalysisInput& in, uint32_t a, uint32_t b) {
    return in_code(in, b) && in.space.region_of_image(a) == in.space.region_of_image(b);
}

InsnView escape(InsnView v, const char* why) {
    v.flow = Flow::Escape;
    v.escape_reason = why;
    return v;
}

// What runs in a delay slot must finish inline: no transfer, no trap that leaves.
const char* delay_slot_problem(const AnalysisInput& in, uint32_t a) {
    if (!flows_into(in, a - 4, a)) return "delay slot outside the code";
    const MipsInsn d = mips_decode(in.image.word(a));
    if (!mips_is_valid(d)) return "undefined instruction in a delay slot";
    if (mips_is_control_transfer(d)) return "transfer in a delay slot";
    // A SYSCALL or BREAK there is translated: its form reports the branch, with CAUSE.BD set.
    if (d.op == MipsOp::CFC0 || d.op == MipsOp::CTC0) return "COP0 control move in a delay slot";
    // Library code leaves a trap to the interpreter by handing it the trapping instruction, which
    // in a delay slot would mean handing over a branch that has already run.
    if (in.library && (d.op == MipsOp::BREAK || d.op == MipsOp::ADD || d.op == MipsOp::ADDI || d.op == MipsOp::SUB)) {
        return "trap in a delay slot of library code";
    }
    return nullptr;
}

std::string describe(const AnalysisInput& in, uint32_t a) {
    char text[64];
    mips_disasm(in.image.word(a), in.space.runtime(a), text, sizeof text);
    char buf[128];
    snprintf(buf, sizeof buf, "0x%08X (%s)", in.space.identity(a), text);
    return buf;
}

bool is_short_syscall_setup(uint32_t word) {
    // addiu a0, zero, 1|2 or ori a0, zero, 1|2: enter or leave a critical section.
    const MipsInsn d = mips_decode(word);
    return (d.op == MipsOp::ADDIU || d.op == MipsOp::ORI) && d.rs == 0 && d.rt == 4 &&
           (d.imm == 1 || d.imm == 2);
}

class FunctionTracer {
public:
    FunctionTracer(const AnalysisInput& in, const std::set<uint32_t>& entries, uint32_t entry)
        : in_(in), entries_(entries), entry_(entry) {}

    FunctionInfo run() {
        FunctionInfo f;
        f.entry = entry_;
        const InsnView first = view_instruction(in_, entry_);
        if (first.flow == Flow::Escape) {
            f.translated = false;
            return f;
        }
        starts_.insert(entry_);
        pending_.push_back(entry_);
        for (;;) {
            drain(f);
            if (!add_register_jump_successors(f)) break;
        }
        choose_syscall_forms(f);
        for (uint32_t s : starts_) {
            if (s != entry_) f.resume_points.push_back(s);
        }
        build_blocks(f);
        f.range_start = *f.code.begin();
        f.range_end = *f.code.rbegin() + 4;
        return f;
    }

private:
    bool other_entry(uint32_t a) const { return a != entry_ && entries_.count(a) != 0; }

    // A successor inside this function's code becomes a block start.
    void successor(uint32_t a) {
        if (!flows_into(in_, entry_, a) || other_entry(a) || view_instruction(in_, a).flow == Flow::Escape) return;
        if (starts_.insert(a).second) pending_.push_back(a);
    }

    void drain(FunctionInfo& f) {
        while (!pending_.empty()) {
            uint32_t a = pending_.front();
            pending_.pop_front();
            bool first = true;
            for (;;) {
                if (!flows_into(in_, entry_, a) || other_entry(a)) break;
                if (f.walked.count(a)) {
                    // Joined code walked before: the block we came from runs into it.
                    if (!first) starts_.insert(a);
                    break;
                }
                first = false;
                const InsnView v = view_instruction(in_, a);
                if (v.flow == Flow::Escape) break;  // handed to the dispatcher, not compiled
                f.walked.insert(a);
                f.code.insert(a);
                if (v.flow == Flow::Straight || v.flow == Flow::Syscall) {
                    a += 4;
                    continue;
                }
                if (v.flow == Flow::Stop) break;
                f.code.insert(a + 4);  // the delay slot
                switch (v.flow) {
                case Flow::Branch:
                    if (v.target_in_code) successor(v.target);
                    if (!mips_branch_always_taken(v.d)) successor(a + 8);
                    break;
                case Flow::Jump:
                    if (v.target_in_code) successor(v.target);
                    break;
                case Flow::Call:
                    successor(a + 8);
                    break;
                case Flow::JumpReg:
                    register_jumps_.push_back(a + 8);
                    break;
                default:
                    break;
                }
                break;
            }
        }
    }

    // The address after a jump through a register other than ra is a resume point when it lies
    // inside the function's code (a switch through a table continues there, a tail call does not).
    bool add_register_jump_successors(FunctionInfo& f) {
        bool added = false;
        const uint32_t lo = *f.code.begin(), hi = *f.code.rbegin();
        for (uint32_t a : register_jumps_) {
            if (a < lo || a > hi || starts_.count(a)) continue;
            if (!flows_into(in_, entry_, a) || other_entry(a) || view_instruction(in_, a).flow == Flow::Escape) continue;
            starts_.insert(a);
            pending_.push_back(a);
            added = true;
        }
        return added;
    }

    // Game code uses the short system-call form where the instruction before provably asks to
    // enter or leave a critical section; every other SYSCALL may raise the guest's exception, so
    // it hands its own address over and the address after it becomes a resume point.
    void choose_syscall_forms(FunctionInfo& f) {
        for (uint32_t a : std::vector<uint32_t>(f.walked.begin(), f.walked.end())) {
            if (mips_decode(in_.image.word(a)).op != MipsOp::SYSCALL) continue;
            if (in_.space.flavor == CodeFlavor::Game && f.walked.count(a - 4) && !starts_.count(a) &&
                is_short_syscall_setup(in_.image.word(a - 4))) {
                f.short_syscalls.insert(a);
                continue;
            }
            if (f.walked.count(a + 4) && !other_entry(a + 4)) starts_.insert(a + 4);
        }
    }

    void build_blocks(FunctionInfo& f) {
        std::vector<uint32_t> order(starts_.begin(), starts_.end());
        std::stable_partition(order.begin(), order.end(), [&](uint32_t s) { return s == entry_; });
        for (uint32_t s : order) {
            Block b;
            b.start = s;
            uint32_t a = s;
            for (;;) {
                const InsnView v = view_instruction(in_, a);
                b.insns.push_back(a);
                if (writes_status(v.d)) b.writes_status = true;
                if (v.flow == Flow::Escape) {
                    // The untranslatable instruction itself is not part of the block.
                    b.insns.pop_back();
                    b.end = BlockEnd::Escape;
                    b.next = a;
                    break;
                }
                if (v.flow == Flow::Stop) {
                    b.end = BlockEnd::Stop;
                    break;
                }
                if (v.flow != Flow::Straight && v.flow != Flow::Syscall) {
                    b.insns.push_back(a + 4);
                    if (writes_status(mips_decode(in_.image.word(a + 4)))) b.writes_status = true;
                    b.end = BlockEnd::Transfer;
                    break;
                }
                const uint32_t next = a + 4;
                b.next = next;
                if (starts_.count(next)) {
                    b.end = BlockEnd::RunInto;
                    break;
                }
                if (other_entry(next)) {
                    b.end = BlockEnd::FallThrough;
                    break;
                }
                if (!flows_into(in_, a, next)) {
                    b.end = BlockEnd::Escape;
                    break;
                }
                a = next;
            }
            f.blocks.push_back(std::move(b));
        }
    }

    const AnalysisInput& in_;
    const std::set<uint32_t>& entries_;
    const uint32_t entry_;
    std::set<uint32_t> starts_;
    std::deque<uint32_t> pending_;
    std::vector<uint32_t> register_jumps_;
};

// The target of a JR/JALR at a when the straight-line code before it builds the register from a
// constant (LUI, then optionally ADDIU/ORI): code reached that way gets an entry of its own.
bool constant_jump_target(const AnalysisInput& in, uint32_t a, uint32_t reg, uint32_t& value) {
    constexpr int kLookback = 8;
    uint32_t low = 0;
    bool have_low = false, add = false;
    for (int k = 1; k <= kLookback && reg != 0; ++k) {
        const uint32_t p = a - 4u * static_cast<uint32_t>(k);
        if (!in_code(in, p)) return false;
        const MipsInsn d = mips_decode(in.image.word(p));
        if (mips_is_control_transfer(d)) return false;
        if (!(mips_gpr_writes(d) & (1u << reg))) continue;
        if (!have_low && (d.op == MipsOp::ADDIU || d.op == MipsOp::ORI)) {
            have_low = true;
            add = d.op == MipsOp::ADDIU;
            low = add ? static_cast<uint32_t>(d.simm) : d.zimm;
            reg = d.rs;
            continue;
        }
        if (d.op != MipsOp::LUI) return false;
        const uint32_t high = d.zimm << 16;
        value = !have_low ? high : add ? high + low : (high | low);
        return true;
    }
    return false;
}

// Every call target in code that some entry reaches, following all paths regardless of
// function boundaries.
std::set<uint32_t> discover_entries(const AnalysisInput& in, std::vector<std::string>& warnings) {
    std::set<uint32_t> entries;
    std::vector<uint32_t> stack;
    auto add_entry = [&](uint32_t a) {
        if (entries.insert(a).second) stack.push_back(a);
    };
    if (in_code(in, in.entry)) {
        add_entry(in.entry);
    } else {
        warnings.push_back("program entry " + hex_literal(in.entry) + " lies outside the code");
    }
    for (uint32_t s : in.seeds) {
        if (in_code(in, s)) {
            add_entry(s);
        } else {
            warnings.push_back("seed " + hex_literal(s) + " lies outside the code; ignored");
        }
    }
    if (in.discovery == Discovery::WholeImage) {
        for (const CodeRegion& r : in.space.regions) {
            for (uint32_t a = r.image_base; a - r.image_base < r.size; a += 4) {
                if (!in.image.holds_word(a)) continue;
                const MipsInsn d = mips_decode(in.image.word(a));
                if (d.op != MipsOp::JAL) continue;
                uint32_t t = 0;
                if (in.space.image_of_runtime(mips_branch_target(d, in.space.runtime(a)), t) &&
                    in_code(in, t) && mips_is_valid(mips_decode(in.image.word(t)))) {
                    add_entry(t);
                }
            }
        }
    }
    std::set<uint32_t> visited;
    while (!stack.empty()) {
        uint32_t a = stack.back();
        stack.pop_back();
        const CodeRegion* region = in.space.region_of_image(a);
        while (in_code(in, a) && in.space.region_of_image(a) == region && visited.insert(a).second) {
            const InsnView v = view_instruction(in, a);
            if (v.flow == Flow::Straight || v.flow == Flow::Syscall) {
                a += 4;
                continue;
            }
            if (v.flow == Flow::Branch || v.flow == Flow::Jump) {
                if (v.target_in_code) stack.push_back(v.target);
                if (v.flow == Flow::Branch && !mips_branch_always_taken(v.d)) stack.push_back(a + 8);
            } else if (v.flow == Flow::Call) {
                if (v.static_target && v.target_in_code) add_entry(v.target);
                stack.push_back(a + 8);
            } else if (v.flow == Flow::JumpReg) {
                stack.push_back(a + 8);
            }
            uint32_t constant = 0, image = 0;
            if ((v.d.op == MipsOp::JR || v.d.op == MipsOp::JALR) && constant_jump_target(in, a, v.d.rs, constant) &&
                in.space.image_of_runtime(constant, image) && in_code(in, image) &&
                view_instruction(in, image).flow != Flow::Escape) {
                add_entry(image);
            }
            break;
        }
    }
    return entries;
}

// A load's value arrives one instruction late on the console; generated code and the
// interpreter both deliver it at once, so code that reads the register right after the load
// relies on timing the translation does not keep.
void warn_load_delay_reads(const AnalysisInput& in, const Analysis& a, std::vector<std::string>& warnings) {
    std::set<uint32_t> loads;
    for (const FunctionInfo& f : a.functions) {
        for (uint32_t addr : f.walked) loads.insert(addr);
    }
    for (uint32_t addr : loads) {
        const MipsInsn d = mips_decode(in.image.word(addr));
        const uint32_t reg = mips_delayed_reg(d);
        if (reg == MIPS_NO_REG || reg == 0 || !in_code(in, addr + 4)) continue;
        const MipsInsn next = mips_decode(in.image.word(addr + 4));
        if (!(mips_gpr_reads(next) & (1u << reg))) continue;
        // LWL/LWR pairs on one register merge on purpose.
        if (mips_mem_merges(d) && mips_mem_merges(next) && mips_is_load(next) && next.rt == reg) continue;
        warnings.push_back("the load-delay slot of " + describe(in, addr) + " reads " + kMipsGprNames[reg] +
                           ": the console still sees the old value there, the translation the new one");
    }
}

}  // namespace

InsnView view_instruction(const AnalysisInput& in, uint32_t a) {
    InsnView v;
    v.addr = a;
    if (!in_code(in, a)) return escape(v, "outside the code");
    v.word = in.image.word(a);
    v.d = mips_decode(v.word);
    if (!mips_is_valid(v.d)) return escape(v, "undefined instruction");
    switch (v.d.op) {
    case MipsOp::CFC0: case MipsOp::CTC0: return escape(v, "COP0 control move");
    case MipsOp::SYSCALL: v.flow = Flow::Syscall; return v;
    case MipsOp::BREAK:
        if (in.library) return escape(v, "BREAK in library code (the interpreter raises it)");
        v.flow = Flow::Stop;
        return v;
    default: break;
    }
    if (!mips_has_delay_slot(v.d)) {
        v.flow = Flow::Straight;
        return v;
    }
    if (const char* why = delay_slot_problem(in, a + 4)) return escape(v, why);
    switch (v.d.op) {
    case MipsOp::J: v.flow = Flow::Jump; break;
    case MipsOp::JAL: case MipsOp::JALR: case MipsOp::BLTZAL: case MipsOp::BGEZAL: v.flow = Flow::Call; break;
    case MipsOp::JR: v.flow = v.d.rs == 31 ? Flow::Return : Flow::JumpReg; break;
    default: v.flow = Flow::Branch; break;
    }
    if (mips_target_is_static(v.d)) {
        v.static_target = true;
        v.target_runtime = mips_branch_target(v.d, in.space.runtime(a));
        uint32_t image = 0;
        v.target_in_code = in.space.image_of_runtime(v.target_runtime, image) && in_code(in, image);
        if (v.target_in_code) v.target = image;
    }
    return v;
}

Analysis analyze(const AnalysisInput& in) {
    Analysis a;
    a.entries = discover_entries(in, a.warnings);
    for (uint32_t e : a.entries) {
        a.functions.push_back(FunctionTracer(in, a.entries, e).run());
        const FunctionInfo& f = a.functions.back();
        if (!f.translated) {
            a.warnings.push_back("function " + hex_literal(in.space.identity(e)) + " starts with an " +
                                 "untranslatable instruction; it gets an unknown-dispatch body");
        }
        for (const Block& b : f.blocks) {
            if (b.end != BlockEnd::Escape || !in_code(in, b.next)) continue;
            const InsnView v = view_instruction(in, b.next);
            const std::string why = v.flow == Flow::Escape ? v.escape_reason : "the code's copy ends before it";
            a.warnings.push_back("untranslatable " + describe(in, b.next) + " in function " +
                                 hex_literal(in.space.identity(e)) + ": " + why + "; handed to the dispatcher");
        }
    }

    // Rows: an entry row per translated function; a resume row per resume point that is no
    // function's entry. A resume point shared by overlapping functions goes to the function
    // whose entry is nearest below it (the one that contains it in address order).
    // Game rows are keyed by the KSEG0 address, BIOS rows by the physical address of the name.
    // BIOS code without a translation keeps its row, so a dispatch there reports itself.
    const bool game = in.space.flavor == CodeFlavor::Game;
    const auto key = [&](uint32_t image) { return game ? in.space.identity(image) : in.space.physical(image); };
    std::map<uint32_t, std::vector<size_t>> claims;
    std::vector<uint32_t> range_of(a.functions.size(), 0);
    for (size_t i = 0; i < a.functions.size(); ++i) {
        const FunctionInfo& f = a.functions[i];
        if (!f.translated && game) continue;
        range_of[i] = static_cast<uint32_t>(a.ranges.size());
        if (f.translated) {
            a.ranges.push_back({in.space.identity(f.range_start), f.range_end - f.range_start});
        } else {
            a.ranges.push_back({in.space.identity(f.entry), 4});
        }
        a.rows.push_back({key(f.entry), 0, range_of[i], i, f.entry});
        for (uint32_t r : f.resume_points) claims[r].push_back(i);
    }
    for (const auto& [pc, owners] : claims) {
        if (a.entries.count(pc)) continue;
        size_t owner = owners.front();
        for (size_t i : owners) {
            const uint32_t e = a.functions[i].entry;
            const uint32_t best = a.functions[owner].entry;
            if (e <= pc && (best > pc || e > best)) owner = i;
        }
        a.rows.push_back({key(pc), in.space.identity(pc), range_of[owner], owner, pc});
    }
    std::sort(a.rows.begin(), a.rows.end(), [](const DispatchRow& x, const DispatchRow& y) {
        return (x.pc & 0x1FFFFFFFu) < (y.pc & 0x1FFFFFFFu);
    });
    // Range i belongs to the i-th entry row in table order.
    std::vector<uint32_t> renumber(a.ranges.size(), 0);
    std::vector<CodeRangeRow> ordered;
    for (const DispatchRow& r : a.rows) {
        if (r.resume_pc != 0) continue;
        renumber[r.range] = static_cast<uint32_t>(ordered.size());
        ordered.push_back(a.ranges[r.range]);
    }
    for (DispatchRow& r : a.rows) r.range = renumber[r.range];
    a.ranges = std::move(ordered);
    warn_load_delay_reads(in, a, a.warnings);
    return a;
}

namespace {

// What a pure polling loop may hold: ALU and shift operations, loads that fill a general register
// outright, and branches and jumps that stay inside the function.
bool poll_loop_op(MipsOp op) {
    switch (op) {
    case MipsOp::SLL: case MipsOp::SRL: case MipsOp::SRA: case MipsOp::SLLV: case MipsOp::SRLV:
    case MipsOp::SRAV: case MipsOp::SYNC: case MipsOp::ADDU: case MipsOp::SUBU: case MipsOp::AND:
    case MipsOp::OR: case MipsOp::XOR: case MipsOp::NOR: case MipsOp::SLT: case MipsOp::SLTU:
    case MipsOp::ADDIU: case MipsOp::SLTI: case MipsOp::SLTIU: case MipsOp::ANDI: case MipsOp::ORI:
    case MipsOp::XORI: case MipsOp::LUI: case MipsOp::LB: case MipsOp::LH: case MipsOp::LW:
    case MipsOp::LBU: case MipsOp::LHU: case MipsOp::BEQ: case MipsOp::BNE: case MipsOp::BLEZ:
    case MipsOp::BGTZ: case MipsOp::BLTZ: case MipsOp::BGEZ: case MipsOp::J:
        return true;
    default:
        return false;
    }
}

// The blocks a block continues at inside the function (image addresses).
std::vector<uint32_t> own_successors(const AnalysisInput& in, const FunctionInfo& f, const Block& b,
                                     const std::set<uint32_t>& starts) {
    std::vector<uint32_t> out;
    auto add = [&](uint32_t a) {
        if (starts.count(a)) out.push_back(a);
    };
    if (b.end == BlockEnd::RunInto) add(b.next);
    if (b.end != BlockEnd::Transfer || b.insns.size() < 2) return out;
    const InsnView v = view_instruction(in, b.insns[b.insns.size() - 2]);
    if ((v.flow == Flow::Branch || v.flow == Flow::Jump) && v.target_in_code) add(v.target);
    if (v.flow == Flow::Branch && !mips_branch_always_taken(v.d)) add(v.addr + 8);
    (void)f;
    return out;
}

}  // namespace

std::set<std::pair<uint32_t, uint32_t>> pure_poll_back_edges(const AnalysisInput& in, const FunctionInfo& f) {
    std::set<std::pair<uint32_t, uint32_t>> out;
    if (!f.translated) return out;
    std::map<uint32_t, const Block*> blocks;
    std::set<uint32_t> starts;
    for (const Block& b : f.blocks) {
        blocks[b.start] = &b;
        starts.insert(b.start);
    }
    std::map<uint32_t, std::vector<uint32_t>> next, prev;
    for (const Block& b : f.blocks) {
        for (uint32_t t : own_successors(in, f, b, starts)) {
            next[b.start].push_back(t);
            prev[t].push_back(b.start);
        }
    }
    for (const Block& tail : f.blocks) {
        for (uint32_t head : next[tail.start]) {
            if (head > tail.start) continue;  // not a back edge
            // The natural loop: the head, and every block that reaches the tail without it.
            std::set<uint32_t> loop = {head};
            std::vector<uint32_t> todo = {tail.start};
            while (!todo.empty()) {
                const uint32_t at = todo.back();
                todo.pop_back();
                if (!loop.insert(at).second) continue;
                for (uint32_t p : prev[at]) todo.push_back(p);
            }
            bool pure = true;
            uint32_t written = 0;
            for (uint32_t s : loop) {
                for (uint32_t a : blocks[s]->insns) {
                    const MipsInsn d = view_instruction(in, a).d;
                    pure &= poll_loop_op(d.op);
                    written |= mips_gpr_writes(d);
                }
            }
            if (!pure) continue;
            // Registers surely written earlier in the same pass, on entry to each block: nothing at
            // the head, and what every way into a block leaves (nothing, from outside the loop).
            std::map<uint32_t, uint32_t> entry_defs, exit_defs;
            for (uint32_t s : loop) exit_defs[s] = ~0u;
            for (bool changed = true; changed;) {
                changed = false;
                for (uint32_t s : loop) {
                    uint32_t defs = s == head ? 0u : ~0u;
                    if (s != head) {
                        for (uint32_t p : prev[s]) defs &= loop.count(p) ? exit_defs[p] : 0u;
                    }
                    entry_defs[s] = defs;
                    for (uint32_t a : blocks[s]->insns) defs |= mips_gpr_writes(view_instruction(in, a).d);
                    if (defs != exit_defs[s]) {
                        exit_defs[s] = defs;
                        changed = true;
                    }
                }
            }
            for (uint32_t s : loop) {
                uint32_t defs = entry_defs[s];
                for (uint32_t a : blocks[s]->insns) {
                    const MipsInsn d = view_instruction(in, a).d;
                    // A register the loop writes, read before this pass wrote it, carries state from
                    // one pass to the next (a counter, a pointer that moves): not a poll.
                    if (mips_gpr_reads(d) & written & ~defs) pure = false;
                    defs |= mips_gpr_writes(d);
                }
            }
            if (pure) out.insert({tail.start, head});
        }
    }
    return out;
}
