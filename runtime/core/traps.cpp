/*
 * Takes over where compiled code cannot go on by itself: syscalls, breaks, overflows, unaligned
 * accesses and dispatches to addresses without a compiled body. A case that can be resolved leaves
 * the next address in ctx->pc, or 0 to hand control back; a fatal one builds a message and goes
 * through trap_crash, which writes it to disk and halts. Beside this, a ledger of bails and two
 * first-occurrence latches collect diagnostics in globals. psx_traps_reset rearms the latches and
 * empties the ledger.
 */
#include "runtime/core/traps.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/json_text.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"

// Says why ctx->pc was set to 0: a critical-section syscall that is finished, or an address with
// no code.
int32_t g_pc0_reason = 0;
uint64_t g_sentinel_reach_traps = 0;
uint32_t g_sentinel_reach_async = 0;
uint64_t g_async_rfe_fire_count = 0;
// Details of the first bail only, meaningful while s_bail_first_latched is set. A reset lowers the
// latch but leaves these values until the next bail overwrites them.
uint32_t g_bail_first_wild_pc = 0;
uint32_t g_bail_first_site_ra = 0;
uint32_t g_bail_first_site_sp = 0;
uint32_t g_bail_first_guest_sp = 0;
uint32_t g_bail_first_frame = 0;
uint32_t g_bail_first_in_exc = 0;
// Nonzero once the return-address tripwire has fired; it guards the fields below against later
// hits.
uint32_t g_ra_tw_latched = 0;
uint32_t g_ra_tw_site = 0;
uint32_t g_ra_tw_prev_ra = 0;
uint32_t g_ra_tw_pc = 0;
uint32_t g_ra_tw_frame = 0;
uint32_t g_ra_tw_in_exc = 0;
uint32_t g_ra_tw_sp = 0;

namespace {

constexpr uint32_t kRegV0 = 2;
constexpr uint32_t kRegA0 = 4;
constexpr uint32_t kRegA1 = 5;
constexpr uint32_t kRegA2 = 6;
constexpr uint32_t kRegA3 = 7;
constexpr uint32_t kRegS0 = 16;
constexpr uint32_t kRegT9 = 25;
constexpr uint32_t kRegSp = 29;
constexpr uint32_t kRegRa = 31;
constexpr uint32_t kSyscallEnterCritical = 1;
constexpr uint32_t kSyscallExitCritical = 2;
constexpr uint32_t kSyscallChangeThread = 3;
// Exception code 8 (syscall), placed in bits 2..6 of the Cause register.
constexpr uint32_t kCauseSyscall = 8u << 2;
constexpr uint32_t kNoCodePhys = 0xE10;
constexpr int kAdelMaxReports = 3;
constexpr uint32_t kAdelTable = 0x800DFEE0u;
constexpr uint32_t kAdelMask = 0x800DFF0Cu;
constexpr uint32_t kRamBase = 0x80000000u;
constexpr uint32_t kRamBytes = 0x200000u;
constexpr int kLedgerSize = 1024;
constexpr int kLedgerProbes = 16;

// -1 means the environment variable has not been looked up yet; a reset restores that, so the next
// use asks again.
int s_fail_fast = -1;
PsxBreakHook s_break_hook = nullptr;
int s_adel_count = 0;
bool s_bail_first_latched = false;

// One record per pair of site_ra and wild_pc. The stack pointers and frame are those of the pair's
// first bail; later ones only raise count.
struct BailRecord {
    uint32_t site_ra;
    uint32_t wild_pc;
    uint32_t site_sp;
    uint32_t guest_sp;
    uint64_t count;
    uint32_t frame;
    uint8_t used;
};
BailRecord s_bail_ledger[kLedgerSize];
uint32_t s_bail_unique = 0;

uint32_t rd(CPUState* ctx, uint32_t addr) { return ctx->read_word(addr); }
uint32_t frame_stamp() { return static_cast<uint32_t>(s_frame_count); }

uint32_t op_of(uint32_t w) { return w >> 26; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
// Sign-extends the immediate: 0xFFFC becomes 0xFFFFFFFC, so adding it in 32 bits subtracts 4.
uint32_t simm(uint32_t w) { return static_cast<uint32_t>(static_cast<int16_t>(w & 0xFFFF)); }
// Matches jr with any source register; all the other fields must be zero.
bool is_jr(uint32_t w) { return (w & 0xFC1FFFFFu) == 8; }
bool is_jr_of(uint32_t w, uint32_t r) { return is_jr(w) && rs_of(w) == r; }

// r0 stays zero whatever a recognised stub would write there.
void set_gpr(CPUState* ctx, uint32_t r, uint32_t v)
{
    if (r != 0) {
        ctx->gpr[r] = v;
    }
}

// The stub forms that code without a native body commonly is: jumps, the BIOS call-vector stubs,
// an address load followed by a jump, and a jump table. Sets ctx->pc on a match.
bool follow_stub(CPUState* ctx, uint32_t addr)
{
    const uint32_t w0 = rd(ctx, addr);
    const uint32_t w1 = rd(ctx, addr + 4);
    const uint32_t w2 = rd(ctx, addr + 8);
    // j: the 26-bit field gives the word address and the top four bits come from the stub's own
    // address. 0x08005000 found at 0x80010000 leads to 0x80014000.
    if (op_of(w0) == 2) {
        ctx->pc = ((w0 << 2) & 0x0FFFFFFCu) | (addr & 0xF0000000u);
        return true;
    }
    if (op_of(w0) == 0 && (w0 & 0x3F) == 8) {
        ctx->pc = ctx->gpr[rs_of(w0)];
        return true;
    }
    // A small constant loaded from r0 and jumped to, as in 0x240A00A0, 0x01400008, 0x24090033: pc
    // becomes 0xA0, and the delay slot sets register 9 to 0x33, which the called vector needs as
    // its function number.
    if (op_of(w0) == 9 && rs_of(w0) == 0 && is_jr_of(w1, rt_of(w0))) {
        if ((w2 & 0xFFE00000u) == 0x24000000u) {
            set_gpr(ctx, rt_of(w2), simm(w2));   // the delay slot
        }
        ctx->pc = simm(w0);
        return true;
    }
    if (op_of(w0) != 15) {
        return false;
    }
    const uint32_t r = rt_of(w0);
    const uint32_t hi = (w0 & 0xFFFF) << 16;
    uint32_t value;
    // addiu sign-extends its immediate and ori does not: after lui 0x8001, an immediate of 0x8000
    // gives 0x80008000 here but 0x80018000 in the branch below.
    if (op_of(w1) == 9 && rs_of(w1) == r && rt_of(w1) == r) {
        value = hi + simm(w1);
    } else if (op_of(w1) == 13 && rs_of(w1) == r && rt_of(w1) == r) {
        value = hi | (w1 & 0xFFFF);
    } else {
        return false;
    }
    if (is_jr(w2)) {
        if (rs_of(w2) != r) {
            return false;
        }
        ctx->pc = value;
        return true;
    }
    // Only a jump table is left: this must be sll by 2, which scales the index register into x.
    if ((w2 & 0xFC0007FFu) != 0x80) {
        return false;
    }
    const uint32_t x = rd_of(w2);
    const uint32_t index = rt_of(w2);
    const uint32_t w3 = rd(ctx, addr + 12);
    const uint32_t w4 = rd(ctx, addr + 16);
    uint32_t w5 = rd(ctx, addr + 20);
    // Accepts both add and addu; the mask ignores the one bit in which they differ.
    if ((w3 & 0xFC0007FEu) != 0x20 || rs_of(w3) != r || rd_of(w3) != r || rt_of(w3) != x) {
        return false;
    }
    if ((w4 & 0xFFFF0000u) != (0x8C000000u | (r << 21) | (r << 16))) {
        return false;
    }
    // A nop may fill the load delay slot before the jr; one is skipped.
    if (w5 == 0) {
        w5 = rd(ctx, addr + 24);
    }
    if (!is_jr_of(w5, r)) {
        return false;
    }
    // With the table at 0x80010000, index 3 and load offset 0x10, the target is the word at
    // 0x8001001C.
    ctx->pc = rd(ctx, value + 4 * ctx->gpr[index] + simm(w4));
    return true;
}

// Looks for aligned words equal to value, to show where a bad pointer may be stored. It stops
// after 16 hits, or when the text nears the end of the caller's 16384-byte buffer.
void append_ram_scan(CPUState* ctx, JsonText& t, uint32_t value)
{
    t.printf("\n  RAM scan for 0x%08X:\n", value);
    int found = 0;
    for (uint32_t off = 0; off < kRamBytes && found < 16 && t.length() <= 16319; off += 4) {
        const uint32_t addr = kRamBase + off;
        if (rd(ctx, addr) == value) {
            t.printf("    RAM[0x%08X] = 0x%08X\n", addr, value);
            ++found;
        }
    }
    if (found == 0) {
        t.printf("    (not found in 2MB PSX RAM)\n");
    }
}

[[noreturn]] void misaligned_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys)
{
    static char buf[16384];
    JsonText t(buf, sizeof buf);
    const uint32_t* g = ctx->gpr;
    t.printf("DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n  physical:     0x%08X\n"
          "  cpu->pc:      0x%08X\n  $ra:          0x%08X\n  $t9:          0x%08X\n  $v0:          0x%08X\n"
          "  $a0:          0x%08X\n  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
          "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
          addr, addr & ~3u, phys, ctx->pc, g[kRegRa], g[kRegT9], g[kRegV0], g[kRegA0], g[kRegA1], g[kRegA2],
          g[kRegA3], ctx->cop0[PSX_COP0_EPC], ctx->cop0[PSX_COP0_SR], ctx->cop0[PSX_COP0_CAUSE]);
    const uint64_t total = crash_trace_dispatch_seq_get();
    // Up to 32 of the latest dispatches, oldest first: with a total of 100, entries 68 to 99. The
    // modulo maps the running number onto the ring.
    const uint64_t n = total < 32 ? total : 32;
    t.printf("\n  dispatch_tail (last %d of %llu):\n", static_cast<int>(n), static_cast<unsigned long long>(total));
    for (uint64_t i = 0; i < n && t.length() <= 16335; ++i) {
        t.printf("    [%3d] 0x%08X\n", static_cast<int>(i), crash_trace_dispatch_ring_get((total - n + i) % 65536));
    }
    append_ram_scan(ctx, t, addr);
    append_ram_scan(ctx, t, addr & ~3u);
    std::fputs(buf, stderr);
    std::fflush(stderr);
    trap_crash(buf);
}

bool fail_fast_on()
{
    return psx_env_switch(&s_fail_fast, "PSX_FAIL_FAST_UNKNOWN_DISPATCH", PsxSwitchRule::OnUnlessZero);
}

}  // namespace

// The number comes from a0. The critical-section calls are done directly and return 0 with pc 0;
// the thread change returns the scheduler's result; other numbers enter the guest's exception
// handler and return 1.
int psx_syscall(CPUState* ctx, uint32_t)
{
    uint32_t& sr = ctx->cop0[PSX_COP0_SR];
    const uint32_t number = ctx->gpr[kRegA0];
    switch (number) {
    case kSyscallEnterCritical:
        // v0 must be taken before the bit is cleared: it tells the guest whether interrupts were
        // enabled.
        ctx->gpr[kRegV0] = sr & PSX_SR_IEC;
        sr &= ~PSX_SR_IEC;
        g_pc0_reason = PSX_PC0_CRITICAL_SECTION;
        ctx->pc = 0;
        return 0;
    case kSyscallExitCritical:
        // Also unmasks IM2, since the enable bit alone would not let the hardware interrupt line
        // through.
        sr |= PSX_SR_IEC | PSX_SR_IM2;
        ctx->gpr[kRegV0] = 0;
        g_pc0_reason = PSX_PC0_CRITICAL_SECTION;
        ctx->pc = 0;
        return 0;
    case kSyscallChangeThread:
        return psx_sched_change_thread(ctx);
    default:
        break;
    }
    // A zero word at the RAM vector means that no handler is installed, so dispatching there would
    // run nothing useful.
    if (rd(ctx, PSX_EXC_VECTOR_RAM) == 0) {
        char msg[128];
        std::snprintf(msg, sizeof msg, "SYSCALL %u with no handler @ PC=0x%08X", number, ctx->pc);
        trap_crash(msg);
    }
    const bool bev = (sr & PSX_SR_BEV) != 0;
    ctx->cop0[PSX_COP0_EPC] = ctx->pc;
    // The mask clears just the exception code in bits 2..6, so pending interrupt bits survive.
    ctx->cop0[PSX_COP0_CAUSE] = (ctx->cop0[PSX_COP0_CAUSE] & 0xFFFFFF83u) | kCauseSyscall;
    sr = psx_sr_push_mode(sr);
    psx_dispatch(ctx, bev ? PSX_EXC_VECTOR_ROM : PSX_EXC_VECTOR_RAM);
    return 1;
}

void psx_break_set_hook(PsxBreakHook hook) { s_break_hook = hook; }

void psx_break(CPUState* ctx, uint32_t code, uint32_t pc)
{
    // The hook sees the break first, but if it returns, the crash still follows.
    if (s_break_hook) {
        s_break_hook(ctx, code, pc);
    }
    char msg[128];
    std::snprintf(msg, sizeof msg, "BREAK @ PC=0x%08X, code=0x%05X", pc, code);
    trap_crash(msg);
}

void psx_arith_overflow(CPUState* ctx)
{
    char msg[128];
    std::snprintf(msg, sizeof msg, "OVERFLOW @ PC=0x%08X", ctx->pc);
    trap_crash(msg);
}

// Reports at most kAdelMaxReports times between resets, then returns silently. The dump covers
// eleven table words, 0x800DFEE0 to 0x800DFF08, and the mask word right after them.
void psx_unaligned_access(CPUState* ctx, uint32_t addr, uint32_t pc)
{
    if (s_adel_count >= kAdelMaxReports) {
        return;
    }
    ++s_adel_count;
    char buf[1024];
    JsonText t(buf, sizeof buf);
    const uint32_t* g = ctx->gpr;
    t.printf("ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n  Callback table at 0x800DFEE0:",
          addr, pc, g[kRegRa], g[kRegV0], g[kRegA0], g[kRegT9], s_adel_count);
    for (int i = 0; i <= 10; ++i) {
        t.printf(" [%d]=0x%08X", i, rd(ctx, kAdelTable + 4 * static_cast<uint32_t>(i)));
    }
    t.printf("\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X", rd(ctx, kAdelMask), g[kRegS0], g[kRegS0 + 1],
          g[kRegS0 + 2]);
    trap_crash(buf);
}

// The order of the tests matters: special addresses first, then alignment, then known stubs, and
// only what remains is recorded as unknown.
void psx_unknown_dispatch(CPUState* ctx, uint32_t addr, uint32_t phys)
{
    if (addr == 0) {
        g_pc0_reason = PSX_PC0_NO_CODE;
        ctx->pc = 0;
        return;
    }
    if (addr == PSX_EXCEPTION_SENTINEL) {
        // Inside an exception the sentinel marks the handler's return. pc is cleared first because
        // the longjmp leaves this function.
        if (psx_get_in_exception()) {
            ctx->pc = 0;
            psx_exception_longjmp();
        }
        ++g_sentinel_reach_traps;
        g_sentinel_reach_async = g_async_rfe_resume_pc;
        // Outside an exception, a saved resume address continues the interrupted code; without
        // one, the sentinel goes on through the tests below.
        if (g_async_rfe_resume_pc != 0) {
            ++g_async_rfe_fire_count;
            ctx->pc = g_async_rfe_resume_pc;
            return;
        }
    }
    if (phys == kNoCodePhys) {
        ctx->pc = 0;
        return;
    }
    // Has to precede follow_stub, which reads instruction words starting at addr.
    if (addr & 3) {
        misaligned_dispatch(ctx, addr, phys);
    }
    if (follow_stub(ctx, addr)) {
        return;
    }
    const uint32_t ra = ctx->gpr[kRegRa];
    const uint32_t a0 = ctx->gpr[kRegA0];
    const uint32_t a1 = ctx->gpr[kRegA1];
    // Recorded before the fail-fast check, so the address is noted whether the run stops or goes
    // on.
    psx_unknown_dispatch_record(addr, phys, ra, a0, a1);
    if (fail_fast_on()) {
        psx_crash_trace_dump("fail_fast_unknown_dispatch", nullptr);
        char msg[512];
        std::snprintf(msg, sizeof msg,
                      "FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
                      "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
                      "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
                      "instead)\n",
                      addr, phys, ra, a0, a1);
        trap_crash(msg);
    }
    g_pc0_reason = PSX_PC0_NO_CODE;
    ctx->pc = 0;
}

void trap_crash(const char* message)
{
    // Each crash replaces the previous text. The file is closed before the halt so the message is
    // written out, and a failed open does not prevent the halt.
    if (FILE* f = std::fopen("psx_crash.txt", "w")) {
        std::fprintf(f, "%s\n", message);
        std::fclose(f);
    }
    psx_fatal_halt(message);
}

void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp)
{
    if (!s_bail_first_latched) {
        s_bail_first_latched = true;
        g_bail_first_site_ra = site_ra;
        g_bail_first_site_sp = site_sp;
        g_bail_first_wild_pc = wild_pc;
        g_bail_first_guest_sp = guest_sp;
        g_bail_first_frame = frame_stamp();
        g_bail_first_in_exc = static_cast<uint32_t>(psx_get_in_exception());
    }
    // Home slot of the pair. Probing runs linearly from here and wraps: home 1020 tries 1020..1023
    // and then 0..11.
    const uint32_t h = ((site_ra * 0x9E3779B1u) ^ (wild_pc * 0x9E37u)) % kLedgerSize;
    for (int i = 0; i < kLedgerProbes; ++i) {
        BailRecord& rec = s_bail_ledger[(h + static_cast<uint32_t>(i)) % kLedgerSize];
        if (rec.used && rec.site_ra == site_ra && rec.wild_pc == wild_pc) {
            ++rec.count;
            return;
        }
        // Slots are freed only by a full reset, so an empty one proves that the pair is not stored
        // further along.
        if (!rec.used) {
            rec = BailRecord{site_ra, wild_pc, site_sp, guest_sp, 1, frame_stamp(), 1};
            ++s_bail_unique;
            return;
        }
    }
    // All 16 probed slots belong to other pairs: the home slot's count absorbs this bail, and the
    // number of unique pairs stays as it was.
    ++s_bail_ledger[h].count;
}

void psx_bail_ledger_top(uint32_t* out_site_ra, uint32_t* out_wild_pc, uint32_t* out_site_sp,
                         uint32_t* out_guest_sp, uint64_t* out_count, uint32_t* out_unique)
{
    const BailRecord* top = nullptr;
    for (const BailRecord& rec : s_bail_ledger) {
        // The strict comparison lets the lowest slot win a tie. With an empty ledger the outputs
        // are zeros, and null outputs are skipped.
        if (rec.used && (!top || rec.count > top->count)) {
            top = &rec;
        }
    }
    const BailRecord none{};
    const BailRecord& r = top ? *top : none;
    if (out_site_ra) {
        *out_site_ra = r.site_ra;
    }
    if (out_wild_pc) {
        *out_wild_pc = r.wild_pc;
    }
    if (out_site_sp) {
        *out_site_sp = r.site_sp;
    }
    if (out_guest_sp) {
        *out_guest_sp = r.guest_sp;
    }
    if (out_count) {
        *out_count = r.count;
    }
    if (out_unique) {
        *out_unique = s_bail_unique;
    }
}

// Fires once, when ra has become 1 and was something else before: 0x80012340 to 1 trips it, 1 to 1
// does not. Returns the guest stack pointer on that hit and 0 otherwise.
uint32_t psx_ra_tripwire(CPUState* ctx, uint32_t prev_ra, uint32_t pc, uint32_t site)
{
    if (g_ra_tw_latched || ctx->gpr[kRegRa] != 1 || prev_ra == 1) {
        return 0;
    }
    g_ra_tw_latched = 1;
    g_ra_tw_site = site;
    g_ra_tw_prev_ra = prev_ra;
    g_ra_tw_pc = pc;
    g_ra_tw_frame = frame_stamp();
    g_ra_tw_in_exc = static_cast<uint32_t>(psx_get_in_exception());
    g_ra_tw_sp = ctx->gpr[kRegSp];
    return g_ra_tw_sp;
}

uint32_t traps_parity_rw(void* ctx, uint32_t addr) { return rd(static_cast<CPUState*>(ctx), addr); }

// Also drops the break hook, so whoever needs it must install it again afterwards.
void psx_traps_reset()
{
    s_fail_fast = -1;
    s_break_hook = nullptr;
    s_adel_count = 0;
    s_bail_first_latched = false;
    std::memset(s_bail_ledger, 0, sizeof s_bail_ledger);
    s_bail_unique = 0;
    g_pc0_reason = 0;
    g_sentinel_reach_traps = 0;
    g_sentinel_reach_async = 0;
    g_async_rfe_fire_count = 0;
    g_ra_tw_latched = 0;
}
