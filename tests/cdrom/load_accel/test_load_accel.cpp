// The VSync-query accelerator: its gate and refusals, the event-horizon skip, the site lists, and
// the query path it performs in place of the compiled routine, charge by charge.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdrom/load_accel.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/cdrom/load_accel/fake_load_accel_neighbours.h"

namespace {

constexpr uint32_t F = 0x80031000;
constexpr uint32_t COUNTER = 0x80090100;
constexpr uint32_t GPUSTAT_PTR = 0x80090104;
constexpr uint32_t TIMER1_PTR = 0x80090108;
constexpr uint32_t TIMER1_CACHE = 0x8009010C;
constexpr uint32_t SP = 0x801FFF00;
constexpr uint32_t RA = 0x80040010;  // the call site
constexpr uint32_t VBLANKS = 1234;
constexpr uint32_t TIMER1_SAVED = 77;

// Masking with 0x1FFFFC turns a KSEG0 address into an offset in the 2 MB RAM and drops the low two
// bits, so COUNTER at 0x80090100 reads offset 0x90100.
uint32_t ram_word(uint32_t addr)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (addr & 0x1FFFFC), 4);
    return v;
}

void set_ram_word(uint32_t addr, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (addr & 0x1FFFFC), &v, 4); }

uint32_t read_hook(uint32_t addr) { return ram_word(addr); }

void write_hook(uint32_t addr, uint32_t value)
{
    // The logged PC comes from a global, not from an argument, so a store line matches only if the
    // global was set before the hook ran.
    la_fake::note("store %08x %08x pc %08x", addr, value, g_debug_last_store_pc);
    set_ram_word(addr, value);
}

// Charges go into the same log as fetches, stores and checks, so a single comparison also covers
// how they interleave.
void observe(const VsyncQueryHleCharge& c)
{
    if (c.is_load) {
        la_fake::note("load %08x %08x r%u %x", c.pc, c.addr, c.reg, c.mask);
    } else {
        la_fake::note("step %08x %x", c.pc, c.mask);
    }
}

// A machine with the routine's variables in RAM and a context about to enter it from RA.
struct Machine {
    CPUState ctx;

    Machine()
    {
        // Accelerator, fakes, clock and interrupts keep their state in globals, so it is put back
        // here for each Machine. Arming, listing sites and scripting events must therefore come
        // after construction.
        psx_vsync_query_hle_reset_for_test();
        la_fake::reset();
        psx_cycles_reset_for_boot();
        interrupts_init();
        std::memset(memory_get_ram_ptr(), 0, 0x200000);
        set_ram_word(COUNTER, VBLANKS);
        set_ram_word(GPUSTAT_PTR, VSYNC_QUERY_GPUSTAT_REG);
        set_ram_word(TIMER1_PTR, VSYNC_QUERY_TIMER1_REG);
        set_ram_word(TIMER1_CACHE, TIMER1_SAVED);
        psx_cpu_state_init(&ctx);
        ctx.read_word = read_hook;
        ctx.write_word = write_hook;
        // Recognisable values show what a call does to each register: r2 and r3 must be replaced
        // by results, while r16 and r17 are spilled to the stack and must come back unchanged.
        ctx.gpr[2] = 0xAAAA0002;
        ctx.gpr[3] = 0xAAAA0003;
        // a0 = -1 makes the call a query; the refusal test puts 0 here to turn it into a wait.
        ctx.gpr[4] = 0xFFFFFFFFu;
        ctx.gpr[16] = 0x50505050;
        ctx.gpr[17] = 0x61616161;
        ctx.gpr[29] = SP;
        ctx.gpr[31] = RA;
        ctx.pc = F;
        g_precise_mode = 0;
    }
    static void arm() { psx_vsync_query_hle_configure(F, COUNTER, GPUSTAT_PTR, TIMER1_PTR, TIMER1_CACHE); }
    // Guest cycles one call takes, the clock's batch included.
    uint64_t timed_call(int* result, uint32_t pc = F)
    {
        // The batch is flushed on both sides of the call: before it, so that cycles still pending
        // from earlier work are not counted, and after it, so that the call's own pending cycles
        // are.
        psx_cyc_batch_flush();
        const uint64_t before = psx_get_cycle_count();
        *result = psx_vsync_query_hle_try(&ctx, pc);
        psx_cyc_batch_flush();
        return psx_get_cycle_count() - before;
    }
};

std::string stats()
{
    char json[512];
    psx_vsync_query_hle_stats_json(json, sizeof(json));
    return json;
}

bool has(const std::string& json, const std::string& field) { return json.find(field) != std::string::npos; }

TEST(VsyncQueryHle, RefusedCallsAreCountedAndLeaveTheGuestAsItWas)
{
    struct Case {
        const char* what;
        bool armed;
        uint32_t pc;
        void (*setup)(Machine&);
        const char* counted;
    };
    // The first two rows leave calls at 0, since a call counts only when the accelerator is armed
    // and pc is the configured entry. The later rows raise calls and one fallback counter each:
    // mode for a wait or a disabled accelerator, diagnostic for precise mode, layout for a pointer
    // that does not hold the expected register address.
    const Case cases[] = {
        {"unarmed", false, F, nullptr, "\"calls\":0,\"handled\":0,\"fallback_mode\":0"},
        {"another function", true, F + 4, nullptr, "\"calls\":0,\"handled\":0,\"fallback_mode\":0"},
        {"a0 = 0 (a wait, not a query)", true, F, [](Machine& m) { m.ctx.gpr[4] = 0; },
         "\"calls\":1,\"handled\":0,\"fallback_mode\":1,\"fallback_diagnostic\":0,\"fallback_layout\":0"},
        {"switched off", true, F, [](Machine&) { psx_vsync_query_hle_set_enabled(0); },
         "\"calls\":1,\"handled\":0,\"fallback_mode\":1,\"fallback_diagnostic\":0,\"fallback_layout\":0"},
        {"the interpreter's precise mode", true, F, [](Machine&) { g_precise_mode = 1; },
         "\"calls\":1,\"handled\":0,\"fallback_mode\":0,\"fallback_diagnostic\":1,\"fallback_layout\":0"},
        {"GPU status pointer elsewhere", true, F, [](Machine&) { set_ram_word(GPUSTAT_PTR, 0x1F801810); },
         "\"calls\":1,\"handled\":0,\"fallback_mode\":0,\"fallback_diagnostic\":0,\"fallback_layout\":1"},
        {"timer pointer elsewhere", true, F, [](Machine&) { set_ram_word(TIMER1_PTR, 0x1F801100); },
         "\"calls\":1,\"handled\":0,\"fallback_mode\":0,\"fallback_diagnostic\":0,\"fallback_layout\":1"},
    };
    for (const Case& c : cases) {
        Machine m;
        if (c.armed) {
            Machine::arm();
        }
        if (c.setup) {
            c.setup(m);
        }
        // The snapshot is taken after setup, so a register that setup changed, such as a0 = 0,
        // belongs to the state that must survive.
        const CPUState before = m.ctx;
        // Loading, an event 2000 cycles away and a listed site would together allow a skip, so the
        // zero-cycle check below also proves that a refused call skips nothing.
        la_fake::loading = 1;
        la_fake::next_event = 2000;
        psx_vsync_query_hle_add_event_horizon_site(RA);
        int result = -1;
        EXPECT_EQ(m.timed_call(&result, c.pc), 0u) << c.what;
        EXPECT_EQ(result, 0) << c.what;
        EXPECT_TRUE(has(stats(), c.counted)) << c.what << ": " << stats();
        EXPECT_EQ(std::memcmp(m.ctx.gpr, before.gpr, sizeof(before.gpr)), 0) << c.what;
        EXPECT_EQ(m.ctx.pc, before.pc) << c.what;
        // The message after << is evaluated only when the check fails, that is when the log has an
        // entry, so front() is never called on an empty log.
        EXPECT_TRUE(la_fake::log.empty()) << c.what << ": " << la_fake::log.front();
        // The flag is a global that outlives this Machine, so it is cleared for whatever runs
        // next.
        g_precise_mode = 0;
    }
}

TEST(VsyncQueryHle, AHandledCallReturnsTheCountWithTheRoutinesExactCharges)
{
    Machine m;
    Machine::arm();
    // The observer is attached for the first call only; the second call below is judged by its
    // return value and the horizon totals.
    psx_vsync_query_hle_observe(observe);
    int result = 0;
    const uint64_t cycles = m.timed_call(&result);
    psx_vsync_query_hle_observe(nullptr);
    ASSERT_EQ(result, 1);

    EXPECT_EQ(m.ctx.gpr[2], VBLANKS) << "v0: the vblank counter";
    EXPECT_EQ(m.ctx.gpr[3], TIMER1_SAVED) << "v1: the saved root-counter value";
    EXPECT_EQ(m.ctx.gpr[16], 0x50505050u);
    EXPECT_EQ(m.ctx.gpr[17], 0x61616161u);
    EXPECT_EQ(m.ctx.gpr[29], SP);
    EXPECT_EQ(m.ctx.gpr[31], RA);
    EXPECT_EQ(m.ctx.pc, RA) << "execution resumes at the caller";
    // The saves lie in a 32-byte frame. With sp = SP - 32, r31 at sp + 24 is SP - 8, r17 at sp +
    // 20 is SP - 12 and r16 at sp + 16 is SP - 16.
    EXPECT_EQ(ram_word(SP - 8), RA);
    EXPECT_EQ(ram_word(SP - 12), 0x61616161u);
    EXPECT_EQ(ram_word(SP - 16), 0x50505050u);
    EXPECT_GT(cycles, 26u) << "every instruction is charged";
    EXPECT_TRUE(has(stats(), "\"calls\":1,\"handled\":1,")) << stats();

    // The routine as compiled: fetches at the lines the path enters, steps with the registers each
    // instruction names, loads with their targets, stores with their PCs, three block exits.
    const uint32_t sp = SP - 32;
    // Each row starts with a letter for the kind of event, followed by its operands. Fetches fall
    // on 16-byte line starts. In a step's mask bit n stands for register n: 0xA0000000 at F + 20
    // is r31 and r29, the store of the return address through the stack pointer. A check carries
    // the address at which execution goes on, so F + 64 and F + 304 are followed by a fetch of
    // that same address.
    const std::vector<std::vector<uint32_t>> rows = {
        {'f', F},
        {'s', F, 0x4},
        {'l', F + 4, GPUSTAT_PTR, 2, 0x4},
        {'s', F + 8, 0x8},
        {'l', F + 12, TIMER1_PTR, 3, 0x8},
        {'f', F + 16},
        {'s', F + 16, 0x20000000},
        {'s', F + 20, 0xA0000000},
        {'w', sp + 24, RA, F + 20},
        {'s', F + 24, 0x20020000},
        {'w', sp + 20, 0x61616161, F + 24},
        {'s', F + 28, 0x20010000},
        {'w', sp + 16, 0x50505050, F + 28},
        {'f', F + 32},
        {'t', 0x1F801814, 16, 0x4},
        {'t', 0x1F801110, 2, 0x8},
        {'s', F + 40, 0x8},
        {'l', F + 44, TIMER1_CACHE, 3, 0x8},
        {'f', F + 48},
        {'s', F + 48, 0x1},
        {'s', F + 52, 0xC},
        {'s', F + 56, 0x10},
        {'s', F + 60, 0x20004},
        {'c', F + 64},
        {'f', F + 64},
        {'s', F + 64, 0x4},
        {'l', F + 68, COUNTER, 2, 0x4},
        {'s', F + 72, 0x0},
        {'s', F + 76, 0x1},
        {'c', F + 304},
        {'f', F + 304},
        {'l', F + 304, sp + 24, 31, 0x20000000},
        {'l', F + 308, sp + 20, 17, 0x20000000},
        {'l', F + 312, sp + 16, 16, 0x20000000},
        {'s', F + 316, 0x20000000},
        {'f', F + 320},
        {'s', F + 320, 0x80000001},
        {'s', F + 324, 0x1},
        {'c', RA},
    };
    std::vector<std::string> expected;
    for (const std::vector<uint32_t>& r : rows) {
        char line[96];
        // These formats must stay identical to those in the fakes, write_hook() and observe(),
        // because the logs are compared as text, line by line and in order.
        switch (r[0]) {
        case 'f': std::snprintf(line, 96, "fetch %08x", r[1]); break;
        case 's': std::snprintf(line, 96, "step %08x %x", r[1], r[2]); break;
        case 'l': std::snprintf(line, 96, "load %08x %08x r%u %x", r[1], r[2], r[3], r[4]); break;
        case 'w': std::snprintf(line, 96, "store %08x %08x pc %08x", r[1], r[2], r[3]); break;
        case 't': std::snprintf(line, 96, "timing %08x r%u %x", r[1], r[2], r[3]); break;
        default: std::snprintf(line, 96, "check %08x", r[1]); break;
        }
        expected.emplace_back(line);
    }
    EXPECT_EQ(la_fake::log, expected);

    // With nothing loading no time is skipped: a second call costs what its charges cost.
    int again = 0;
    la_fake::next_event = 2000;
    psx_vsync_query_hle_add_event_horizon_site(RA);
    m.timed_call(&again);
    EXPECT_EQ(again, 1);
    // Starting from 1 makes the zeros below prove that the function wrote both totals.
    uint64_t hits = 1, skipped = 1;
    psx_vsync_query_hle_horizon_totals(&hits, &skipped);
    EXPECT_EQ(hits, 0u);
    EXPECT_EQ(skipped, 0u);
}

TEST(VsyncQueryHle, DuringALoadAListedSiteSkipsToTheEventHorizon)
{
    // The site says in which list the caller's address RA is entered before the call.
    enum Site { MAIN, EXTRA, BOTH, UNLISTED };
    struct Case {
        const char* what;
        uint32_t next_event, cd_irq;
        Site site;
        void (*setup)();
        // Expected cycles skipped, by the list that gets the credit. Zero also means that this
        // list's hit counter stays at 0.
        uint64_t main_skip, extra_skip;
    };
    // The rows fix the usable distance at 65 to 1200000 cycles, both ends included: 64 and 1200001
    // skip nothing. With the device event at 40, too close to use, the CD-ROM's 30000 is taken
    // instead.
    const Case cases[] = {
        {"next device event", 2000, 0xFFFFFFFF, MAIN, nullptr, 2000, 0},
        {"an event too close: the CD-ROM's own service", 40, 30000, MAIN, nullptr, 30000, 0},
        {"both 64 cycles or less", 64, 64, MAIN, nullptr, 0, 0},
        {"the smallest skip", 65, 0xFFFFFFFF, MAIN, nullptr, 65, 0},
        {"the largest skip", 1200000, 0xFFFFFFFF, MAIN, nullptr, 1200000, 0},
        {"beyond the largest skip", 1200001, 0xFFFFFFFF, MAIN, nullptr, 0, 0},
        {"nothing scheduled", 0xFFFFFFFF, 0xFFFFFFFF, MAIN, nullptr, 0, 0},
        {"the extra list", 2000, 0xFFFFFFFF, EXTRA, nullptr, 0, 2000},
        {"a site in both lists counts as the main list", 2000, 0xFFFFFFFF, BOTH, nullptr, 2000, 0},
        {"the extra list switched off", 2000, 0xFFFFFFFF, EXTRA,
         [] { psx_vsync_query_hle_set_extra_horizon_enabled(0); }, 0, 0},
        {"the horizon switched off", 2000, 0xFFFFFFFF, MAIN, [] { psx_vsync_query_hle_set_horizon_enabled(0); }, 0,
         0},
        {"an unlisted site", 2000, 0xFFFFFFFF, UNLISTED, nullptr, 0, 0},
        {"any site", 2000, 0xFFFFFFFF, UNLISTED, [] { psx_vsync_query_hle_set_horizon_any(1); }, 2000, 0},
    };
    // What a call costs without a skip (fresh machine: cold cache and windows alike).
    uint64_t base = 0;
    {
        Machine m;
        Machine::arm();
        int r = 0;
        base = m.timed_call(&r);
        ASSERT_EQ(r, 1);
    }
    for (const Case& c : cases) {
        Machine m;
        Machine::arm();
        if (c.site == MAIN || c.site == BOTH) {
            psx_vsync_query_hle_add_event_horizon_site(RA);
        }
        if (c.site == EXTRA || c.site == BOTH) {
            psx_vsync_query_hle_add_extra_event_horizon_site(RA);
        }
        // The switches are thrown after the site is listed, so these rows show that they act on
        // the skip itself and not on the listing.
        if (c.setup) {
            c.setup();
        }
        la_fake::loading = 1;
        la_fake::next_event = c.next_event;
        la_fake::cd_irq = c.cd_irq;
        int r = 0;
        const uint64_t cycles = m.timed_call(&r);
        EXPECT_EQ(r, 1) << c.what;
        // Subtracting the cost of a plain call leaves the skipped time, 30000 in the CD-ROM row.
        // At least one of the two expected skips is zero in each row, so the sum is the one that
        // was taken.
        EXPECT_EQ(cycles - base, c.main_skip + c.extra_skip) << c.what;
        const std::string s = stats();
        // The opening quote in the search keeps horizon_hits from matching inside
        // extra_horizon_hits.
        EXPECT_TRUE(has(s, "\"horizon_hits\":" + std::to_string(c.main_skip ? 1 : 0) +
                               ",\"horizon_cycles\":" + std::to_string(c.main_skip)))
            << c.what << ": " << s;
        EXPECT_TRUE(has(s, "\"extra_horizon_hits\":" + std::to_string(c.extra_skip ? 1 : 0) +
                               ",\"extra_horizon_cycles\":" + std::to_string(c.extra_skip)))
            << c.what << ": " << s;
        // A skip moves the clock only; the value returned is still the counter read from RAM.
        EXPECT_EQ(m.ctx.gpr[2], VBLANKS) << c.what;
    }
}

TEST(VsyncQueryHle, SiteListsHold48DistinctNonZeroSitesAndStatisticsNameThemAll)
{
    Machine m;
    Machine::arm();
    // If 0 were stored it would take one of the 48 places, and the loop's last address,
    // 0x800500BC, would no longer fit.
    psx_vsync_query_hle_add_event_horizon_site(0);
    for (uint32_t i = 0; i < 48; ++i) {
        psx_vsync_query_hle_add_event_horizon_site(0x80050000 + 4 * i);
        // The repeat must not take a place either; if it did, the list would be full after 24
        // distinct addresses.
        psx_vsync_query_hle_add_event_horizon_site(0x80050000 + 4 * i);
    }
    psx_vsync_query_hle_add_event_horizon_site(RA);  // the 49th
    psx_vsync_query_hle_add_extra_event_horizon_site(0x80060000);
    la_fake::loading = 1;
    la_fake::next_event = 2000;
    int r = 0;
    // This call comes from RA, which found the list full: it is handled, but skips nothing.
    m.timed_call(&r);
    EXPECT_EQ(r, 1);
    // Register 31 holds the call site that is looked up. The first call left ctx.pc at the caller,
    // so it is set back to the entry as well.
    m.ctx.gpr[31] = 0x80050000 + 4 * 47;  // the 48th
    m.ctx.pc = F;
    m.timed_call(&r);
    // Both calls are handled but only the second one skips, hence one hit and 2000 cycles. The
    // extra site is counted in its own list without a hit.
    EXPECT_EQ(stats(), "\"enabled\":1,\"horizon_enabled\":1,\"extra_horizon_enabled\":1,\"horizon_any\":0,"
                       "\"calls\":2,\"handled\":2,\"fallback_mode\":0,\"fallback_diagnostic\":0,\"fallback_layout\":0,"
                       "\"horizon_sites\":48,\"horizon_hits\":1,\"horizon_cycles\":2000,\"extra_horizon_sites\":1,"
                       "\"extra_horizon_hits\":0,\"extra_horizon_cycles\":0")
        << "the 49th site was ignored, the 48th skips";
}

}  // namespace
