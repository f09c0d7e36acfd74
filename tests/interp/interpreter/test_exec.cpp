// Single instructions: results the console gives (divider edge cases, unaligned lanes), overflow
// traps, address errors, traps in delay slots, unsupported words and the quick instruction-word
// test.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "tests/interp/interpreter/harness.h"
#include "tests/support/mips_words.h"

using namespace mw;
using harness::Ended;
using harness::g_fakes;

namespace {

constexpr uint32_t kExecCode = 0x80030000u;  // game RAM, recorded as code to interpret
constexpr uint32_t kExecData = 0x80001000u;  // bytes 11 22 33 44 55 66 77 88
// The same bytes as little-endian words: the byte at the lowest address, 0x11, is the low byte of
// the first word.
constexpr uint32_t kDataWords[2] = {0x44332211u, 0x88776655u};

// One straight-line program with its register inputs and expected results, keyed by register
// number. Registers missing from out are not compared, so a case has to list each one it cares
// about.
struct ProgramCase {
    const char* name;
    std::map<uint32_t, uint32_t> in;
    std::vector<uint32_t> code;
    std::map<uint32_t, uint32_t> out;                 // registers afterwards
    std::map<uint32_t, uint32_t> mem = {};            // RAM words afterwards
};

// Runs code wrapped so that it may use ra, from a fresh context, to the sentinel.
CPUState run_case(const ProgramCase& c)
{
    // Reloaded for each case, because the swl and swr case overwrites both words.
    harness::load(kExecData, {kDataWords[0], kDataWords[1]});
    // Keeps the return address in k1, since bgezal overwrites ra. A case must therefore leave k1
    // alone, and its own first instruction sits at kExecCode + 4.
    std::vector<uint32_t> words = {addu(k1, ra, zero)};
    words.insert(words.end(), c.code.begin(), c.code.end());
    words.insert(words.end(), {jr(k1), nop});
    harness::load_code(kExecCode, words);
    CPUState ctx = harness::new_context();
    // Set before the inputs are applied, so a case may replace a0 with a value of its own.
    ctx.gpr[a0] = kExecData;
    for (const auto& [reg, value] : c.in) {
        ctx.gpr[reg] = value;
    }
    EXPECT_EQ(harness::run(&ctx, kExecCode), Ended::Sentinel);
    return ctx;
}

TEST(Exec, ProgramsGiveTheConsolesResults)
{
    harness::boot();
    // Dividing by zero gives the dividend as remainder and a quotient of -1, or 1 when the signed
    // dividend is negative. 0x80000000 / -1 does not fit and gives 0x80000000 with remainder 0. -7
    // / 2 truncates to -3, remainder -1. In the unaligned load, lwr puts bytes 22 33 44 in the low
    // three lanes (0xAA443322) and lwl puts 55 on top. The bgezal is not taken, yet links to its
    // own address, kExecCode + 4, plus 8.
    const ProgramCase cases[] = {
        {"addu, addiu and subu wrap", {{t0, 0x7FFFFFFF}, {t1, 1}, {t5, 0x80000000}},
         {addu(t2, t0, t1), addiu(t3, t0, 1), subu(t6, t5, t1)},
         {{t2, 0x80000000}, {t3, 0x80000000}, {t6, 0x7FFFFFFF}}},
        {"add, addi and sub without overflow", {{t0, 0xFFFFFFFF}, {t1, 1}, {t5, 0x80000000}},
         {add(t2, t0, t1), addi(t3, t5, 1), sub(t6, t5, t0)},
         {{t2, 0}, {t3, 0x80000001}, {t6, 0x80000001}}},
        {"div overflow", {{a1, 0x80000000}, {a2, 0xFFFFFFFF}}, {div(a1, a2), mflo(v0), mfhi(v1)},
         {{v0, 0x80000000}, {v1, 0}}},
        {"div by zero", {{a1, 5}, {a2, 0}}, {div(a1, a2), mflo(v0), mfhi(v1)}, {{v0, 0xFFFFFFFF}, {v1, 5}}},
        {"negative div by zero", {{a1, 0xFFFFFFFB}, {a2, 0}}, {div(a1, a2), mflo(v0), mfhi(v1)},
         {{v0, 1}, {v1, 0xFFFFFFFB}}},
        {"div truncates", {{a1, 0xFFFFFFF9}, {a2, 2}}, {div(a1, a2), mflo(v0), mfhi(v1)},
         {{v0, 0xFFFFFFFD}, {v1, 0xFFFFFFFF}}},
        {"divu by zero", {{a1, 7}, {a2, 0}}, {divu(a1, a2), mflo(v0), mfhi(v1)}, {{v0, 0xFFFFFFFF}, {v1, 7}}},
        {"mult signed", {{a1, 0xFFFFFFFE}, {a2, 3}}, {mult(a1, a2), mflo(v0), mfhi(v1)},
         {{v0, 0xFFFFFFFA}, {v1, 0xFFFFFFFF}}},
        {"compares", {{t0, 0xFFFFFFFF}},
         {slt(s0, t0, zero), sltu(s1, t0, zero), slti(s2, t0, 0), sltiu(s3, zero, -1)},
         {{s0, 1}, {s1, 0}, {s2, 1}, {s3, 1}}},
        {"variable shift uses rs & 31", {{t0, 0x80000000}, {t1, 33}}, {srav(t2, t0, t1)}, {{t2, 0xC0000000}}},
        {"byte and halfword loads", {},
         {lb(t0, 3, a0), lb(t1, 7, a0), lbu(t2, 7, a0), lh(t3, 6, a0), lhu(t4, 6, a0), lw(zero, 0, a0)},
         {{t0, 0x44}, {t1, 0xFFFFFF88}, {t2, 0x88}, {t3, 0xFFFF8877}, {t4, 0x8877}, {zero, 0}}},
        {"lwr at 0x1001 then lwl at 0x1004 give the unaligned word", {{t0, 0xAAAAAAAA}},
         {lwr(t0, 1, a0), lwl(t0, 4, a0)}, {{t0, 0x55443322}}},
        {"swl and swr merge into the aligned words", {{t0, 0xAABBCCDD}},
         {swl(t0, 1, a0), swr(t0, 5, a0)}, {}, {{kExecData, 0x4433AABB}, {kExecData + 4, 0xBBCCDD55}}},
        {"bgezal links whether taken or not", {{t0, 0xFFFFFFFF}}, {bgezal(t0, 1), nop, addu(v0, ra, zero)},
         {{v0, kExecCode + 4 + 8}}},
        {"mtc0 writes only the software bits of cause", {{t0, 0xFFFFFFFF}}, {mtc0(t0, 13), mfc0(v0, 13), nop},
         {{v0, 0x300}}},
    };
    // The cases share one boot and run in order. The context is fresh for each, but RAM carries
    // over apart from what run_case writes again.
    for (const ProgramCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CPUState ctx = run_case(c);
        for (const auto& [reg, value] : c.out) {
            EXPECT_EQ(ctx.gpr[reg], value) << "r" << reg;
        }
        for (const auto& [addr, value] : c.mem) {
            EXPECT_EQ(harness::ram_word(addr), value) << std::hex << addr;
        }
    }
}

// The console writes JALR's link to rd; rd 0 takes it nowhere, and ra keeps its value.
TEST(Exec, JalrWithRdZeroLinksNowhere)
{
    harness::boot();
    const uint32_t callee = kExecCode + 0x40;
    // Index 7 is the instruction after the jalr, at index 5, and its delay slot. The callee
    // returns there through t1, because this jalr leaves it no return address.
    const uint32_t back = kExecCode + 7 * 4;
    harness::load_code(kExecCode, {addu(k1, ra, zero), lui(t0, callee >> 16), ori(t0, t0, callee & 0xFFFF),
                                   lui(t1, back >> 16), ori(t1, t1, back & 0xFFFF), jalr(zero, t0), nop,
                                   addu(v1, ra, zero), jr(k1), nop});
    harness::load_code(callee, {jr(t1), nop});
    CPUState ctx = harness::new_context();
    ASSERT_EQ(harness::run(&ctx, kExecCode), Ended::Sentinel);
    // v1 is a copy of ra taken after the call and k1 one taken before it, so equal values show
    // that ra was untouched. The next check rules out the link a jalr to ra would have left,
    // kExecCode + 0x1C.
    EXPECT_EQ(ctx.gpr[v1], ctx.gpr[k1]);
    EXPECT_NE(ctx.gpr[v1], kExecCode + 5 * 4 + 8);
    EXPECT_EQ(ctx.gpr[zero], 0u);
}

// One faulting instruction and the exception state it must leave. The code is the plain exception
// number, 4 for a load or jump target and 5 for a store, before its shift into CAUSE.
struct Fault {
    const char* name;
    uint32_t word;
    uint32_t sr;
    uint32_t vector;
    uint32_t code;
    uint32_t bad_vaddr;
    uint64_t cycles;  // a faulting load charges nothing, a store its step
};

TEST(Exec, MisalignedAccessesRaiseAddressErrors)
{
    harness::boot();
    harness::load(kExecData, {kDataWords[0], kDataWords[1]});
    // Bit 22 of SR, BEV, chooses between the ROM vector 0xBFC00180 and the RAM vector 0x80000080.
    // Both values also set bits 0 and 2, so the push of the mode stack is visible.
    const Fault faults[] = {
        {"lw with BEV", lw(t0, 1, a0), 0x00400005, 0xBFC00180, 4, kExecData + 1, 0},
        {"lh without BEV", lh(t0, 1, a0), 0x00000005, 0x80000080, 4, kExecData + 1, 0},
        {"sw", sw(t0, 2, a0), 0x00400005, 0xBFC00180, 5, kExecData + 2, 1},
        {"sh", sh(t0, 3, a0), 0x00000005, 0x80000080, 5, kExecData + 3, 1},
        {"jr to an odd target", jr(a1), 0x00000005, 0x80000080, 4, kExecData + 2, 1},
    };
    // The word is handed over directly, so nothing has to be loaded at this address. It serves as
    // the PC that EPC must report.
    const uint32_t pc = kExecCode + 0x100;
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        CPUState ctx = harness::new_context();
        ctx.gpr[a0] = kExecData;
        ctx.gpr[a1] = kExecData + 2;
        // Has two uses: a faulting load must leave it in t0, and a faulting store must not put it
        // in RAM.
        ctx.gpr[t0] = 0x12345678;
        ctx.cop0[PSX_COP0_SR] = f.sr;
        ctx.cop0[PSX_COP0_CAUSE] = 0x8000007C;  // a stale branch-delay bit and code
        const uint64_t before = harness::cycles();
        uint32_t next = 0;
        // A result of 1 tells the caller not to go on to the next instruction in line; 0 means
        // that it may.
        EXPECT_EQ(exec_one_fetched(&ctx, pc, f.word, &next), 1);
        EXPECT_EQ(harness::cycles() - before, f.cycles);
        EXPECT_EQ(ctx.pc, f.vector);
        // An exact comparison, so the stale branch-delay bit and code must be replaced, not
        // merged: code 4 gives 0x10.
        EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], f.code << 2);
        EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], pc);
        EXPECT_EQ(ctx.cop0[8], f.bad_vaddr);
        // The low six bits move up by two and the current pair is cleared: 000101 becomes 010100,
        // which is 0x14. The bits above them, BEV included, stay.
        EXPECT_EQ(ctx.cop0[PSX_COP0_SR], (f.sr & ~0x3Fu) | 0x14u) << "mode stack pushed";
        EXPECT_EQ(ctx.gpr[t0], 0x12345678u);
        EXPECT_EQ(harness::ram_word(kExecData), kDataWords[0]);
    }
}

TEST(Exec, MisalignedLwWithBevEndsTheRunAtTheRomVector)
{
    harness::boot();
    harness::load_code(kExecCode, {addiu(t1, zero, 7), lw(t0, 1, a0), addiu(t1, zero, 9)});
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kExecData;
    // No SR is set here, so the ROM vector shows that the harness's context starts with BEV set.
    EXPECT_EQ(harness::run(&ctx, kExecCode, 1), Ended::Limit);
    EXPECT_EQ(ctx.pc, 0xBFC00180u);
    EXPECT_EQ((ctx.cop0[PSX_COP0_CAUSE] >> 2) & 31, 4u);
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kExecCode + 4);
    // The 7 was written before the fault; a 9 would mean that execution ran on past the faulting
    // load.
    EXPECT_EQ(ctx.gpr[t1], 7u);
}

TEST(Exec, FaultInADelaySlotIsTheBranchsException)
{
    harness::boot();
    // One call executes the branch together with its slot, and the slot's word is read from RAM,
    // so both have to be loaded.
    harness::load_code(kExecCode, {beq(zero, zero, 4), lw(t0, 1, a0)});
    CPUState ctx = harness::new_context();
    ctx.gpr[a0] = kExecData;
    // Clears BEV, which selects the RAM vector.
    ctx.cop0[PSX_COP0_SR] = 0;
    uint32_t next = 0;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, harness::ram_word(kExecCode), &next), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u) << "the vector, not the branch target";
    // EPC names the branch, not the load at kExecCode + 4, so returning from the exception runs
    // the branch again. The delay bit in CAUSE marks the difference.
    EXPECT_EQ(ctx.cop0[PSX_COP0_EPC], kExecCode);
    EXPECT_EQ(ctx.cop0[PSX_COP0_CAUSE], 0x80000000u | (4u << 2));
}

// The console never wraps a signed overflow: the instruction takes the trap that generated code
// takes, with its step charged, pc naming it and its destination unwritten.
TEST(Exec, OverflowTakesTheTrapAndWritesNothing)
{
    harness::boot();
    // Each result lies just outside the signed range: 0x7FFFFFF8 + 8 and 0 - 0x80000000 both need
    // +2^31, while 0x80000000 - 1 falls below the minimum.
    const struct {
        const char* name;
        uint32_t word;
        uint32_t rs, rt;
    } cases[] = {
        {"add", add(t2, t0, t1), 0x7FFFFFFF, 1},
        {"addi", addi(t2, t0, 8), 0x7FFFFFF8, 0},
        {"addi negative", addi(t2, t0, -1), 0x80000000, 0},
        {"sub", sub(t2, t0, t1), 0x80000000, 1},
        {"sub of INT_MIN", sub(t2, t0, t1), 0, 0x80000000},
    };
    const uint32_t pc = kExecCode + 0x40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list of recorded traps outlives a case, so it is emptied to let each case expect
        // exactly one entry.
        g_fakes.overflows.clear();
        CPUState ctx = harness::new_context();
        ctx.gpr[t0] = c.rs;
        ctx.gpr[t1] = c.rt;
        ctx.gpr[t2] = 0xDEADBEEF;
        ctx.cop0[PSX_COP0_CAUSE] = PSX_CAUSE_BD;  // stale
        const uint64_t before = harness::cycles();
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&ctx, pc, c.word, &next), 1);
        EXPECT_EQ(harness::cycles() - before, 1u);
        // The pair is the PC the trap saw and whether it saw the delay bit. False shows that the
        // stale bit was cleared before the trap was taken.
        EXPECT_EQ(g_fakes.overflows, (std::vector<harness::Fakes::Trap>{{pc, false}}));
        EXPECT_EQ(ctx.pc, pc);
        EXPECT_EQ(ctx.gpr[t2], 0xDEADBEEFu);
    }
}

// A system call or overflow in a delay slot reports the branch with CAUSE.BD set; when it moved
// control (a delivered system call, a trap), the branch leaves the next PC alone.
TEST(Exec, TrapsInADelaySlotAreTheBranchs)
{
    harness::boot();
    // 0x40000000 + 0x40000000 overflows in the slot of a branch that is taken, so trap and branch
    // both have a claim on pc.
    harness::load_code(kExecCode, {beq(zero, zero, 4), add(t2, t0, t0)});
    CPUState ctx = harness::new_context();
    ctx.gpr[t0] = 0x40000000;
    uint32_t next = 0;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, harness::ram_word(kExecCode), &next), 1);
    EXPECT_EQ(g_fakes.overflows, (std::vector<harness::Fakes::Trap>{{kExecCode, true}}));
    EXPECT_EQ(ctx.pc, kExecCode) << "as the trap left it, not the branch target";
    EXPECT_EQ(ctx.gpr[t2], 0u);

    // Delivered: the handler's vector wins.
    harness::load_code(kExecCode, {bne(zero, zero, 4), syscall_});
    ctx = harness::new_context();
    // A handler that returns 1 says that it moved control and set pc itself; 0 says that the call
    // was served and execution goes on. The untaken bne would otherwise continue at kExecCode + 8.
    g_fakes.on_syscall = [](CPUState* c) {
        c->pc = 0x80000080u;
        return 1;
    };
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, harness::ram_word(kExecCode), &next), 1);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(g_fakes.syscall_sites, (std::vector<harness::Fakes::Trap>{{kExecCode, true}}));

    // Served on the spot: the branch goes on to its target.
    harness::load_code(kExecCode, {beq(zero, zero, 4), syscall_});
    // Without a handler of its own, the fake serves the call on the spot. The context still has pc
    // at 0x80000080 from the delivered call, so reaching the target shows that the branch wrote
    // pc.
    g_fakes.on_syscall = nullptr;
    g_fakes.syscall_sites.clear();
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, harness::ram_word(kExecCode), &next), 1);
    // The target counts from the delay slot: kExecCode + 4 plus four words of 4 bytes.
    EXPECT_EQ(ctx.pc, kExecCode + 4 + 16);
    EXPECT_EQ(g_fakes.syscall_sites, (std::vector<harness::Fakes::Trap>{{kExecCode, true}}));

    // Outside a slot: its own address, BD cleared.
    g_fakes.syscall_sites.clear();
    // The result is 0 because nothing moved control. The previous call reported the delay bit set,
    // so false here shows it being cleared, not left over.
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode + 8, syscall_, &next), 0);
    EXPECT_EQ(g_fakes.syscall_sites, (std::vector<harness::Fakes::Trap>{{kExecCode + 8, false}}));
}

// As generated code does, the interpreter goes on after a system call the runtime served on the
// spot, whatever it left in pc (a ChangeThread to the running thread leaves the SYSCALL's own).
TEST(Exec, SystemCallServedOnTheSpotGoesOn)
{
    harness::boot();
    harness::load_code(kExecCode, {addu(k1, ra, zero), addiu(a0, zero, 3), syscall_, addiu(v0, zero, 7), jr(k1), nop});
    // Leaves pc untouched and returns 0, so the interpreter has to find the next instruction from
    // its own position.
    g_fakes.on_syscall = [](CPUState*) { return 0; };
    CPUState ctx = harness::new_context();
    ASSERT_EQ(harness::run(&ctx, kExecCode), Ended::Sentinel);
    // The fake records a0, the number the program loaded just before the call.
    EXPECT_EQ(g_fakes.syscalls, std::vector<uint32_t>{3});
    EXPECT_EQ(ctx.gpr[v0], 7u);
}

TEST(Exec, ControlTransferInADelaySlotIsNotExecuted)
{
    harness::boot();
    harness::load_code(kExecCode, {beq(zero, zero, 4), jal(0x80040000)});
    CPUState ctx = harness::new_context();
    uint32_t next = 0;
    // The result is 1 because of the taken branch. The jal is dropped and recorded under its own
    // address, not the branch's.
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, harness::ram_word(kExecCode), &next), 1);
    EXPECT_EQ(ctx.pc, kExecCode + 4 + 16) << "the branch still completes";
    EXPECT_EQ(ctx.gpr[ra], harness::kSentinel) << "the jal did not link";
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_EQ(g_unsupported_pc, kExecCode + 4);
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");
    EXPECT_EQ(g_dirty_ram_aborts, 1u);
}

TEST(Exec, UnsupportedWordsChangeNothingAndSayWhy)
{
    harness::boot();
    // The words cover each level of decoding: the primary opcode, then the field that selects
    // within SPECIAL, REGIMM, COP0 and COP2. The reason must name the level at which decoding gave
    // up.
    const struct {
        uint32_t word;
        const char* reason;
    } cases[] = {
        {0x44000000, "primary opcode"},  // COP1
        {0xC4000000, "primary opcode"},  // LWC1
        {0xFFFFFFFF, "primary opcode"},
        {0x00000001, "SPECIAL funct"},
        {0x0000003F, "SPECIAL funct"},
        {0x04020000, "REGIMM rt"},
        {0x41000000, "COP0 op"},
        {0x42000001, "COP0 op"},  // rs 16 with a funct other than RFE
        {0x49000000, "COP2 op"},
    };
    // The abort counter runs on across the cases, so it is compared with a running total, whereas
    // the seen flag is reset by hand for each word.
    uint64_t aborts = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        CPUState ctx = harness::new_context();
        const CPUState before = ctx;
        g_unsupported_seen = 0;
        uint32_t next = 0;
        EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, c.word, &next), 1);
        EXPECT_EQ(g_unsupported_seen, 1);
        EXPECT_EQ(g_unsupported_insn, c.word);
        EXPECT_STREQ(g_unsupported_reason, c.reason);
        EXPECT_EQ(g_dirty_ram_aborts, ++aborts);
        // Compares the general and COP0 registers with a copy taken before the call; pc is left
        // out of the comparison.
        EXPECT_EQ(std::memcmp(ctx.gpr, before.gpr, sizeof(ctx.gpr)), 0);
        EXPECT_EQ(std::memcmp(ctx.cop0, before.cop0, sizeof(ctx.cop0)), 0);
    }
}

TEST(Exec, SoftwareInterruptIsTakenRightAfterTheUnmaskingMtc0)
{
    harness::boot();
    CPUState ctx = harness::new_context();
    // Bit 8 of CAUSE is a software interrupt request that is already pending. The mtc0 sets the
    // matching mask bit and the enable bit in SR, which makes it deliverable.
    ctx.cop0[PSX_COP0_CAUSE] = 0x100;
    ctx.gpr[t0] = 0x101;  // IEc and the software interrupt's mask bit
    // Stands in for a delivered interrupt by moving pc to the vector, which turns the result into
    // 1.
    harness::g_fakes.on_check = [](CPUState* c) { c->pc = 0x80000080; };
    uint32_t next = 0;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, mtc0(t0, PSX_COP0_SR), &next), 1);
    ASSERT_EQ(harness::g_fakes.checks.size(), 1u);
    // The check must see the instruction after the mtc0 both as pc and as the safe resume address,
    // so that a return from the handler does not run the mtc0 again. The resume address is back at
    // 0 afterwards.
    EXPECT_EQ(harness::g_fakes.checks[0].pc, kExecCode + 4);
    EXPECT_EQ(harness::g_fakes.checks[0].safe_pc, kExecCode + 4);
    EXPECT_EQ(ctx.pc, 0x80000080u);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);

    // Nothing redirects: execution falls through; a masked request makes no check at all.
    harness::g_fakes.on_check = nullptr;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, mtc0(t0, PSX_COP0_SR), &next), 0);
    // Keeps the enable bit but drops the mask bit, so the pending request cannot be delivered. The
    // total of 2 checks comes from the two earlier calls.
    ctx.gpr[t0] = 0x001;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, mtc0(t0, PSX_COP0_SR), &next), 0);
    EXPECT_EQ(harness::g_fakes.checks.size(), 2u);
}

TEST(Exec, RfePopsTheModeStack)
{
    harness::boot();
    CPUState ctx = harness::new_context();
    // The low six bits are 111100. Bits 2 to 5 move down to 0 to 3, giving 1111, and with bits 4
    // and 5 unchanged the field becomes 111111, or 0x3F.
    ctx.cop0[PSX_COP0_SR] = 0x0040003C;
    uint32_t next = 0;
    EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, rfe, &next), 0);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x0040003Fu) << "bits 4 and 5 stay";
}

TEST(Exec, InstructionWordTest)
{
    // A zero word is nop and passes, so this test alone does not tell cleared RAM from code. Among
    // the coprocessor words, COP0, COP2 and its loads and stores (0xC8, 0xE8) pass, while COP1 and
    // the 0xCC opcode are refused.
    const struct {
        uint32_t word;
        bool decodable;
    } cases[] = {
        {0xFFFFFFFF, false}, {0xFFFFFFFD, false}, {nop, true},           {syscall_, true},
        {0x0000000F, false},  // SYNC is not taken as the first word of code
        {0x00000001, false}, {jr(ra), true},      {mult(a0, a1), true},   {slt(v0, a0, a1), true},
        {bltz(a0, 1), true}, {bgezal(a0, 1), true}, {0x04020000, false}, {lui(t0, 1), true},
        {0x44000000, false}, {mtc0(t0, 12), true}, {0x48000000, true},    {lw(t0, 0, sp), true},
        {0x9C000000, false}, {swr(t0, 0, sp), true}, {0xC8000000, true},  {0xE8000000, true},
        {0xCC000000, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirty_ram_word_looks_decodable(c.word), c.decodable) << std::hex << c.word;
    }
}

std::vector<uint32_t> s_cop2_breach_pcs;  // what the guest-rule check was told

// The hook is a plain function and cannot capture, so it hands the PCs to the test through the
// list above.
void note_cop2_breach(GuestRuleBreach breach, uint32_t pc)
{
    EXPECT_EQ(breach, GuestRuleBreach::Cop2WithoutCu2);
    s_cop2_breach_pcs.push_back(pc);
}

// The console refuses every GTE instruction while SR.CU2 is clear; the model runs it, and the
// guest-rule check hears of it with the instruction's PC.
TEST(Exec, GteInstructionsWithoutCu2ReachTheGuestRuleCheck)
{
    // The primary opcode goes in bits 26 to 31. The moves add their kind at bit 21, the CPU
    // register at bit 16 and the GTE register at bit 11; a command sets bit 25 instead.
    constexpr uint32_t cop2 = 0x12u << 26;
    const struct {
        const char* what;
        uint32_t word;
    } cases[] = {
        {"mfc2", cop2 | (t0 << 16) | (9u << 11)},
        {"cfc2", cop2 | (2u << 21) | (t0 << 16) | (26u << 11)},
        {"mtc2", cop2 | (4u << 21) | (t0 << 16) | (9u << 11)},
        {"ctc2", cop2 | (6u << 21) | (t0 << 16) | (26u << 11)},
        {"command (RTPS)", cop2 | (1u << 25) | 0x0180001u},
        {"lwc2", (0x32u << 26) | (a0 << 21) | (0u << 16)},
        {"swc2", (0x3Au << 26) | (a0 << 21) | (0u << 16)},
    };
    harness::boot();
    // lwc2 and swc2 address this word through a0, so their address is mapped and aligned and they
    // raise no address error.
    harness::load(kExecData, {kDataWords[0], kDataWords[1]});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each instruction runs with CU2 clear and then set. The result must be 0 both times,
        // since the check reports the breach without stopping the instruction.
        for (const uint32_t sr : {0x401u, 0x401u | PSX_SR_CU2}) {
            CPUState ctx = harness::new_context();
            ctx.cop0[PSX_COP0_SR] = sr;
            ctx.gpr[a0] = kExecData;
            s_cop2_breach_pcs.clear();
            // Installed around this one call and removed straight after, so the list holds nothing
            // but this instruction's reports.
            g_guest_rule_hook = note_cop2_breach;
            uint32_t next = 0;
            EXPECT_EQ(exec_one_fetched(&ctx, kExecCode, c.word, &next), 0);
            g_guest_rule_hook = nullptr;
            // With CU2 clear, exactly one report with the instruction's PC is expected; a second
            // report for the same instruction would fail as well.
            EXPECT_EQ(s_cop2_breach_pcs, (sr & PSX_SR_CU2) ? std::vector<uint32_t>{} : std::vector<uint32_t>{kExecCode});
        }
    }
}

}  // namespace
