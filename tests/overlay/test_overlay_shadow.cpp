// The shadow diff: a native function checked against the interpreter on the same input. The
// "native" bodies here run the interpreter themselves (its replay serves their loads from the
// recording), so a clean one agrees with the reference in every field, cycles and load latencies
// included; a faulty one adds one to v0.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "overlay/overlay_loader_internal.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_icache.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/overlay/json_check.h"
#include "tests/overlay/overlay_test_libs.h"

namespace {

// A small MIPS function is placed in RAM, registered with a native body and dispatched through the
// overlay loader with the shadow diff switched on. The interpreter's run is the reference, and the
// native body is then replayed against it. The tests follow what happens to the function
// afterwards: a mismatch leaves it to the interpreter, an interrupt skips one comparison, and 32
// agreeing calls let it run natively unless a diff address selects it. Results are read from the
// CPU state, the counters and the JSON summary. The environment variables have to be set before
// the loader is initialised.
constexpr uint32_t kShdEntry = 0x80100000u;
// The same place as kShdEntry, as an offset into RAM for direct copies and for the checksum.
constexpr uint32_t kShdPhys = 0x100000u;
constexpr uint32_t kShdReturn = 0x80010000u;

// v0 = 1 + 5, with a store and a load of a scratch word on the way.
const std::vector<uint32_t> kShdCode = {
    0x24020001u,  // addiu v0, zero, 1
    0x3C088010u,  // lui t0, 0x8010
    0xAD020100u,  // sw v0, 0x100(t0)
    0x8D090100u,  // lw t1, 0x100(t0)
    0x24420005u,  // addiu v0, v0, 5
    0x03E00008u,  // jr ra
    0x00000000u,  // nop
};

// Counts the runs of either native body, which lets a test prove that a dispatch did not reach
// native code. SetUp clears it.
int s_shd_native_calls = 0;

void shd_clean_body(CPUState* ctx)
{
    ++s_shd_native_calls;
    // The route would find this very function again: it must interpret.
    const int native = overlay_loader_get_native_exec();
    overlay_loader_set_native_exec(0);
    dirty_ram_dispatch(ctx, kShdEntry, ctx->gpr[31]);
    // Puts back the setting found on entry, not a fixed 1, so the body leaves the loader as its
    // caller had it.
    overlay_loader_set_native_exec(native);
}

// Runs the clean body first, so the stores, loads and cycles still agree and v0 is the only
// difference: 7 instead of 6.
void shd_faulty_body(CPUState* ctx)
{
    shd_clean_body(ctx);
    ctx->gpr[2] += 1;
}

// Sets an environment variable for the length of a scope. Only the pointer to the name is kept, so
// the name must outlive the object, as the literals used here do. The variable is removed at the
// end, not returned to an earlier value.
class ShdEnv {
public:
    ShdEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ShdEnv() { unsetenv(name_); }
    // A copy would remove the variable when it was destroyed, while the original was still in
    // scope.
    ShdEnv(const ShdEnv&) = delete;
    ShdEnv& operator=(const ShdEnv&) = delete;

private:
    const char* name_;
};

std::string shd_summary_text()
{
    std::vector<char> buf(1 << 16);
    overlay_loader_dump_shadow(buf.data(), int(buf.size()));
    return buf.data();
}

class OverlayShadow : public testing::Test {
protected:
    void SetUp() override
    {
        saved_cps_ = g_psx_cps_mode;
        g_psx_cps_mode = 1;
        dirty_ram_interp_reset_for_test();
        // The interpreter charges no instruction fetches while it replays, which the bodies here
        // do: with the cache off, fetches cost nothing in either run.
        psx_icache_reset();
        g_psx_icache_active = 0;
        // The code must be in RAM before Register runs, since the checksum is taken from RAM.
        std::memcpy(memory_get_ram_ptr() + kShdPhys, kShdCode.data(), kShdCode.size() * 4);
        s_shd_native_calls = 0;
    }
    void TearDown() override
    {
        g_psx_cps_mode = saved_cps_;
        // Cleared here as well as in the interrupt test, because a failed ASSERT there returns
        // before its own clean-up and would leave the line pending for the next test.
        i_stat = 0;
        i_mask = 0;
    }

    // Describes the function as a manifest record would: one range of 7 words, 28 bytes, with the
    // checksum of what RAM holds now. Returns the candidate's index, which the tests require to be
    // 0 or more.
    int Register(OverlayNativeFn body)
    {
        OverlayManifestEntry r{};
        r.entry = kShdEntry;
        r.checksum = overlay_test::ram_crc(kShdPhys, uint32_t(kShdCode.size() * 4));
        r.has_function_line = 1;
        r.range_start[0] = kShdEntry;
        r.range_length[0] = uint32_t(kShdCode.size() * 4);
        r.range_count = 1;
        return overlay_candidate_register(-1, OVERLAY_TIER_GCC, r.entry, body, &r);
    }

    // Starts each call from a fresh CPU state, so repeated calls have identical input. The result
    // is 1 when the loader ran the call and 0 when it is left to the interpreter.
    int Dispatch()
    {
        psx_cpu_state_init(&ctx_);
        ctx_.gpr[31] = kShdReturn;
        ctx_.gpr[29] = 0x801FFF00u;
        return overlay_loader_dispatch(&ctx_, kShdEntry);
    }

    // A summary that does not parse is reported as a failure without ending the test, and whatever
    // was read is returned.
    static overlay_test::Json Summary()
    {
        std::vector<char> buf(1 << 16);
        overlay_loader_dump_shadow(buf.data(), int(buf.size()));
        overlay_test::Json j;
        std::string error;
        EXPECT_TRUE(overlay_test::JsonReader::parse(buf.data(), &j, &error)) << error;
        return j;
    }

    overlay_test::LoaderCache cache_;
    // Kept in the fixture so that a test can inspect the registers after Dispatch returns.
    CPUState ctx_{};
    int32_t saved_cps_ = 0;
};

}  // namespace

TEST_F(OverlayShadow, AWrongV0IsOneRecordAndTheInterpreterFromThenOn)
{
    ShdEnv diff("PSX_OVERLAY_DIFF", "1");
    ASSERT_TRUE(cache_.init());
    EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
    const int ci = Register(shd_faulty_body);
    ASSERT_GE(ci, 0);

    ASSERT_EQ(Dispatch(), 1) << "the diff ran the call";
    EXPECT_EQ(ctx_.gpr[2], 6u) << "the interpreter's result stands";
    // t1 holds the word that the function stored and loaded back.
    EXPECT_EQ(ctx_.gpr[9], 1u);
    EXPECT_EQ(ctx_.pc, kShdReturn);
    uint32_t stored = 0;
    // The scratch word lies 0x100 bytes past the entry, well beyond the 28 bytes of code, so the
    // store does not alter the checksummed range.
    std::memcpy(&stored, memory_get_ram_ptr() + kShdPhys + 0x100, 4);
    EXPECT_EQ(stored, 1u) << "the reference's store happened once; the replay wrote nothing";

    overlay_test::Json s = Summary();
    EXPECT_EQ(s["shadow_calls"].number, 1);
    EXPECT_EQ(s["divergences"].number, 1);
    ASSERT_EQ(s["records"].items.size(), 1u);
    const overlay_test::Json& rec = s["records"][0];
    EXPECT_EQ(rec["kind"].number, 2);
    // Both numbers name register 2, which is v0, the one the faulty body changes.
    EXPECT_EQ(rec["index"].number, 2);
    EXPECT_EQ(rec["reg"].number, 2);
    EXPECT_EQ(rec["reg_native"].text, "0x00000007");
    EXPECT_EQ(rec["reg_interp"].text, "0x00000006");
    EXPECT_EQ(rec["addr"].text, "0x00100000");
    EXPECT_EQ(rec["trace_ops"].number, 2) << "one store and one load recorded";
    EXPECT_EQ(rec["replay_ops"].number, 2);
    EXPECT_EQ(rec["ram_off"].number, -1);

    std::vector<char> detail(4096);
    overlay_loader_dump_shadow_detail(detail.data(), int(detail.size()));
    overlay_test::Json d;
    std::string error;
    ASSERT_TRUE(overlay_test::JsonReader::parse(detail.data(), &d, &error)) << error;
    EXPECT_EQ(d["captured"].number, 1);
    ASSERT_EQ(d["regs"].items.size(), 1u);
    EXPECT_EQ(d["regs"][0]["name"].text, "v0");

    // Taken after the diffed call, so any further native run would change the count.
    const int natives = s_shd_native_calls;
    EXPECT_EQ(Dispatch(), 0) << "pinned to the interpreter";
    EXPECT_EQ(Dispatch(), 0);
    EXPECT_EQ(s_shd_native_calls, natives);
    EXPECT_EQ(Summary()["records"].items.size(), 1u);
    // The code touches nothing but RAM, yet the flag is set: after a mismatch it marks the
    // candidate too.
    EXPECT_EQ(overlay_candidate(ci)->device_touch, 1);
}

TEST_F(OverlayShadow, AnInterruptDuringTheReferenceSkipsTheComparison)
{
    ShdEnv diff("PSX_OVERLAY_DIFF", "1");
    ASSERT_TRUE(cache_.init());
    const int ci = Register(shd_faulty_body);
    ASSERT_GE(ci, 0);

    // A pending, enabled line: the interpreter's entry poll takes it inside the reference run.
    psx_cpu_state_init(&ctx_);
    i_mask = 1;
    i_stat = 1;
    // Bit 0 of the status register enables interrupts and bit 10 lets the hardware line through.
    // Together with the matching bits in i_stat and i_mask this makes the interrupt deliverable.
    // The Dispatch helper can't be used here, as it would reset this register.
    ctx_.cop0[PSX_COP0_SR] = 0x401;
    ctx_.gpr[31] = kShdReturn;
    ctx_.gpr[29] = 0x801FFF00u;
    ASSERT_EQ(overlay_loader_dispatch(&ctx_, kShdEntry), 1);
    // The line is dropped so that the next dispatch runs undisturbed and can be compared.
    i_stat = 0;
    i_mask = 0;
    uint64_t calls = 0, divergences = 0;
    overlay_loader_get_shadow_summary(&calls, &divergences, nullptr);
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(divergences, 0u) << "not compared";
    EXPECT_EQ(Summary()["skipped_device"].number, 1);
    EXPECT_EQ(s_shd_native_calls, 0) << "no native replay";

    // The faulty body now diverges, which shows that the skipped call neither settled the
    // function's fate nor turned the diff off for it.
    ASSERT_EQ(Dispatch(), 1);
    overlay_loader_get_shadow_summary(&calls, &divergences, nullptr);
    EXPECT_EQ(calls, 2u) << "the next call is diffed again";
    EXPECT_EQ(divergences, 1u);
}

TEST_F(OverlayShadow, ThirtyTwoCleanPassesThenNative)
{
    ShdEnv diff("PSX_OVERLAY_DIFF", "1");
    ASSERT_TRUE(cache_.init());
    const int ci = Register(shd_clean_body);
    ASSERT_GE(ci, 0);
    // Each agreeing call adds one pass, and v0 stays 6 throughout because the reference's result
    // is the one kept.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(Dispatch(), 1) << i << shd_summary_text();
        ASSERT_EQ(ctx_.gpr[2], 6u);
    }
    EXPECT_EQ(overlay_candidate(ci)->diff_passes, 32u);
    overlay_test::Json s = Summary();
    EXPECT_EQ(s["shadow_calls"].number, 32);
    EXPECT_EQ(s["divergences"].number, 0) << "cycles, latencies and stores all agreed";
    EXPECT_EQ(s["skipped_device"].number, 0);
    // The native replays made by the diff are not counted as native calls.
    EXPECT_EQ(overlay_dispatch_counters().native_calls_total, 0u);

    // The 33rd call is the first one past the limit: the native counter moves while shadow_calls
    // stays at 32.
    ASSERT_EQ(Dispatch(), 1);
    EXPECT_EQ(overlay_dispatch_counters().native_calls_total, 1u) << "now it runs natively";
    EXPECT_EQ(Summary()["shadow_calls"].number, 32);
    EXPECT_EQ(ctx_.gpr[2], 6u);
}

TEST_F(OverlayShadow, ADiffAddressKeepsItsFunctionDiffed)
{
    ShdEnv diff("PSX_OVERLAY_DIFF", "1");
    // The address is entry + 0x10, the fifth instruction, so selection has to test the whole range
    // 0x80100000 to 0x8010001B and not just the entry.
    ShdEnv addr("PSX_OVERLAY_DIFF_ADDR", "0x80100010");
    ASSERT_TRUE(cache_.init());
    EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80100010");
    const int ci = Register(shd_clean_body);
    ASSERT_EQ(cand_selected_for_diff(ci), 1) << "the address lies inside its range";
    // 34 calls go two past the 32 passes that would otherwise release the function, and all of
    // them are still diffed.
    for (int i = 0; i < 34; ++i) {
        ASSERT_EQ(Dispatch(), 1);
    }
    EXPECT_EQ(Summary()["shadow_calls"].number, 34);
    EXPECT_EQ(overlay_dispatch_counters().native_calls_total, 0u);
    EXPECT_EQ(Summary()["interior_gated"].number, 0);
    EXPECT_EQ(overlay_loader_dispatch(&ctx_, kShdEntry + 8), 0) << "an interior entry is not diffed but interpreted";
    EXPECT_EQ(Summary()["interior_gated"].number, 1);
}
