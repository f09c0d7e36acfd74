// Library code as the recompiler's library mode writes it, on the paths a test program never
// takes: traps the host table cannot raise are handed to the interpreter with the guest state as
// it was before the trapping instruction, a PC without a resume point is reported and touches
// nothing, cycles counted before a store wait in the library until its flush charges them, and a
// widescreen cull site compares through the host's margin as the interpreter does.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu_ws_cull.h"
#include "overlay/overlay_host.h"
#include "overlay/overlay_loader_internal.h"
#include "overlay/overlay_posix.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/mips_words.h"
#include "tests/support/temp_files.h"
#include "tools/recompiler/library.h"

namespace fs = std::filesystem;

namespace {

// Guest instruction words are translated, built by GCC or TCC and called natively, and the
// resulting CPUState, cycle clock and loader reports are checked. Each test builds a window,
// asserts that error() is empty, takes a context from lib_context() and calls the entry's function
// with it. A pc of 0 runs the function from its start; another pc asks it to resume there. The
// clock, the bad entry flag, the margin override and the flush pointer are shared by the whole
// process, so tests take clock differences and set or restore the rest around their calls.
constexpr uint32_t kLibBase = 0x80030000u;
// Outside every window built here, so a final pc with this value shows that the function left
// through ra.
constexpr uint32_t kLibReturn = 0x80000F00u;

constexpr uint32_t kLibJrRa = mw::jr(mw::ra);
constexpr uint32_t kLibNop = mw::nop;
// Opcode field zero and 0x0D in the low six bits make a BREAK; the code 7 sits at bit 16, giving
// the word 0x0007000D.
constexpr uint32_t kLibBreak7 = 7u << 16 | 0x0D;

// A window of code translated, compiled and loaded on its own (not through the cache), its host
// table handed over.
class LibraryModeWindow {
public:
    // A failed build or open is kept as text and ends the constructor early, with flush_ still
    // null. A test must therefore assert on error() before it calls function() or flush().
    LibraryModeWindow(overlay_test::Compiler compiler, const std::vector<uint32_t>& words,
                      const std::vector<uint32_t>& entries, const std::vector<uint32_t>& slti_sites = {},
                      const std::vector<uint32_t>& slti_lower_sites = {})
    {
        OverlayWindow w;
        w.load_addr = kLibBase;
        w.cull_slti_sites = slti_sites;
        w.cull_slti_lower_sites = slti_lower_sites;
        for (uint32_t word : words) {
            // Lowest byte first, as the guest keeps its words: 0x0007000D becomes 0D 00 07 00.
            for (int i = 0; i < 4; ++i) w.bytes.push_back(uint8_t(word >> (8 * i)));
        }
        w.entries = entries;
        lib_ = translate_overlay_window(w);
        const fs::path so = dir_ / "window.so";
        error_ = overlay_test::build_library(compiler, lib_.source, so);
        if (!error_.empty()) {
            return;
        }
        char msg[256] = {};
        handle_ = psx_overlay_posix_library_open(so.c_str(), msg, sizeof msg);
        if (!handle_) {
            error_ = msg;
            return;
        }
        auto init = reinterpret_cast<OverlayInitFn>(psx_overlay_posix_library_symbol(handle_, OVERLAY_EXPORT_INIT));
        flush_ = reinterpret_cast<OverlayFlushCyclesFn>(
            psx_overlay_posix_library_symbol(handle_, OVERLAY_EXPORT_FLUSH_CYCLES));
        // Has to come before any translated function is called, since that code reaches the host
        // through this table.
        init(overlay_host_table());
    }
    // The body runs before the members are destroyed, so the library is closed while the directory
    // holding window.so still exists. Pointers from function() and flush() end here too.
    ~LibraryModeWindow() { psx_overlay_posix_library_close(handle_); }
    // A copy would close the same handle a second time.
    LibraryModeWindow(const LibraryModeWindow&) = delete;
    LibraryModeWindow& operator=(const LibraryModeWindow&) = delete;

    const std::string& error() const { return error_; }
    const OverlayLibrarySource& library() const { return lib_; }
    OverlayNativeFn function(uint32_t entry) const { return psx_overlay_posix_library_entry(handle_, entry); }
    OverlayFlushCyclesFn flush() const { return flush_; }

private:
    test_support::TempDir dir_;
    OverlayLibrarySource lib_;
    OverlayLibrary* handle_ = nullptr;
    OverlayFlushCyclesFn flush_ = nullptr;
    std::string error_;
};

// The stack pointer lies near the top of main RAM, so a store at 0(sp) lands in real memory, and
// ra holds the address that marks a normal return.
CPUState lib_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.pc = 0;
    ctx.gpr[29] = 0x801FFF00u;
    ctx.gpr[31] = kLibReturn;
    return ctx;
}

}  // namespace

TEST(OverlayLibraryMode, AnOverflowingAddIsHandedOverBeforeItsStep)
{
    // t0 = 0x7FFFFFFF; t2 = 5; t1 = t0 + a0 (ADD); return.
    const std::vector<uint32_t> code = {mw::lui(mw::t0, 0x7FFF), mw::ori(mw::t0, mw::t0, 0xFFFF),
                                        mw::addiu(mw::t2, mw::zero, 5), mw::add(mw::t1, mw::t0, mw::a0), kLibJrRa, kLibNop};
    LibraryModeWindow w(overlay_test::Compiler::Gcc, code, {kLibBase});
    ASSERT_EQ(w.error(), "");
    ASSERT_NE(w.function(kLibBase), nullptr);

    CPUState ctx = lib_context();
    // 0x7FFFFFFF + 1 leaves the signed range, so ADD must trap. It is the fourth word, hence the
    // expected pc of base + 12.
    ctx.gpr[4] = 1;
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(ctx.pc, kLibBase + 12) << "the interpreter raises the trap at the ADD";
    EXPECT_EQ(ctx.gpr[9], 0u) << "its destination unwritten";
    // Work done before the trap must already be in the guest state, because the interpreter goes
    // on from there and does not repeat it.
    EXPECT_EQ(ctx.gpr[10], 5u);

    ctx = lib_context();
    // 0x7FFFFFFF + 0xFFFFFFFF carries out of 32 bits but does not overflow as signed: the sum is
    // 0x7FFFFFFE, so the same ADD completes.
    ctx.gpr[4] = uint32_t(-1);
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(ctx.pc, kLibReturn);
    EXPECT_EQ(ctx.gpr[9], 0x7FFFFFFEu);
}

TEST(OverlayLibraryMode, ABreakIsLeftToTheInterpreter)
{
    // if (a0 == 0) return; break 7 (what a division by zero check does).
    const std::vector<uint32_t> code = {mw::beq(mw::a0, mw::zero, 2), kLibNop, kLibBreak7, kLibJrRa, kLibNop};
    LibraryModeWindow w(overlay_test::Compiler::Tcc, code, {kLibBase});
    ASSERT_EQ(w.error(), "");
    // Ranges are half-open, from start up to but not including start + length.
    for (const auto& [start, length] : w.library().functions.at(0).ranges) {
        EXPECT_FALSE(kLibBase + 8 >= start && kLibBase + 8 < start + length) << "the BREAK is no code of the function";
    }
    CPUState ctx = lib_context();
    ctx.gpr[4] = 0;
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(ctx.pc, kLibReturn);
    ctx = lib_context();
    ctx.gpr[4] = 1;
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(ctx.pc, kLibBase + 8);
}

TEST(OverlayLibraryMode, APcWithoutResumePointIsReportedAndTouchesNothing)
{
    const std::vector<uint32_t> code = {mw::addiu(mw::v0, mw::zero, 1), mw::addiu(mw::v0, mw::v0, 1), kLibJrRa, kLibNop};
    LibraryModeWindow w(overlay_test::Compiler::Tcc, code, {kLibBase});
    ASSERT_EQ(w.error(), "");
    CPUState ctx = lib_context();
    // Gives 0x00030004, the second instruction. It lies inside the function, but execution cannot
    // be resumed there.
    ctx.pc = kLibBase + 4 - 0x80000000u;  // any segment names the same PC
    const CPUState before = ctx;
    const uint64_t clock = psx_get_cycle_count();
    g_native_bad_entry = 0;
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(g_native_bad_entry, 1);
    // The whole context is compared, so a changed register, pc or callback would show.
    EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
    EXPECT_EQ(psx_get_cycle_count(), clock);
    uint32_t owner = 0, pc = 0;
    overlay_loader_bad_entry_stats(&owner, &pc, nullptr);
    EXPECT_EQ(owner, kLibBase);
    // The owner is reported as the function's entry, but the pc just as the context held it, with
    // its segment bits unchanged.
    EXPECT_EQ(pc, kLibBase + 4 - 0x80000000u);

    ctx = lib_context();
    ctx.pc = kLibBase | 0xA0000000u;  // its own entry, in KSEG1
    g_native_bad_entry = 0;
    w.function(kLibBase)(&ctx);
    EXPECT_EQ(g_native_bad_entry, 0);
    // 1 + 1: both additions ran, so 0xA0030000 was taken as the start of the function.
    EXPECT_EQ(ctx.gpr[2], 2u);
    EXPECT_EQ(ctx.pc, kLibReturn);
}

namespace {

// The store callback receives just an address and a value, so the flush pointer and both
// measurements pass through these variables.
OverlayFlushCyclesFn s_store_flush = nullptr;
uint64_t s_flushed_at_store = 0;
uint64_t s_flushed_again = 0;

// Stands in for the guest's word store and flushes twice. The first clock difference is what the
// library had held back; the second must be zero, or cycles would be charged twice. The store
// itself is then done.
void counting_store(uint32_t address, uint32_t value)
{
    const uint64_t before = psx_get_cycle_count();
    s_store_flush();
    const uint64_t flushed = psx_get_cycle_count();
    s_store_flush();
    s_flushed_at_store = flushed - before;
    s_flushed_again = psx_get_cycle_count() - flushed;
    psx_write_word(address, value);
}

}  // namespace

TEST(OverlayLibraryMode, CyclesCountedBeforeAStoreWaitForTheFlush)
{
    const std::vector<uint32_t> code = {mw::addiu(mw::t0, mw::zero, 1), mw::addiu(mw::t0, mw::t0, 2),
                                        mw::addiu(mw::t0, mw::t0, 3), mw::sw(mw::t0, 0, mw::sp), kLibJrRa, kLibNop};
    LibraryModeWindow w(overlay_test::Compiler::Tcc, code, {kLibBase});
    ASSERT_EQ(w.error(), "");
    // Must be set before the function runs, because counting_store calls through it.
    s_store_flush = w.flush();
    CPUState ctx = lib_context();
    ctx.write_word = counting_store;
    const uint64_t start = psx_get_cycle_count();
    w.function(kLibBase)(&ctx);
    // Three ADDIUs and the SW at one cycle each make 4.
    EXPECT_EQ(s_flushed_at_store, 4u) << "the three additions and the store's own cycle";
    EXPECT_EQ(s_flushed_again, 0u);
    EXPECT_GT(psx_get_cycle_count() - start, 4u) << "the fetch and the rest are charged by the exit";
    EXPECT_EQ(ctx.pc, kLibReturn);
    // The pointer leads into the library that w closes at the end of this scope.
    s_store_flush = nullptr;
}

namespace {

// The margin override is module state of the widescreen hooks: removed again whatever happens.
struct MarginOverride {
    explicit MarginOverride(int pixels) { gpu_ws_set_margin_override(pixels); }
    // -1 means no override, while 0 is a real margin that the first cases use.
    ~MarginOverride() { gpu_ws_set_margin_override(-1); }
};

}  // namespace

TEST(OverlayLibraryMode, CullSitesCompareThroughTheHostMargin)
{
    // t1 = a0 < 320 (wide site), t2 = a0 < -8 (lower site, listed in its KSEG1 form), t3 = a0 < 320
    // (no site); return.
    const uint32_t lower = mw::slti(mw::t2, mw::a0, -8);
    const std::vector<uint32_t> code = {mw::slti(mw::t1, mw::a0, 320), lower, mw::slti(mw::t3, mw::a0, 320),
                                        kLibJrRa, kLibNop};
    const std::vector<uint32_t> wide_sites = {kLibBase};
    const std::vector<uint32_t> lower_sites = {(kLibBase + 4) | 0xA0000000u};
    struct Case {
        int margin;
        int32_t x;
        uint32_t wide, low, plain;
    };
    // With margin 53 the wide limit is 320 + 53 = 373, so 372 passes and 373 does not; the lower
    // limit is -8 - 53 = -61, so -62 passes and -61 does not. The plain column ignores the margin.
    // With margin 0x7FFFFFFF the limits leave 32 bits and must not wrap: INT32_MAX is still below
    // the wide one and INT32_MIN is not below the lower one.
    const Case cases[] = {
        {0, 319, 1, 0, 1},   {0, 320, 0, 0, 0},   {0, -9, 1, 1, 1},     {0, -8, 1, 0, 1},
        {53, 330, 1, 0, 0},  {53, 372, 1, 0, 0},  {53, 373, 0, 0, 0},   {53, -61, 1, 0, 1},
        {53, -62, 1, 1, 1},  {53, INT32_MAX, 0, 0, 0}, {53, INT32_MIN, 1, 1, 1},
        {0x7FFFFFFF, INT32_MAX, 1, 0, 0}, {0x7FFFFFFF, INT32_MIN, 1, 0, 1},
    };
    for (const overlay_test::Compiler compiler : {overlay_test::Compiler::Gcc, overlay_test::Compiler::Tcc}) {
        LibraryModeWindow w(compiler, code, {kLibBase}, wide_sites, lower_sites);
        ASSERT_EQ(w.error(), "");
        for (const Case& c : cases) {
            // Lives for one case and covers the hook calls below as well, so both sides compare
            // with the same margin.
            const MarginOverride margin(c.margin);
            CPUState ctx = lib_context();
            ctx.gpr[mw::a0] = uint32_t(c.x);
            w.function(kLibBase)(&ctx);
            const std::string what = "margin " + std::to_string(c.margin) + ", x " + std::to_string(c.x);
            EXPECT_EQ(ctx.pc, kLibReturn) << what;
            EXPECT_EQ(ctx.gpr[mw::t1], c.wide) << what;
            EXPECT_EQ(ctx.gpr[mw::t2], c.low) << what;
            EXPECT_EQ(ctx.gpr[mw::t3], c.plain) << what;
            // The interpreter's hooks at the same sites.
            EXPECT_EQ(ctx.gpr[mw::t1], uint32_t(psx_ws_cull_slti(c.x, 320))) << what;
            EXPECT_EQ(ctx.gpr[mw::t2], uint32_t(psx_ws_cull_slti_lower(c.x, lower))) << what;
        }
    }
}
