/*
 * Exercises the guest's exceptional paths on a small test machine: system calls, jumps to
 * addresses without compiled code, the bail ledger, trap arithmetic and fatal traps. A test resets
 * the machine, registers native functions at guest addresses with guest_entry, plants memory words
 * with guest_poke and then dispatches or calls the trap routine directly. Results are read from
 * registers, the guest trace and the runtime's global counters, and guest functions report back
 * through statics. Conditions that end the process run in a child, whose exit code and
 * psx_crash.txt the parent checks afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "runtime/core/exceptions.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/psx_trap_forms.h"
#include "tests/runtime/core/traps/guest_machine.h"
#include "tests/support/temp_files.h"

namespace {

constexpr uint32_t kBiosFn = 0xBFC01000;
// Two instructions into the function, so an EPC equal to this shows that the trap's own address
// was recorded and not the function's start.
constexpr uint32_t kSyscallAt = 0xBFC01008;

// The BIOS form of SYSCALL: hand over, and either leave (the runtime transferred control) or go
// on with the next instruction in the same native call.
int s_syscall_result = -1;
// Starts nonzero because the served path is expected to leave pc at 0, and an untouched variable
// must not pass for that.
uint32_t s_pc_after_syscall = 1;

void bios_syscall_fn(CPUState* c)
{
    psx_cyc_step(c, 0);
    // psx_syscall is given no address, so the trap site has to be in pc beforehand. It ends up in
    // EPC, or in the crash line when the guest has no handler.
    c->pc = kSyscallAt;
    s_syscall_result = psx_syscall(c, c->gpr[kRegV0]);
    s_pc_after_syscall = c->pc;
    // Nonzero means pc already names the exception vector. Falling through to the pc = 0 below
    // would lose that target.
    if (s_syscall_result != 0) {
        return;
    }
    guest_note("next");
    c->pc = 0;
}

TEST(SystemCalls, CriticalSectionsAreServedOnTheSpot)
{
    // Number 1 clears bit 0 of SR and returns in v0 whether it was set: 0x401 gives 0x400 and 1,
    // while 0x400 stays as it is and gives 0. Number 2 sets bits 0 and 10 and returns 0, so even
    // 0x000 becomes 0x401. Other bits survive, as 0x40C to 0x40D shows.
    const struct {
        uint32_t sr;
        uint32_t number;
        uint32_t sr_after;
        uint32_t v0;
    } cases[] = {
        {0x401, 1, 0x400, 1},
        {0x400, 1, 0x400, 0},
        {0x400, 2, 0x401, 0},
        {0x000, 2, 0x401, 0},
        {0x40C, 2, 0x40D, 0},
    };
    for (const auto& c : cases) {
        CPUState* ctx = guest_reset(kBiosFn, c.sr);
        guest_entry(kBiosFn, bios_syscall_fn);
        ctx->gpr[kRegA0] = c.number;
        // A junk value shows that the result is really written. It is the same for both numbers,
        // so the service must be chosen by a0.
        ctx->gpr[kRegV0] = 0x99;
        psx_dispatch(ctx, kBiosFn);
        EXPECT_EQ(s_syscall_result, 0) << c.number;
        EXPECT_EQ(s_pc_after_syscall, 0u) << "cleared before the next exit writes it";
        EXPECT_EQ(guest_trace(), "BFC01000 next ") << c.number;
        EXPECT_EQ(ctx->cop0[PSX_COP0_SR], c.sr_after) << std::hex << c.sr << " " << c.number;
        EXPECT_EQ(ctx->gpr[kRegV0], c.v0) << std::hex << c.sr << " " << c.number;
        EXPECT_EQ(g_pc0_reason, PSX_PC0_CRITICAL_SECTION);
    }
}

TEST(SystemCalls, OtherNumbersRaiseTheGuestsSystemCallException)
{
    // Bit 22 of SR picks the vector: it is clear in 0x403, which leads to RAM, and set in
    // 0x00400403, which leads to ROM.
    const struct {
        uint32_t sr;
        uint32_t vector;
    } cases[] = {{0x403, PSX_EXC_VECTOR_RAM}, {0x00400403, PSX_EXC_VECTOR_ROM}};
    for (const auto& c : cases) {
        CPUState* ctx = guest_reset(kBiosFn, c.sr);
        guest_poke(PSX_EXC_VECTOR_RAM, 0x3C1A8000);   // a handler is installed
        guest_entry(kBiosFn, bios_syscall_fn);
        // Static so that the lambda can use them without a capture. The exception registers are
        // copied while the handler runs, at the moment the guest would see them.
        static uint32_t s_sr, s_cause, s_epc;
        guest_entry(c.vector, [](CPUState* h) {
            guest_note("vector");
            s_sr = h->cop0[PSX_COP0_SR];
            s_cause = h->cop0[PSX_COP0_CAUSE];
            s_epc = h->cop0[PSX_COP0_EPC];
            h->pc = 0;
        });
        ctx->gpr[kRegA0] = 5;
        ctx->cop0[PSX_COP0_CAUSE] = 0x400 | 0x7C;   // IP2 stays, the old code goes
        psx_dispatch(ctx, kBiosFn);
        EXPECT_EQ(s_syscall_result, 1);
        char want[40];
        std::snprintf(want, sizeof want, "BFC01000 %08X vector ", c.vector);
        EXPECT_EQ(guest_trace(), want) << "the function left at once";
        // Taking the exception shifts the low six mode bits left by two, which also disables
        // interrupts: 0x403 has 0x03 there, this becomes 0x0C, and SR reads 0x40C.
        EXPECT_EQ(s_sr, (c.sr & ~0x3Fu) | 0x0C);
        // The system call exception has code 8, stored from bit 2 upwards: 8 << 2 is 0x20.
        EXPECT_EQ(s_cause, 0x400u | 0x20u);
        EXPECT_EQ(s_epc, kSyscallAt);
    }
}

TEST(SystemCalls, DispatchToTheSentinelResumesAnAsynchronousReturn)
{
    CPUState* ctx = guest_reset(0, 0x401);
    // The sentinel stands for no guest code. Dispatching to it moves the address parked here into
    // pc, and the counters note the arrival and the address used.
    g_async_rfe_resume_pc = 0x80012000;
    psx_unknown_dispatch(ctx, PSX_EXCEPTION_SENTINEL, PSX_EXCEPTION_SENTINEL & 0x1FFFFFFF);
    EXPECT_EQ(ctx->pc, 0x80012000u);
    EXPECT_EQ(g_sentinel_reach_traps, 1u);
    EXPECT_EQ(g_sentinel_reach_async, 0x80012000u);
    EXPECT_EQ(g_async_rfe_fire_count, 1u);
}

TEST(UnknownDispatch, StubFormsContinueWhereTheStubWouldJump)
{
    // By default an unrecognised target ends the process, and the rows that expect pc 0 could not
    // be checked. The variable is unset again at the end because the fatal dispatch tests rely on
    // the default.
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    constexpr uint32_t kAt = 0x80011000;
    constexpr uint32_t kTable = 0x80020100;
    // J keeps the stub's top four address bits and shifts its index by two: 0x48D0 becomes
    // 0x12340, so the target is 0x80012340. addiu sign-extends 0xFFF0, giving 0x80010000 - 0x10 =
    // 0x8000FFF0, whereas ori zero-extends it to 0x8001FFF0. A stub that builds or loads one
    // register and jumps through another is not accepted. A next of 0 means that no form matched.
    const struct {
        const char* name;
        uint32_t words[7];
        uint32_t next;
        uint32_t reg;           // a register the stub sets (0 = none)
        uint32_t reg_value;
    } cases[] = {
        {"J", {0x080048D0}, 0x80012340, 0, 0},
        {"JR v1", {0x00600008}, 0x80015550, 0, 0},
        {"call vector", {0x240A00B0, 0x01400008, 0x2409003D}, 0xB0, kRegT1, 0x3D},
        {"call vector, delay slot elsewhere", {0x240A00C0, 0x01400008, 0x00000000}, 0xC0, kRegT1, 0x7777},
        {"delay slot into $zero", {0x240A00A0, 0x01400008, 0x2400003D}, 0xA0, 0, 0},
        {"lui/addiu/jr", {0x3C028001, 0x2442FFF0, 0x00400008}, 0x8000FFF0, 0, 0},
        {"lui/ori/jr", {0x3C028001, 0x3442FFF0, 0x00400008}, 0x8001FFF0, 0, 0},
        {"jr of another register", {0x3C028001, 0x2442FFF0, 0x00600008}, 0, 0, 0},
        // lui v0; addiu v0, 0x100; sll v1, a0, 2; addu v0, v0, v1; lw v0, 8(v0); jr v0
        {"jump table", {0x3C028002, 0x24420100, 0x00041880, 0x00431021, 0x8C420008, 0x00400008}, 0x80033330, 0, 0},
        {"jump table, nop first", {0x3C028002, 0x24420100, 0x00041880, 0x00431021, 0x8C420008, 0, 0x00400008},
         0x80033330, 0, 0},
        {"jump table, lw into another register", {0x3C028002, 0x24420100, 0x00041880, 0x00431021, 0x8C430008, 0x00400008},
         0, 0, 0},
        {"nothing recognised", {0x00851021}, 0, 0, 0},
    };
    for (const auto& c : cases) {
        CPUState* ctx = guest_reset(0, 0x401);
        // Rows with fewer than seven words are zero-filled, and a zero word is a NOP, so a short
        // stub is followed by NOPs.
        for (uint32_t i = 0; i < 7; ++i) {
            guest_poke(kAt + 4 * i, c.words[i]);
        }
        // v1 is the target of the JR v1 row and a decoy in the row that builds v0 but jumps
        // through v1. The 0x7777 in t1 shows that a delay slot without an assignment leaves it
        // alone.
        ctx->gpr[kRegV1] = 0x80015550;
        ctx->gpr[kRegA0] = 3;
        ctx->gpr[kRegT1] = 0x7777;
        // Index 3 from a0 and the load's displacement of 8 lead to 0x80020100 + 12 + 8 =
        // 0x80020114.
        guest_poke(kTable + 4 * 3 + 8, 0x80033330);
        g_pc0_reason = PSX_PC0_NONE;
        psx_unknown_dispatch(ctx, kAt, kAt & 0x1FFFFFFF);
        EXPECT_EQ(ctx->pc, c.next) << c.name;
        if (c.reg) {
            EXPECT_EQ(ctx->gpr[c.reg], c.reg_value) << c.name;
        }
        // Register 0 must stay zero even when the delay slot names it as its destination.
        EXPECT_EQ(ctx->gpr[0], 0u) << c.name;
        EXPECT_EQ(g_pc0_reason, c.next == 0 ? PSX_PC0_NO_CODE : PSX_PC0_NONE) << c.name;
    }
    unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
}

TEST(UnknownDispatch, NullTargetAndTheIgnoredAddressLeaveNoPc)
{
    CPUState* ctx = guest_reset(0, 0x401);
    // A stale pc makes the clearing visible; the same is done before the second call.
    ctx->pc = 0x1234;
    psx_unknown_dispatch(ctx, 0, 0);
    EXPECT_EQ(ctx->pc, 0u);
    EXPECT_EQ(g_pc0_reason, PSX_PC0_NO_CODE);
    g_pc0_reason = PSX_PC0_NONE;
    ctx->pc = 0x1234;
    psx_unknown_dispatch(ctx, 0x80000E10, 0xE10);   // fail-fast is on, yet no report
    EXPECT_EQ(ctx->pc, 0u);
    EXPECT_EQ(g_pc0_reason, PSX_PC0_NONE);
}

TEST(BailLedger, EventsAreCountedPerSiteAndWildPc)
{
    guest_reset(0, 0);
    // Entries are keyed by the first and third arguments. The first and last calls share
    // 0x80010008 and 0x1234, so they form one entry with count 2 although their stack pointers
    // differ. The middle call makes the other entry, hence two unique ones.
    psx_bail_record(0x80010008, 0x801FFF00, 0x1234, 0x801FFE00);
    psx_bail_record(0x80020008, 0x801FFF00, 0x5678, 0x801FFE00);
    psx_bail_record(0x80010008, 0x801FFF10, 0x1234, 0x801FFE10);
    uint32_t ra = 0, wild = 0, site_sp = 0, guest_sp = 0, unique = 0;
    uint64_t count = 0;
    psx_bail_ledger_top(&ra, &wild, &site_sp, &guest_sp, &count, &unique);
    EXPECT_EQ(ra, 0x80010008u);
    EXPECT_EQ(wild, 0x1234u);
    EXPECT_EQ(site_sp, 0x801FFF00u) << "the record keeps its first values";
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(unique, 2u);
    EXPECT_EQ(g_bail_first_site_ra, 0x80010008u);
    EXPECT_EQ(g_bail_first_guest_sp, 0x801FFE00u);
    // A caller may leave out results it does not need, so null pointers have to be accepted.
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

TEST(TrapForms, BreakCodeAddOverflowAndRfe)
{
    // The code is the 20-bit field above the six function bits: 0x0007000D >> 6 is 0x1C00.
    EXPECT_EQ(psx_break_code(0x0007000D), 0x1C00u);
    // Overflow is judged on signed values. 0x7FFFFFF8 + 8 reaches 0x80000000 and does not fit,
    // while 0xFFFFFFFF + 1 is -1 + 1 and fits in spite of the carry.
    const struct {
        uint32_t a, b;
        bool fits;
        uint32_t sum;
    } adds[] = {
        {0x7FFFFFF8, 8, false, 0},
        {0x7FFFFFF7, 8, true, 0x7FFFFFFF},
        {0xFFFFFFFF, 1, true, 0},
        {0x80000000, 0xFFFFFFFF, false, 0},
        {0x80000000, 0x7FFFFFFF, true, 0xFFFFFFFF},
    };
    for (const auto& c : adds) {
        uint32_t sum = 0xDEAD;
        EXPECT_EQ(psx_add_no_overflow(c.a, c.b, &sum), c.fits) << std::hex << c.a << "+" << c.b;
        EXPECT_EQ(sum, c.fits ? c.sum : 0xDEADu) << "the destination stays unwritten on overflow";
    }
    const struct {
        uint32_t before, after;
    } rfes[] = {{0x43C, 0x40F}, {0x404, 0x401}, {0x40000010, 0x40000004}, {0x3F, 0x0F}};
    CPUState* ctx = guest_reset(0, 0);
    for (const auto& c : rfes) {
        ctx->cop0[PSX_COP0_SR] = c.before;
        psx_rfe(ctx);
        EXPECT_EQ(ctx->cop0[PSX_COP0_SR], c.after) << std::hex << c.before;
    }
    // An address is misaligned when it is not a multiple of the access size, so 0x80010002 is
    // wrong for a word but right for a halfword.
    EXPECT_TRUE(psx_misaligned(0x80010002, 4));
    EXPECT_FALSE(psx_misaligned(0x80010002, 2));
    EXPECT_TRUE(psx_misaligned(0x80010001, 2));
}

// Fatal conditions, each in a child process that works in a temporary directory.
constexpr uint32_t kBreakAt = 0xBFC01234;
constexpr uint32_t kAddiAt = 0xBFC02000;

void run_break()
{
    guest_reset(kBreakAt, 0x401);
    guest_entry(kBreakAt, [](CPUState* c) {
        psx_cyc_step(c, 0);
        psx_break(c, psx_break_code(0x0007000D), kBreakAt);
    });
    psx_dispatch(guest_ctx(), kBreakAt);
}

void run_addi_overflow()
{
    CPUState* ctx = guest_reset(kAddiAt, 0x401);
    ctx->gpr[8] = 0x7FFFFFF8;
    guest_entry(kAddiAt, [](CPUState* c) {
        psx_cyc_step(c, 1u << 8);
        uint32_t sum;
        if (!psx_add_no_overflow(c->gpr[8], 8, &sum)) {   // addi t1, t0, 8
            // psx_arith_overflow is given no address, so pc must name the instruction first; the
            // crash line prints it.
            c->pc = kAddiAt;
            psx_arith_overflow(c);
            return;
        }
        c->gpr[9] = sum;
    });
    psx_dispatch(ctx, kAddiAt);
}

// Unlike the exception test, this one pokes nothing at the RAM vector, so number 5 has no handler
// to go to and the runtime stops.
void run_syscall_without_handler()
{
    CPUState* ctx = guest_reset(kBiosFn, 0x401);
    guest_entry(kBiosFn, bios_syscall_fn);
    ctx->gpr[kRegA0] = 5;
    psx_dispatch(ctx, kBiosFn);
}

// The registers printed in the report get distinct values, so a swapped column would show. Entry
// 10 of the callback table lies at 0x800DFEE0 + 40 = 0x800DFF08, and the mask word follows at
// 0x800DFF0C.
void run_misaligned_load()
{
    CPUState* ctx = guest_reset(0, 0x401);
    ctx->gpr[31] = 0x80010044;
    ctx->gpr[kRegV0] = 2;
    ctx->gpr[kRegA0] = 4;
    ctx->gpr[25] = 0x19;
    ctx->gpr[16] = 0x16;
    ctx->gpr[17] = 0x17;
    ctx->gpr[18] = 0x18;
    guest_poke(0x800DFEE0 + 4 * 10, 0xAAAA);
    guest_poke(0x800DFF0C, 0x0F0F);
    psx_unaligned_access(ctx, 0x80010003, 0xBFC03000);
}

void run_resume_at_sentinel()
{
    guest_reset(0, 0x401);
    psx_scheduler_resume_at(PSX_EXCEPTION_SENTINEL);
}

// A thread saved with the sentinel as its resume address could not be continued later, so the save
// itself has to be fatal.
void run_save_with_sentinel()
{
    CPUState* ctx = guest_reset(0, 0x401);
    psx_save_context_to_tcb(ctx, 0x2000, PSX_EXCEPTION_SENTINEL);
}

// Goes through psx_dispatch, so the table lookup misses first and the stub recogniser then finds
// nothing to follow.
void run_unknown_dispatch()
{
    CPUState* ctx = guest_reset(0, 0x401);
    ctx->gpr[31] = 0x80010044;
    ctx->gpr[kRegA0] = 0xA0;
    ctx->gpr[kRegA1] = 0xA1;
    psx_dispatch(ctx, 0x80012340);   // no row, no recognisable stub
}

void run_misaligned_dispatch()
{
    CPUState* ctx = guest_reset(0, 0x401);
    // Plants the bad target in RAM so that the report's scan has a word to find.
    guest_poke(0x80000400, 0x80012342);
    psx_unknown_dispatch(ctx, 0x80012342, 0x00012342);
}

TEST(FatalTraps, WriteTheCrashLineAndExitWithCode1)
{
    const struct {
        const char* name;
        void (*run)();
        const char* crash;     // psx_crash.txt, whole or (ending in '*') its beginning
    } cases[] = {
        {"BREAK", run_break, "BREAK @ PC=0xBFC01234, code=0x01C00\n"},
        {"ADDI overflow", run_addi_overflow, "OVERFLOW @ PC=0xBFC02000\n"},
        {"SYSCALL without handler", run_syscall_without_handler, "SYSCALL 5 with no handler @ PC=0xBFC01008\n"},
        {"address error", run_misaligned_load,
         "ADEL: addr=0x80010003 PC=0xBFC03000 ra=0x80010044 v0=0x00000002 a0=0x00000004 t9=0x00000019 (hit #1)\n"
         "  Callback table at 0x800DFEE0: [0]=0x00000000 [1]=0x00000000 [2]=0x00000000 [3]=0x00000000 "
         "[4]=0x00000000 [5]=0x00000000 [6]=0x00000000 [7]=0x00000000 [8]=0x00000000 [9]=0x00000000 "
         "[10]=0x0000AAAA\n  Mask=0x00000F0F s0=0x00000016 s1=0x00000017 s2=0x00000018\n"},
        {"resume at the sentinel", run_resume_at_sentinel,
         "savestate restore: non-dispatchable resume PC 0x80000048\n"},
        {"sentinel saved into a TCB", run_save_with_sentinel,
         "fatal: exception sentinel 0x80000048 persisted in TCB 0x00002000 resume PC (save_context_to_tcb)\n"},
        {"unknown dispatch", run_unknown_dispatch,
         "FAIL-FAST unknown dispatch: addr=0x80012340 phys=0x00012340 ra=0x80010044 a0=0x000000A0 a1=0x000000A1 "
         "\xE2\x80\x94 see psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it "
         "\xE2\x80\x94 recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to "
         "survive-and-log instead)\n\n"},
        {"misaligned dispatch", run_misaligned_dispatch,
         "DISPATCH FATAL: misaligned target 0x80012342\n  aligned form: 0x80012340\n  physical:     0x00012342\n*"},
    };
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    const std::string crash = dir + "/psx_crash.txt";
    for (const auto& c : cases) {
        // Removes the previous row's report; otherwise a trap that writes nothing would be
        // compared against an old file.
        unlink(crash.c_str());
        // The trap has to end the child with code 1. Code 2 tells that it returned and code 3 that
        // the directory change failed, so both fail the match. Changing directory inside the child
        // leaves the parent's own directory as it was.
        EXPECT_EXIT(
            {
                if (chdir(dir.c_str()) != 0) {
                    std::_Exit(3);
                }
                c.run();
                std::_Exit(2);
            },
            ::testing::ExitedWithCode(1), "")
            << c.name;
        const std::string text = guest_read_file(crash);
        std::string want = c.crash;
        if (!want.empty() && want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(text.substr(0, want.size()), want) << c.name;
        } else {
            EXPECT_EQ(text, want) << c.name;
        }
    }
}

TEST(FatalTraps, MisalignedDispatchReportFindsTheTargetInRam)
{
    const test_support::TempDir tmp;
    const std::string dir = tmp.path().string();
    EXPECT_EXIT(
        {
            if (chdir(dir.c_str()) != 0) {
                std::_Exit(3);
            }
            run_misaligned_dispatch();
        },
        ::testing::ExitedWithCode(1), "DISPATCH FATAL: misaligned target 0x80012342");
    const std::string text = guest_read_file(dir + "/psx_crash.txt");
    // The tail is expected to be empty: the target was handed straight to psx_unknown_dispatch,
    // with no dispatch before it.
    EXPECT_NE(text.find("\n  dispatch_tail (last 0 of 0):\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  RAM scan for 0x80012342:\n    RAM[0x80000400] = 0x80012342\n"), std::string::npos);
    // The scan compares whole words, so the planted 0x80012342 is no hit for the aligned form.
    EXPECT_NE(text.find("\n  RAM scan for 0x80012340:\n    (not found in 2MB PSX RAM)\n"), std::string::npos);
}

}  // namespace
