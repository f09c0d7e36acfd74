/*
 * Runs the instruction forms one at a time on the fake machine and checks the registers, the log
 * of bus and GTE calls, and the cycles charged. A case resets the machine, takes a fresh context,
 * sets up memory and registers, then runs the form and reads the results. Many cases call
 * charged() once beforehand and drop its result, so that the next reading belongs to the form
 * alone. Loads and stores get their address as an argument, not from a base register.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/loads/fake_machine.h"

namespace {

using Calls = std::vector<std::string>;
constexpr uint32_t bit(int r) { return 1u << r; }
constexpr uint32_t kStorePc = 0x80012340u;

TEST(AccessForms, UnalignedLoadsMergeEveryLane)
{
    // The register starts as 11223344 and the word is AABBCCDD. LWL fills the register from the
    // top: at k = 1 it takes CC and DD as the two high bytes and keeps 3344. LWR fills it from the
    // bottom: at k = 1 the word moves right by one byte and 11 stays on top.
    const struct {
        bool left;
        uint32_t k;
        uint32_t result;
    } cases[] = {
        {true, 0, 0xDD223344u},  {true, 1, 0xCCDD3344u},  {true, 2, 0xBBCCDD44u},  {true, 3, 0xAABBCCDDu},
        {false, 0, 0xAABBCCDDu}, {false, 1, 0x11AABBCCu}, {false, 2, 0x1122AABBu}, {false, 3, 0x112233AAu},
    };
    // RAM takes the inline path; the scratchpad the slow path, with the aligned address.
    for (uint32_t base : {0x80001000u, 0x1F800100u}) {
        for (const auto& c : cases) {
            fake_machine_reset();
            fake_poke_word(base, 0xAABBCCDDu);
            CPUState ctx = fake_context();
            ctx.gpr[5] = 0x11223344u;
            (c.left ? psx_op_lwl : psx_op_lwr)(&ctx, base + c.k, 5, bit(4));
            EXPECT_EQ(ctx.gpr[5], c.result) << (c.left ? "LWL " : "LWR ") << std::hex << base + c.k;
            const Calls bus = base == 0x1F800100u ? Calls{"read_word 1f800100"} : Calls{};
            EXPECT_EQ(fake_calls(), bus);
        }
    }
}

TEST(AccessForms, UnalignedStoresMergeEveryLane)
{
    // Here the register is AABBCCDD and the word 11223344. SWL at k = 1 puts the register's high
    // half AABB into the low half of the word and keeps 1122; SWR at k = 1 moves the register left
    // by one byte and keeps the word's low byte 44.
    const struct {
        bool left;
        uint32_t k;
        const char* write;
    } cases[] = {
        {true, 0, "write_word 80001000 112233aa pc 80012340"},
        {true, 1, "write_word 80001000 1122aabb pc 80012340"},
        {true, 2, "write_word 80001000 11aabbcc pc 80012340"},
        {true, 3, "write_word 80001000 aabbccdd pc 80012340"},
        {false, 0, "write_word 80001000 aabbccdd pc 80012340"},
        {false, 1, "write_word 80001000 bbccdd44 pc 80012340"},
        {false, 2, "write_word 80001000 ccdd3344 pc 80012340"},
        {false, 3, "write_word 80001000 dd223344 pc 80012340"},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        fake_poke_word(0x80001000u, 0x11223344u);
        CPUState ctx = fake_context();
        ctx.gpr[6] = 0xAABBCCDDu;
        (c.left ? psx_op_swl : psx_op_swr)(&ctx, 0x80001000u + c.k, 6, bit(4) | bit(6), kStorePc);
        // Even a store of the whole word reads it first.
        EXPECT_EQ(fake_calls(), (Calls{"read_word 80001000", c.write})) << (c.left ? "SWL " : "SWR ") << c.k;
        // The read that fetches the old word costs nothing: the store is charged its one step,
        // counted from the mark that the reset left.
        EXPECT_EQ(charged(), 1u);
    }
}

TEST(AccessForms, UnalignedPairLoadsOneWordWithTwoTimedLoads)
{
    for (uint32_t base : {0x80001000u, 0x1F800100u}) {
        fake_machine_reset();
        fake_poke_word(base, 0x33221100u);
        fake_poke_word(base + 4, 0x77665544u);
        CPUState ctx = fake_context();
        charged();
        // The value at base + 1 lies across two aligned words: LWR brings 11, 22 and 33 into the
        // low three bytes, then LWL at base + 1 + 3 puts 44 on top. The second must merge into the
        // result of the first even though that load is still pending.
        psx_op_lwr(&ctx, base + 1, 5, bit(4));
        psx_op_lwl(&ctx, base + 4, 5, bit(4));
        EXPECT_EQ(ctx.gpr[5], 0x44332211u) << std::hex << base;
        if (base == 0x80001000u) {
            // The second finds its own register pending: 5, not 7, and it retires nothing.
            EXPECT_EQ(charged(), 8u + 6u);
            EXPECT_EQ(ctx.last_load, 0);
            EXPECT_EQ(ctx.pending_load, 5);
        } else {
            EXPECT_EQ(fake_calls(), (Calls{"read_word 1f800100", "read_word 1f800104"}));
        }
    }
}

TEST(AccessForms, MultiplyAndDivideResults)
{
    using Op = void (*)(CPUState*, uint32_t, uint32_t, uint32_t);
    // Division rounds toward zero and the remainder takes the dividend's sign: -7 / 2 gives -3 in
    // LO and -1 in HI. With a zero divisor HI gets the dividend and LO all ones, or 1 if a signed
    // dividend is negative. The most negative number over -1 has no 32-bit quotient, so LO is
    // 0x80000000 and HI 0; plain C++ division would be undefined there. 0x80000000 squared as
    // signed is 2^62, so HI is 0x40000000.
    const struct {
        const char* name;
        Op op;
        uint32_t n, d, lo, hi;
    } cases[] = {
        {"DIV", psx_op_div, 0x80000000u, 0xFFFFFFFFu, 0x80000000u, 0},
        {"DIV", psx_op_div, 0xFFFFFFFBu, 0, 1, 0xFFFFFFFBu},
        {"DIV", psx_op_div, 5, 0, 0xFFFFFFFFu, 5},
        {"DIV", psx_op_div, 0, 0, 0xFFFFFFFFu, 0},
        {"DIV", psx_op_div, 0xFFFFFFF9u, 2, 0xFFFFFFFDu, 0xFFFFFFFFu},  // -7 / 2
        {"DIV", psx_op_div, 7, 0xFFFFFFFEu, 0xFFFFFFFDu, 1},            // 7 / -2
        {"DIVU", psx_op_divu, 5, 0, 0xFFFFFFFFu, 5},
        {"DIVU", psx_op_divu, 0x80000000u, 0, 0xFFFFFFFFu, 0x80000000u},
        {"DIVU", psx_op_divu, 0x80000000u, 0xFFFFFFFFu, 0, 0x80000000u},
        {"DIVU", psx_op_divu, 0xFFFFFFFFu, 16, 0x0FFFFFFFu, 15},
        {"MULT", psx_op_mult, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
        {"MULT", psx_op_mult, 0x80000000u, 0x80000000u, 0, 0x40000000u},
        {"MULT", psx_op_mult, 0x7FFFFFFFu, 2, 0xFFFFFFFEu, 0},
        {"MULTU", psx_op_multu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0xFFFFFFFEu},
        {"MULTU", psx_op_multu, 0x80000000u, 2, 0, 1},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        CPUState ctx = fake_context();
        ctx.gpr[4] = c.n;
        ctx.gpr[5] = c.d;
        c.op(&ctx, 4, 5, bit(4) | bit(5));
        EXPECT_EQ(ctx.lo, c.lo) << c.name << " " << std::hex << c.n << ", " << c.d;
        EXPECT_EQ(ctx.hi, c.hi) << c.name << " " << std::hex << c.n << ", " << c.d;
        EXPECT_EQ(ctx.gpr[4], c.n);
        EXPECT_EQ(ctx.gpr[5], c.d);
    }
}

TEST(AccessForms, ReadersOfHiAndLoWaitForTheResult)
{
    using Op = void (*)(CPUState*, uint32_t, uint32_t, uint32_t);
    // A divide keeps readers waiting for 36 cycles, so after 30 the MFLO pays its own step and 6
    // more, and after 50 just its step. A multiply's latency follows the operand in r4: 0xFFF00000
    // is a small negative number to MULT, 9 cycles, but a large one to MULTU, 13.
    const struct {
        const char* name;
        Op op;
        uint32_t operand;
        uint32_t elapsed;  // cycles charged between the two
        uint64_t cycles;   // charged by the MFLO: its step, then what is left of the latency
    } cases[] = {
        {"DIV", psx_op_div, 5, 0, 1 + 36},
        {"DIV", psx_op_div, 5, 30, 1 + 6},
        {"DIV", psx_op_div, 5, 35, 1},        // one cycle left is free
        {"DIVU", psx_op_divu, 5, 50, 1},
        {"MULT", psx_op_mult, 0x7FF, 0, 1 + 6},
        {"MULT", psx_op_mult, 0xFFF00000u, 0, 1 + 9},
        {"MULTU", psx_op_multu, 0xFFF00000u, 0, 1 + 13},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        CPUState ctx = fake_context();
        ctx.gpr[4] = c.operand;
        ctx.gpr[5] = 3;
        c.op(&ctx, 4, 5, bit(4) | bit(5));
        if (c.elapsed) {
            psx_advance_cycles(c.elapsed);
        }
        charged();
        psx_op_mflo(&ctx, 2, bit(2));
        EXPECT_EQ(charged(), c.cycles) << c.name << " after " << c.elapsed;
        EXPECT_EQ(ctx.gpr[2], ctx.lo);
    }

    // MTHI and MTLO only copy: the result of the divide still keeps readers waiting, for what is
    // left after their cycles.
    fake_machine_reset();
    CPUState ctx = fake_context();
    ctx.gpr[3] = 0x1234;
    psx_op_div(&ctx, 4, 5, bit(4) | bit(5));
    psx_op_mthi(&ctx, 3, bit(3));
    psx_op_mtlo(&ctx, 3, bit(3));
    charged();
    psx_op_mfhi(&ctx, 2, bit(2));
    // MTHI and MTLO took a cycle each of the divide's 36, which leaves 34 on top of the reader's
    // own step.
    EXPECT_EQ(charged(), 1u + 34u);
    EXPECT_EQ(ctx.gpr[2], 0x1234u);
    EXPECT_EQ(ctx.lo, 0x1234u);
}

TEST(AccessForms, LoadFormsExtendAndNeverWriteR0)
{
    using Form = void (*)(CPUState*, uint32_t, uint32_t, uint32_t);
    // The word 0x80007F80 is stored low byte first as 80 7F 00 80, so its lanes cover both signs:
    // LB at offset 0 extends 0x80 to FFFFFF80, at offset 1 0x7F stays positive, and LH at offset 2
    // sees 0x8000.
    const struct {
        const char* name;
        Form form;
        uint32_t addr;
        uint32_t rt;
        uint32_t value;
    } cases[] = {
        {"LB", psx_op_lb, 0x80001000u, 2, 0xFFFFFF80u},  {"LBU", psx_op_lbu, 0x80001000u, 2, 0x80u},
        {"LB", psx_op_lb, 0x80001001u, 2, 0x7Fu},        {"LH", psx_op_lh, 0x80001002u, 2, 0xFFFF8000u},
        {"LHU", psx_op_lhu, 0x80001002u, 2, 0x8000u},    {"LH", psx_op_lh, 0x80001000u, 2, 0x7F80u},
        {"LW", psx_op_lw, 0x80001000u, 2, 0x80007F80u},  {"LW", psx_op_lw, 0x80001000u, 0, 0},
        {"LB", psx_op_lb, 0x1F800000u, 2, 0xFFFFFF80u},  {"LH", psx_op_lh, 0x1F800002u, 2, 0xFFFF8000u},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        fake_poke_word(0x80001000u, 0x80007F80u);
        fake_poke_word(0x1F800000u, 0x80007F80u);
        CPUState ctx = fake_context();
        // A pattern that no case expects, so a form that fails to write its target is noticed.
        ctx.gpr[2] = 0xEEEEEEEEu;
        charged();
        c.form(&ctx, c.addr, c.rt, bit(4));
        EXPECT_EQ(ctx.gpr[c.rt], c.value) << c.name << " " << std::hex << c.addr;
        // A load into r0 is still a timed load.
        if (c.rt == 0) {
            EXPECT_EQ(charged(), 8u);
            EXPECT_EQ(ctx.pending_load, 0);
        }
    }
}

TEST(AccessForms, StoresGoThroughTheHooksWithTheirPc)
{
    using Form = void (*)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
    // The log shows the address as the form passed it, and the fake bus aligns it only when it
    // writes, so the half at 80001001 lands at 80001000. The store to 1F801810 is logged but kept
    // nowhere.
    const struct {
        Form form;
        uint32_t addr;
        const char* write;
    } cases[] = {
        {psx_op_sb, 0x80001003u, "write_byte 80001003 000000dd pc 80012340"},
        {psx_op_sh, 0x80001002u, "write_half 80001002 0000ccdd pc 80012340"},
        {psx_op_sh, 0x80001001u, "write_half 80001001 0000ccdd pc 80012340"},  // game code: no test
        {psx_op_sw, 0x80001000u, "write_word 80001000 aabbccdd pc 80012340"},
        {psx_op_sw, 0x1F801810u, "write_word 1f801810 aabbccdd pc 80012340"},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        CPUState ctx = fake_context();
        ctx.gpr[6] = 0xAABBCCDDu;
        charged();
        c.form(&ctx, c.addr, 6, bit(4) | bit(6), kStorePc);
        EXPECT_EQ(fake_calls(), Calls{c.write});
        EXPECT_EQ(charged(), 1u);
    }
}

// These forms return whether the access went ahead. On a misaligned address they report it with
// the instruction's PC and return false.
TEST(AccessForms, BiosFormsTrapMisalignedAccesses)
{
    using Form = bool (*)(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
    constexpr uint32_t kBiosPc = 0xBFC00010u;
    // A load that traps charges nothing, while a trapped store has still paid its one step. A RAM
    // load that goes ahead costs 8 and leaves no line in the log, as it is read inline.
    const struct {
        const char* name;
        Form form;
        uint32_t addr;
        uint64_t cycles;
        const char* call;   // the trap or the store; nullptr for a load that went ahead
    } cases[] = {
        {"LW", psx_op_lw_checked, 0x80001002u, 0, "unaligned_access 80001002 bfc00010"},
        {"LH", psx_op_lh_checked, 0x80001001u, 0, "unaligned_access 80001001 bfc00010"},
        {"LHU", psx_op_lhu_checked, 0x80001003u, 0, "unaligned_access 80001003 bfc00010"},
        {"LW", psx_op_lw_checked, 0x80001004u, 8, nullptr},
        {"LHU", psx_op_lhu_checked, 0x80001006u, 8, nullptr},
        {"SW", psx_op_sw_checked, 0x80001001u, 1, "unaligned_access 80001001 bfc00010"},
        {"SH", psx_op_sh_checked, 0x80001003u, 1, "unaligned_access 80001003 bfc00010"},
        {"SW", psx_op_sw_checked, 0x80001004u, 1, "write_word 80001004 aabbccdd pc bfc00010"},
        {"SH", psx_op_sh_checked, 0x80001006u, 1, "write_half 80001006 0000ccdd pc bfc00010"},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        fake_poke_word(0x80001004u, 0x12345678u);
        CPUState ctx = fake_context();
        ctx.gpr[6] = 0xAABBCCDDu;
        charged();
        const bool went_ahead = c.form(&ctx, c.addr, 6, bit(4) | bit(6), kBiosPc);
        const bool trapped = c.call != nullptr && std::string(c.call).rfind("unaligned", 0) == 0;
        EXPECT_EQ(went_ahead, !trapped) << c.name << " " << std::hex << c.addr;
        EXPECT_EQ(charged(), c.cycles) << c.name << " " << std::hex << c.addr;
        EXPECT_EQ(fake_calls(), c.call ? Calls{c.call} : Calls{}) << c.name;
        if (trapped) {
            EXPECT_EQ(ctx.gpr[6], 0xAABBCCDDu);
            // The reset left this at 0, so a trapped store must not have published its PC.
            EXPECT_EQ(g_debug_last_store_pc, 0u);
        }
    }
}

TEST(AccessForms, Mfc0TargetMergesIntoTheOpenWindow)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    ctx.cop0[PSX_COP0_SR] = 0x40000401u;
    // Opens a window by hand: r2's load still covers 3 cycles, which the next steps use up without
    // being charged.
    ctx.absorb_idx = 2;
    ctx.lat[2] = 3;
    charged();
    psx_op_mfc0(&ctx, 5, PSX_COP0_SR);
    EXPECT_EQ(ctx.gpr[5], 0x40000401u);
    EXPECT_EQ(ctx.pending_load, 5);
    EXPECT_EQ(ctx.pending_latency, 0u);
    psx_cyc_step(&ctx, bit(0));
    // The new register is OR-ed into the index rather than replacing it: 2 | 5 is 7, and lat[7]
    // holds nothing, so what remains of r2's window is no longer reached.
    EXPECT_EQ(ctx.absorb_idx, 2 | 5);
    EXPECT_EQ(charged(), 0u);   // both ran free under r2's window
    psx_cyc_step(&ctx, bit(0));
    EXPECT_EQ(charged(), 1u);   // the merged index names an empty slot

    psx_op_mfc0(&ctx, 0, PSX_COP0_SR);
    EXPECT_EQ(ctx.gpr[0], 0u);
    ctx.gpr[8] = 0x1234u;
    psx_op_mtc0(&ctx, 8, PSX_COP0_SR);
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x1234u);
}

TEST(AccessForms, GteFormsWaitThenTransfer)
{
    // The GTE is set busy for 5 cycles and the form's own step uses up one, which leaves 4 to
    // wait: 1 + 4. MFC2 and CFC2 then leave their target pending with a window of 4. A pending
    // value of 32 names no CPU register, so LWC2 has a window but no target.
    const struct {
        const char* name;
        std::function<void(CPUState*)> run;
        uint64_t cycles;     // with the GTE busy for 5 more cycles, the step's own one among them
        Calls calls;
        uint32_t pending;    // pending_load afterwards
        uint32_t window;
    } cases[] = {
        {"MTC2", [](CPUState* c) { psx_op_mtc2(c, 4, 9); }, 1 + 4, {"gte_write_data 9 00001234"}, 32, 0},
        {"CTC2", [](CPUState* c) { psx_op_ctc2(c, 4, 13); }, 1 + 4, {"gte_write_ctrl 13 00001234"}, 32, 0},
        {"MFC2", [](CPUState* c) { psx_op_mfc2(c, 6, 9); }, 1 + 4, {"gte_read_data 9"}, 6, 4},
        {"CFC2", [](CPUState* c) { psx_op_cfc2(c, 7, 31); }, 1 + 4, {"gte_read_ctrl 31"}, 7, 4},
        {"LWC2", [](CPUState* c) { psx_op_lwc2(c, 0x80001000u, 0); }, 1 + 4 + 4 + 2,
         {"gte_write_data 0 cafebabe"}, 32, 4},
        // The precise-vertex glue follows the store only while the shadow works.
        {"SWC2",
         [](CPUState* c) {
             // fake_machine_reset does not clear this switch, so the case turns it off again
             // before the next row runs.
             g_pgxp_active = 1;
             psx_op_swc2(c, 0x80001000u, 14, kStorePc);
             g_pgxp_active = 0;
         },
         1 + 4,
         {"gte_read_data 14", "write_word 80001000 00200010 pc 80012340",
          "gte_precision_store_word 80001000 14"}, 32, 0},
        {"SWC2 without the shadow", [](CPUState* c) { psx_op_swc2(c, 0x80001000u, 14, kStorePc); }, 1 + 4,
         {"gte_read_data 14", "write_word 80001000 00200010 pc 80012340"}, 32, 0},
        // The command waits inside the GTE, which then stays busy for its own latency.
        {"COP2", [](CPUState* c) { psx_op_cop2(c, 0x4A280030u); }, 1 + 4, {"gte_execute 00280030"}, 32, 0},
    };
    for (const auto& c : cases) {
        fake_machine_reset();
        fake_poke_word(0x80001000u, 0xCAFEBABEu);
        CPUState ctx = fake_context();
        ctx.gpr[4] = 0x1234u;
        ctx.gte_data[9] = 0x5678u;
        ctx.gte_data[14] = 0x00200010u;
        ctx.gte_ctrl[31] = 0x80000000u;
        psx_gte_set(&ctx, 5);
        charged();
        c.run(&ctx);
        EXPECT_EQ(charged(), c.cycles) << c.name;
        // Order counts too: SWC2 reads the GTE before it writes the bus. LWC2 reads RAM inline, so
        // only the GTE write shows, and COP2 passes 0x4A280030 on as 00280030, without the opcode
        // bits.
        EXPECT_EQ(fake_calls(), c.calls) << c.name;
        EXPECT_EQ(ctx.pending_load, c.pending) << c.name;
        EXPECT_EQ(ctx.pending_latency, c.window) << c.name;
    }
}

// The table above checks calls and timing; here the values must reach the CPU registers, and a
// move into r0 must leave it 0.
TEST(AccessForms, GteReadsLandInTheirRegister)
{
    fake_machine_reset();
    CPUState ctx = fake_context();
    ctx.gte_data[9] = 0x5678u;
    ctx.gte_ctrl[31] = 0x80000000u;
    psx_op_mfc2(&ctx, 6, 9);
    psx_op_cfc2(&ctx, 7, 31);
    psx_op_mfc2(&ctx, 0, 9);
    EXPECT_EQ(ctx.gpr[6], 0x5678u);
    EXPECT_EQ(ctx.gpr[7], 0x80000000u);
    EXPECT_EQ(ctx.gpr[0], 0u);
}

}  // namespace
