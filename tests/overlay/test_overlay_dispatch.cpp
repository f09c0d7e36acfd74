// Dispatch of native overlay functions: exact and interior entries, what a write into a function's
// code does to its next call, the switches that keep code in the interpreter, the suppression of
// interrupt checks from native code, and deep nesting of native calls.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/overlay/json_check.h"
#include "tests/overlay/overlay_test_libs.h"

using overlay_test::Compiler;

namespace {

// Checks when a call into overlay code runs a compiled function and when dispatch answers 0 and
// leaves it to the interpreter. The fixture puts MIPS code in RAM and a library with its manifest
// in the cache; each test then sets its environment and starts the loader, in that order.
// Interpreted code yields v0 = 6 and the native body 0x77, so v0 tells which of them ran. Two
// tests register C functions of this program instead, to watch the loader's record of active calls
// from inside a nested call.
constexpr uint32_t kDspEntry = 0x80100000u;
// The same place as kDspEntry without the segment bits: 0x80100000 becomes 0x100000. RAM copies
// and checksums take this form, dispatch takes the other.
constexpr uint32_t kDspPhys = 0x100000u;
constexpr uint32_t kDspReturn = 0x80010000u;  // a clean page: the interpreter stops there
constexpr uint32_t kAddiuV0One = 0x24020001u;   // addiu v0, zero, 1
constexpr uint32_t kAddiuV0V0One = 0x24420001u;  // addiu v0, v0, 1
constexpr uint32_t kAddiuV0V0Two = 0x24420002u;  // addiu v0, v0, 2
// The word after a jump runs in its delay slot, so each use below is followed by a zero word, a
// nop.
constexpr uint32_t kJrRa = 0x03E00008u;

// v0 = 1 + 5 = 6 when interpreted.
const std::vector<uint32_t> kDspCode = {kAddiuV0One,   kAddiuV0V0One, kAddiuV0V0One, kAddiuV0V0One,
                                        kAddiuV0V0One, kAddiuV0V0One, kJrRa,         0};

// Native bodies: v0 = 0x77, v1 = the resume key the host left in ctx->pc, then back to ra. The
// second calls the interrupt-check slot twelve times.
const char* const kDspLibrary = R"(#include "kestravin_overlay.h"
static const OverlayHostCallbacks* host;
uint32_t overlay_abi(void) { return 21u; }
void overlay_init(const OverlayHostCallbacks* h) { host = h; }
void overlay_flush_cycles(void) {}
void func_80100000(CPUState* ctx) { ctx->gpr[3] = ctx->pc; ctx->gpr[2] = 0x77u; ctx->pc = ctx->gpr[31]; }
void func_80100020(CPUState* ctx) {
    for (int i = 0; i < 12; ++i) host->overlay_ci_wrapper(ctx);
    ctx->pc = ctx->gpr[31];
}
)";

// Must be created before cache_.init() in a test, so the variable is there when the loader starts.
// The value must not be null, and the name is kept as a pointer only.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// Copies past psx_write_word, so no store is reported. That suits laying out code; a test that
// changes the code of a live function must use psx_write_word instead. There is no bounds check.
void dsp_put(uint32_t phys, const std::vector<uint32_t>& words)
{
    std::memcpy(memory_get_ram_ptr() + phys, words.data(), words.size() * 4);
}

// A C function registered for a two-word function (jr ra; nop) at 0x80120000.
int dsp_register_return_only(OverlayNativeFn body)
{
    // The words go in first because the checksum below is computed from RAM. It covers the same 8
    // bytes as the single range; a different length would not describe the code that is there.
    dsp_put(0x120000, {kJrRa, 0});
    OverlayManifestEntry r{};
    r.entry = 0x80120000u;
    r.checksum = overlay_test::ram_crc(0x120000, 8);
    r.has_function_line = 1;
    r.range_start[0] = r.entry;
    r.range_length[0] = 8;
    r.range_count = 1;
    return overlay_candidate_register(-1, OVERLAY_TIER_GCC, r.entry, body, &r);
}

std::string dsp_manifest()
{
    // Lengths on the R lines are hexadecimal: 20 is 32 bytes, the eight words of kDspCode, and 10
    // is 16 bytes, the four words of the second function. Both checksums come from RAM at the time
    // of the call, so the code must already be in place.
    char text[160];
    std::snprintf(text, sizeof text, "F 80100000 %08X\nR 80100000 20\nF 80100020 %08X\nR 80100020 10\n",
                  overlay_test::ram_crc(kDspPhys, 32), overlay_test::ram_crc(kDspPhys + 32, 16));
    return text;
}

// The cache with the library and its code in RAM; the loader is started by each test, after the
// environment it wants.
class OverlayDispatch : public testing::Test {
protected:
    // The code goes into RAM before LibraryFiles, whose manifest takes its checksums from there. A
    // failed assertion inside LibraryFiles leaves only that helper, but gtest then skips the test
    // body.
    void SetUp() override
    {
        saved_cps_ = g_psx_cps_mode;
        g_psx_cps_mode = 1;
        dirty_ram_interp_reset_for_test();
        dsp_put(kDspPhys, kDspCode);
        dsp_put(kDspPhys + 32, {kJrRa, 0, 0, 0});
        LibraryFiles();
        psx_cpu_state_init(&ctx_);
        ctx_.gpr[31] = kDspReturn;
    }
    // Runs also after a failed assertion, so the mode cannot leak into the next test.
    void TearDown() override { g_psx_cps_mode = saved_cps_; }

    void LibraryFiles()
    {
        const fs_path lib = cache_.toolchain_dir(Compiler::Gcc) / "00100000_00000001.so";
        ASSERT_EQ(overlay_test::build_library(Compiler::Gcc, kDspLibrary, lib), "");
        // Cuts the three characters of ".so" and appends ".ranges", since the manifest carries the
        // library's base name.
        std::FILE* f = std::fopen((lib.string().substr(0, lib.string().size() - 3) + ".ranges").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(dsp_manifest().c_str(), f);
        std::fclose(f);
    }

    // One dispatch as the route would make it, the context's PC cleared first.
    int Dispatch(uint32_t pc)
    {
        // The native body copies pc into v1, so pc needs a known value. The starting v1 of 0xDEAD
        // is neither 0 nor a resume address, which shows whether the body wrote it; v0 = 0 does
        // the same for 0x77.
        ctx_.pc = 0;
        ctx_.gpr[2] = 0;
        ctx_.gpr[3] = 0xDEAD;
        return overlay_loader_dispatch(&ctx_, pc);
    }

    using fs_path = std::filesystem::path;
    overlay_test::LoaderCache cache_;
    CPUState ctx_{};
    int32_t saved_cps_ = 0;
};

}  // namespace

TEST_F(OverlayDispatch, ExactAndInteriorEntriesRunNatively)
{
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    ASSERT_EQ(Dispatch(kDspEntry), 1) << "the region's library is loaded on the first miss";
    EXPECT_EQ(ctx_.pc, kDspReturn);
    EXPECT_EQ(ctx_.gpr[2], 0x77u);
    EXPECT_EQ(ctx_.gpr[3], 0u) << "an exact entry leaves the context's PC as it was";

    // Offset 8 is the third instruction and has no export of its own; the function whose range
    // covers it is entered, with the wanted PC left in ctx->pc.
    ASSERT_EQ(Dispatch(kDspEntry + 8), 1);
    EXPECT_EQ(ctx_.gpr[3], kDspEntry + 8) << "an interior PC is handed over, segment bits and all";
    EXPECT_EQ(ctx_.pc, kDspReturn);
    EXPECT_EQ(ctx_.gpr[2], 0x77u);

    g_psx_cps_mode = 0;
    EXPECT_EQ(Dispatch(kDspEntry + 8), 0) << "no interior entries outside range-entry mode";
    // Only the two calls that returned 1 are counted, not the refused one.
    EXPECT_EQ(overlay_dispatch_counters().native, 2u);
    EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
    EXPECT_EQ(overlay_active_depth(), 0);
}

TEST_F(OverlayDispatch, AWriteWithOtherBytesSendsTheNextCallToTheInterpreter)
{
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    ASSERT_EQ(Dispatch(kDspEntry), 1);

    // Goes through the store path, so the loader does see this write and must compare contents,
    // not merely notice it.
    psx_write_word(kDspEntry + 4, kAddiuV0V0One);  // the same bytes again
    EXPECT_EQ(Dispatch(kDspEntry), 1) << "identical bytes keep the function";
    EXPECT_EQ(ctx_.gpr[2], 0x77u);

    // The second instruction now adds 2, so the interpreted sum is 1 + 2 + 4 = 7 instead of 6.
    psx_write_word(kDspEntry + 4, kAddiuV0V0Two);
    // Cleared by hand, because dirty_ram_dispatch is called here in place of the helper; it is the
    // route that can fall back to the interpreter.
    ctx_.pc = 0;
    ctx_.gpr[2] = 0;
    const uint64_t interpreted = g_dirty_ram_insns_run;
    ASSERT_EQ(dirty_ram_dispatch(&ctx_, kDspEntry, 0), 1);
    EXPECT_EQ(ctx_.gpr[2], 7u) << "the interpreter ran the new code";
    EXPECT_EQ(ctx_.pc, kDspReturn);
    // Six addiu, the jr and its delay slot make 8. The counter keeps running, so only the
    // difference counts.
    EXPECT_EQ(g_dirty_ram_insns_run - interpreted, 8u);
    EXPECT_EQ(overlay_dispatch_counters().native, 2u);

    // Whether the function may run depends on the present bytes, so restoring them is enough;
    // nothing is loaded again by the test.
    psx_write_word(kDspEntry + 4, kAddiuV0V0One);
    EXPECT_EQ(Dispatch(kDspEntry), 1) << "the old bytes back: native again";
}

TEST_F(OverlayDispatch, NativeOffCountsWhatWouldHaveRun)
{
    ScopedEnv off("PSX_OVERLAY_NATIVE_OFF", "1");
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
    EXPECT_EQ(Dispatch(kDspEntry), 0);
    EXPECT_EQ(Dispatch(kDspEntry + 8), 0);
    EXPECT_EQ(ctx_.gpr[2], 0u) << "nothing native ran";
    const OverlayDispatchCounters c = overlay_dispatch_counters();
    // One exact and one interior call, each refused and each counted.
    EXPECT_EQ(c.would_run_native, 2u);
    EXPECT_EQ(c.native, 0u);
    EXPECT_EQ(c.native_calls_total, 0u);
    EXPECT_EQ(overlay_loader_load_stats().loaded_paths, 1) << "libraries still load and validate";
    EXPECT_GE(overlay_find_exact(kDspPhys), 0);

    // The switch works while the loader runs: the library is already loaded and validated, so the
    // next call goes native.
    EXPECT_EQ(overlay_loader_set_native_exec(1), 1);
    EXPECT_EQ(Dispatch(kDspEntry), 1);
}

TEST_F(OverlayDispatch, BlocklistStopsEntriesAndInteriorPcs)
{
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    EXPECT_EQ(overlay_loader_native_block_add(kDspEntry + 8), 1u);
    // The call returns the number of entries. 0xA0100008 and 0x80100008 both reduce to 0x100008,
    // so the list does not grow.
    EXPECT_EQ(overlay_loader_native_block_add(0xA0100008u), 1u) << "the same physical address";
    EXPECT_EQ(Dispatch(kDspEntry + 8), 0);
    EXPECT_EQ(Dispatch(kDspEntry + 12), 1) << "another interior PC of the function";
    EXPECT_EQ(overlay_loader_native_block_add(kDspEntry), 2u);
    EXPECT_EQ(Dispatch(kDspEntry + 12), 0) << "a blocked entry stops its interior PCs too";
    EXPECT_EQ(Dispatch(kDspEntry), 0);
    // The refused calls at +8, at +12 after the entry was blocked, and at the entry itself; the
    // +12 call that ran is not a hit.
    EXPECT_EQ(overlay_loader_native_block_hits(), 3u);
    // Two entries exist already and these 62 addresses, 0x1000 to 0x3E000, are all new, which
    // fills the list to 64. The next new address gets the failure value.
    for (uint32_t a = 1; a <= 62; ++a) {
        overlay_loader_native_block_add(0x1000u * a);
    }
    EXPECT_EQ(overlay_loader_native_block_add(0x1000u * 63), 0xFFFFFFFFu) << "64 entries at most";
    overlay_loader_native_block_clear();
    EXPECT_EQ(overlay_loader_native_block_list(nullptr, 0), 0);
    EXPECT_EQ(Dispatch(kDspEntry), 1);
}

TEST_F(OverlayDispatch, EnvironmentSeedsTheBlocklist)
{
    // Commas, spaces and tabs separate the values. The repeated address is stored once and the 0
    // is skipped, so four values leave two, in their order and in physical form.
    ScopedEnv list("PSX_NATIVE_BLOCK", "0x80100000, 0x80100000\t0 0x80100020");
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    uint32_t seeded[4] = {};
    ASSERT_EQ(overlay_loader_native_block_list(seeded, 4), 2);
    EXPECT_EQ(seeded[0], kDspPhys);
    EXPECT_EQ(seeded[1], kDspPhys + 32);
    EXPECT_EQ(Dispatch(kDspEntry), 0);
}

TEST_F(OverlayDispatch, ARateLimitOfFourChecksEveryFourthTime)
{
    ScopedEnv rate("PSX_OVERLAY_IRQ_RATELIMIT", "4");
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 4 call(s)");
    // Offset 32 is the second function's own entry; its body asks for an interrupt check twelve
    // times.
    ASSERT_EQ(Dispatch(kDspEntry + 32), 1);
    uint64_t unit = 0, suppressed = 0, none = 0, sr = 0, deliv = 0, entered = 0;
    overlay_loader_get_ci_skip_diag(&unit, &suppressed, &none, &sr, &deliv, &entered);
    // Of twelve checks the 4th, 8th and 12th pass, so 12 - 3 = 9 are held back.
    EXPECT_EQ(suppressed, 9u);
    EXPECT_EQ(none, 3u) << "the fourth, eighth and twelfth went on to find nothing pending";
    int flag = 0;
    uint32_t limit = 0;
    uint64_t counted = 0;
    overlay_loader_get_irq_suppress(&flag, &limit, &counted);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(limit, 4u);
    EXPECT_EQ(counted, 9u);

    // Called from interpreted code, the function runs as one unit: no check at all.
    ctx_.pc = 0;
    ASSERT_EQ(overlay_loader_call_native(&ctx_, kDspEntry + 32), 1);
    // Outputs that are not wanted may be null. The counters add up over calls, so suppressed still
    // reads 9 while the twelve new checks all land in unit.
    overlay_loader_get_ci_skip_diag(&unit, &suppressed, &none, nullptr, nullptr, nullptr);
    EXPECT_EQ(unit, 12u);
    EXPECT_EQ(suppressed, 9u);
    EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
}

namespace {

// A native body receives only the CPU state, so what it sees goes back to the test through these
// variables.
int s_dsp_depth = 0;
int s_dsp_max_depth = 0;
int s_dsp_active_at_max = 0;
uint32_t s_dsp_inprogress_at_max = 0;

// Calls itself through dispatch until 70 calls nest, as guest calls from native code do.
void dsp_nesting_body(CPUState* ctx)
{
    ++s_dsp_depth;
    // Each deeper call overwrites the snapshot, so the values left at the end are those seen at
    // depth 70.
    if (s_dsp_depth > s_dsp_max_depth) {
        s_dsp_max_depth = s_dsp_depth;
        s_dsp_active_at_max = overlay_active_depth();
        s_dsp_inprogress_at_max = overlay_loader_native_inprogress();
    }
    // 70 is chosen against the 64 places of the active stack, so the last six calls run without a
    // place of their own.
    if (s_dsp_depth < 70) {
        ctx->pc = 0;
        EXPECT_EQ(overlay_loader_dispatch(ctx, 0x80120000u), 1);
    }
    // Each level has to set this itself, as that is how a native function returns; ra never
    // changes, so they all go back to the same address.
    ctx->pc = ctx->gpr[31];
    --s_dsp_depth;
}

}  // namespace

TEST_F(OverlayDispatch, SeventyNestedCallsUnwind)
{
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    ASSERT_GE(dsp_register_return_only(dsp_nesting_body), 0);

    ASSERT_EQ(Dispatch(0x80120000u), 1);
    EXPECT_EQ(s_dsp_max_depth, 70);
    EXPECT_EQ(s_dsp_active_at_max, 64) << "the active stack holds 64";
    EXPECT_EQ(s_dsp_inprogress_at_max, 0x120000u);
    // The depth stopped at 64 while 70 calls returned, so a wrong balance of pushes and pops would
    // show here.
    EXPECT_EQ(overlay_active_depth(), 0);
    EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
    EXPECT_EQ(ctx_.pc, kDspReturn);
    EXPECT_EQ(overlay_dispatch_counters().native_calls_total, 70u);

    std::vector<char> buf(1 << 16);
    overlay_loader_dump_native_ring(buf.data(), int(buf.size()));
    overlay_test::Json ring;
    std::string error;
    ASSERT_TRUE(overlay_test::JsonReader::parse(buf.data(), &ring, &error)) << error;
    // An assertion, because the loop and the access to element 0 depend on the size. The ring also
    // holds the calls beyond the 64th.
    ASSERT_EQ(ring["recent"].items.size(), 70u);
    for (const overlay_test::Json& rec : ring["recent"].items) {
        EXPECT_EQ(rec["returned"].number, 1);
        EXPECT_EQ(rec["addr"].text, "0x00120000");
    }
    EXPECT_EQ(ring["recent"][0]["seq"].number, 70) << "newest first";
}

namespace {

// The starting values -1 and 1 differ from the expected 3, 0 and 0, so a body that never reaches
// the third call fails the test.
int s_dsp_escape_calls = 0;
int s_dsp_depth_before_escape = -1;
int s_dsp_depth_after_escape = -1;
uint32_t s_dsp_inprogress_after_escape = 1;

void dsp_escaping_body(CPUState* ctx)
{
    // Calls one and two nest another dispatch; the third finds three active calls and clears the
    // record. No long jump is made, so the three frames still return normally afterwards.
    if (++s_dsp_escape_calls < 3) {
        overlay_loader_dispatch(ctx, 0x80120000u);
        return;
    }
    // What the scheduler does before it lands by a long jump that skips every native frame.
    s_dsp_depth_before_escape = overlay_active_depth();
    overlay_loader_shadow_scheduler_escape_fixup();
    s_dsp_depth_after_escape = overlay_active_depth();
    s_dsp_inprogress_after_escape = overlay_loader_native_inprogress();
}

}  // namespace

TEST_F(OverlayDispatch, ALongJumpOutOfNativeCodeForgetsTheCallsItSkipped)
{
    ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg();
    ASSERT_GE(dsp_register_return_only(dsp_escaping_body), 0);
    // The result is not checked; only what the third call recorded matters.
    Dispatch(0x80120000u);
    EXPECT_EQ(s_dsp_depth_before_escape, 3);
    EXPECT_EQ(s_dsp_depth_after_escape, 0) << "a stale entry would blacklist its function at the next store";
    EXPECT_EQ(s_dsp_inprogress_after_escape, 0u);
}
