// Per-device digests: each part of the machine changes its own digest and no other.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "cdrom/crc32.h"
#include "runtime/core/memory.h"
#include "savestate/state_digest.h"
#include "tests/runtime/recompiled/boot_state/machine.h"

namespace {

using Digests = std::map<std::string, uint32_t>;

// The core's combined value is left out: it covers all five core parts, so it would turn up beside
// every core change and spoil the comparison. The keys are the same on each call, which changed()
// relies on.
Digests all_digests(CPUState* ctx)
{
    StateDigestParts core;
    netplay_core_digest_parts(ctx, &core);
    SioDigestParts sio;
    netplay_sio_digest_parts(&sio);
    return {{"cpu", core.cpu},       {"clocks", core.clocks},        {"timers", core.timers},
            {"ram", core.ram},       {"dirty", core.dirty},          {"av", netplay_av_digest()},
            {"aux", netplay_aux_digest()}, {"cd", netplay_cdrom_digest()}, {"spad", netplay_spad_digest()},
            {"dma", netplay_dma_digest()}, {"sio_header", sio.header},   {"sio_pads", sio.pads},
            {"sio_cards", sio.cards},      {"sio_pacing", sio.pacing},   {"sio_tail", sio.tail}};
}

// The keys whose values differ.
std::vector<std::string> changed(const Digests& a, const Digests& b)
{
    // Walks the map in key order, so the names come out sorted. A key missing from b makes at()
    // throw instead of passing unnoticed.
    std::vector<std::string> out;
    for (const auto& [k, v] : a) {
        if (b.at(k) != v) {
            out.push_back(k);
        }
    }
    return out;
}

// End offsets of header, pads, cards, pacing and tail, each section starting where the one before
// ends. Pads are bytes 10 to 99 and the tail is 540 to 556, so the pokes at bytes 50 and 550 below
// land in those two.
constexpr SioSnapshotSections kSioSections{10, 100, 400, 540, 557};
SioSnapshotSections g_sections = kSioSections;
// Reads g_sections at the time of the call, so a test can swap the layout without registering
// again.
int sio_sections(SioSnapshotSections* out)
{
    *out = g_sections;
    return 1;
}

class Digest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so a value set by an earlier test is
        // removed here. g_sections is put back below for the same reason.
        unsetenv("PSX_RB_SPU_DIG_REGS_ONLY");
        state_digest_reset_for_test();
        g_sections = kSioSections;
        machine_init(&ctx);
        program_setup(&ctx, 0x5EEDu);
        program_run_frames(&ctx, 1);
        state_digest_register_sio_sections(sio_sections);
    }
    CPUState ctx{};
};

TEST_F(Digest, CombinedIsTheCrcOfTheFiveParts)
{
    StateDigestParts p;
    netplay_core_digest_parts(&ctx, &p);
    uint8_t bytes[20];
    const uint32_t parts[5] = {p.cpu, p.clocks, p.timers, p.ram, p.dirty};
    for (int i = 0; i < 20; ++i) {
        // Lays the parts out low byte first: i = 6 takes bits 16 to 23 of parts[1], the clocks
        // digest.
        bytes[i] = uint8_t(parts[i / 4] >> (8 * (i % 4)));
    }
    EXPECT_EQ(p.combined, crc32_compute(bytes, sizeof bytes));
    EXPECT_EQ(netplay_core_digest(&ctx), p.combined);
    EXPECT_EQ(p.ram, crc32_compute(memory_get_ram_ptr(), 2u << 20));

    netplay_core_digest_parts(nullptr, &p);
    EXPECT_EQ(p.combined, 0u);
    EXPECT_EQ(p.cpu, 0u);
}

TEST_F(Digest, EachChangeShowsOnlyInItsOwnDigest)
{
    struct Case {
        const char* what;
        void (*change)(CPUState*);
        std::vector<std::string> want;
    };
    // COP0 8 expects an empty list while COP0 13 shows up in "cpu", so the CPU digest must not
    // simply hash the whole cop0 array.
    const Case cases[] = {
        {"VRAM byte", [](CPUState*) { vram_poke_untracked(17, 300, 0x7FFF); }, {"av"}},
        {"COP0 8", [](CPUState* c) { c->cop0[8] ^= 0x1000; }, {}},
        {"cause", [](CPUState* c) { c->cop0[13] ^= 0x100; }, {"cpu"}},
        {"GTE control", [](CPUState* c) { c->gte_ctrl[31] ^= 1; }, {"cpu"}},
        {"scratchpad", [](CPUState*) { memory_get_scratchpad_ptr()[5] ^= 1; }, {"spad"}},
        {"RAM", [](CPUState*) { memory_get_ram_ptr()[0x12345] ^= 1; }, {"ram"}},
        {"sound RAM", [](CPUState*) { g_spu_ram.state[100] ^= 1; }, {"aux"}},
        {"MDEC", [](CPUState*) { g_mdec.state[3] ^= 1; }, {"aux"}},
        {"CD-ROM", [](CPUState*) { g_cdrom.state[3] ^= 1; }, {"cd"}},
        {"GPU registers", [](CPUState*) { g_gpu.state[0] ^= 1; }, {"av"}},
        {"pads", [](CPUState*) { g_sio.state[50] ^= 1; }, {"sio_pads"}},
        {"SIO tail", [](CPUState*) { g_sio.state[550] ^= 1; }, {"sio_tail"}},
    };
    for (const Case& c : cases) {
        // The changes are not undone, so each case needs fresh starting digests or it would also
        // report the cases before it.
        const Digests before = all_digests(&ctx);
        c.change(&ctx);
        EXPECT_EQ(changed(before, all_digests(&ctx)), c.want) << c.what;
    }
}

TEST_F(Digest, SerialPortSectionsThatDoNotAddUpGiveNoSectionDigests)
{
    SioDigestParts sio;
    netplay_sio_digest_parts(&sio);
    EXPECT_EQ(sio.pads, crc32_compute(g_sio.state.data() + 10, 90));
    EXPECT_EQ(netplay_sio_digest(), crc32_compute(g_sio.state.data(), 540)) << "up to the end of pacing";

    g_sections = {10, 100, 90, 540, 557};  // an end goes backwards
    netplay_sio_digest_parts(&sio);
    EXPECT_EQ(sio.header + sio.pads + sio.cards + sio.pacing + sio.tail, 0u);
    g_sections = {10, 100, 400, 540, 541};  // not the size written
    netplay_sio_digest_parts(&sio);
    EXPECT_EQ(sio.header, 0u);
    // The last end must equal the 557 bytes written. With the layout rejected, the digest no
    // longer stops at 540 and takes in the tail too.
    EXPECT_EQ(netplay_sio_digest(), crc32_compute(g_sio.state.data(), 557)) << "the whole block";
}

TEST_F(Digest, SoundRamLeftOutOnlyForExactlyOne)
{
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", "1", 1);
    testing::internal::CaptureStderr();
    // The notice is written during this digest call, so the capture has to begin before it.
    const uint32_t before = netplay_aux_digest();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "kestravin: rb SPU digest REGS-ONLY (PSX_RB_SPU_DIG_REGS_ONLY=1 — skip SPU RAM in spu/aux)\n");
    g_spu_ram.state[7] ^= 1;
    EXPECT_EQ(netplay_aux_digest(), before);
    g_spu.state[7] ^= 1;
    EXPECT_NE(netplay_aux_digest(), before);
}

TEST_F(Digest, SoundRamCountsForAnyOtherValue)
{
    // The trailing space makes the value differ from "1", so this fails if the setting is trimmed
    // or parsed as a number.
    setenv("PSX_RB_SPU_DIG_REGS_ONLY", "1 ", 1);
    const uint32_t before = netplay_aux_digest();
    g_spu_ram.state[7] ^= 1;
    EXPECT_NE(netplay_aux_digest(), before);
}

}  // namespace
