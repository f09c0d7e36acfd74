// The chunked voice rendering against the frame-by-frame reference: random voices, blocks, flags,
// envelopes, sweeps, noise, interrupts and key changes between chunks, with a stand-in for the
// rest of each frame that writes the capture buffers and the reverb area, so voices that read
// those areas depend on the order. Outputs, events, the interrupt and the final state must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

// A repeatable generator: the state wraps modulo 2^32, and the same seed gives the same sequence,
// so a failing seed can be run again.
struct Lcg {
    uint32_t x;
    uint32_t next() { return x = x * 1664525u + 1013904223u; }
    // Gives 0 to n - 1; n must not be 0. The low eight bits are dropped because the low bits of a
    // generator with a power-of-two modulus repeat after short periods.
    uint32_t below(uint32_t n) { return (next() >> 8) % n; }
};

// The SPU state that both runs must start from and are compared on at the end. The event ring and
// i_stat are not part of it, so the test resets those itself between the runs.
struct Machine {
    std::vector<uint8_t> ram;
    uint16_t regs[REG_COUNT];
    Voice v[SPU_VOICE_COUNT];
    SweepEnv sweeps[SPU_VOICE_COUNT][2];
    SpuGlobals g;
};

// Copies the globals by value; later rendering does not change a Machine already taken.
Machine save()
{
    Machine m;
    m.ram.assign(spu_ram, spu_ram + SPU_RAM_BYTES);
    std::memcpy(m.regs, spu_regs, sizeof m.regs);
    std::memcpy(m.v, voices, sizeof m.v);
    std::memcpy(m.sweeps, sweep_voice_env, sizeof m.sweeps);
    m.g = g_spu;
    return m;
}

// The counterpart of save(): it must copy back each part that save() takes, or the second run
// would start with leftovers of the first.
void restore(const Machine& m)
{
    std::memcpy(spu_ram, m.ram.data(), SPU_RAM_BYTES);
    std::memcpy(spu_regs, m.regs, sizeof m.regs);
    std::memcpy(voices, m.v, sizeof m.v);
    std::memcpy(sweep_voice_env, m.sweeps, sizeof m.sweeps);
    g_spu = m.g;
}

// What one run leaves to compare: the output of each frame, the recorded events, the interrupt
// line and the final state.
struct Rendered {
    std::vector<VoiceFrame> frames;
    std::vector<SpuEvent> events;
    uint32_t istat;
    Machine end;
};

// Stores the low 16 bits of the value, low byte first: 0x12345 is stored as 45 23. The address
// test comes before the store, and addr + 1 must still lie inside sound RAM.
void write_half(uint32_t addr, int32_t value)
{
    if (irq_enabled()) {
        spu_irq_check(addr, 2);
    }
    spu_ram[addr] = static_cast<uint8_t>(value);
    spu_ram[addr + 1] = static_cast<uint8_t>(value >> 8);
}

// What the rest of a frame does to sound RAM: the four capture halfwords, and one reverb-area
// halfword every other frame while reverb writes are on; then the noise step.
void rest_of_frame(const VoiceFrame& f, uint32_t n)
{
    // Read once, so the four writes land at the same offset in their 0x400-byte buffers.
    const uint32_t cap = g_spu.capture_pos;
    write_half(cap, static_cast<int32_t>(n * 977));
    write_half(cap + 0x400, f.dry_l);
    write_half(cap + 0x800, f.voice1);
    write_half(cap + 0xC00, f.voice3);
    // Wraps inside one buffer: 0x3FE + 2 = 0x400, which the mask turns into 0.
    g_spu.capture_pos = (cap + 2) & 0x3FF;
    const uint16_t cnt = spu_ctrl_read();
    if ((cnt & CNT_REVERB_WRITE) && (n & 1)) {
        const uint32_t base = uint32_t{spu_regs[R_REV_BASE]} * 8;
        // The remainder keeps the offset between the base and the end of RAM, and the mask keeps
        // the address even. With base 0x70000, frame 1 writes at 0x70006 and frame 3 at 0x70012.
        write_half((base + (n * 6) % (SPU_RAM_BYTES - base)) & 0x7FFFE, clamp16(f.dry_r));
    }
    // The noise moves after the frame's voices, so they hear the level left by the frame before.
    // In run_by_chunk the voices are rendered before these steps happen, so the chunked form has
    // to foresee them without stepping the real state twice.
    noise_step(cnt);
}

// Bit v of each mask stands for voice v. `frame` counts from the start of the run and must be the
// first frame of a chunk, since apply_keys is called nowhere else.
struct KeyChange {
    uint32_t frame;
    uint32_t on, off;
};

struct Scenario {
    uint32_t reverb_mask;
    std::vector<uint32_t> chunks;  // frames per voices_run call
    std::vector<KeyChange> keys;
};

Scenario build(uint32_t seed)
{
    Lcg r{seed};
    // Has to come first: it resets the SPU, so registers set before it would be lost.
    fresh();
    // Blocks everywhere, the capture buffers and a reverb area included: random filters (some
    // beyond 4), shifts (some beyond 12) and flags, a loop end now and then.
    for (uint32_t a = 0; a < SPU_RAM_BYTES; a += 16) {
        uint8_t* b = spu_ram + a;
        b[0] = static_cast<uint8_t>(r.below(7) << 4 | r.below(16));
        const uint32_t pick = r.below(40);
        // On average nine blocks in ten carry no flags, and the four flag values share the rest
        // equally, so voices play on for a while between loops and ends.
        b[1] = pick == 0 ? 0x01 : pick == 1 ? 0x03 : pick == 2 ? 0x04 : pick == 3 ? 0x07 : 0x00;
        for (int k = 2; k < 16; ++k) {
            b[k] = static_cast<uint8_t>(r.next() >> 24);
        }
    }
    const uint16_t pitches[] = {0x0000, 0x0400, 0x0800, 0x0FFF, 0x1000, 0x1555, 0x2000, 0x3FFF, 0x4000, 0x4800, 0xFFFF};
    for (uint32_t v = 0; v < SPU_VOICE_COUNT; ++v) {
        const uint32_t where = r.below(4);
        // The first range, 0x800 to 0xFF0, is where rest_of_frame stores voice1 and voice3, so
        // such a voice reads data written during the run. The last range ends at 0x6FFF0, just
        // below the reverb area.
        const uint32_t addr = where == 0 ? 0x800 + 16 * r.below(128)      // a capture buffer
                            : where == 1 ? 0x70000 + 16 * r.below(0x1000) // the reverb area
                                         : 0x1000 + 16 * r.below(0x6F00);
        // One volume in three has bit 15 set, which selects sweep mode; the others are fixed
        // levels.
        auto volume = [&r]() -> uint16_t {
            return r.below(3) == 0 ? static_cast<uint16_t>(0x8000 | r.below(0x8000)) : static_cast<uint16_t>(r.below(0x8000));
        };
        // C++ leaves the order in which these arguments are evaluated open, so which draw reaches
        // which register may differ between compilers. Both runs start from the same finished
        // state, so the comparison does not depend on it.
        set_voice(v, addr, pitches[r.below(11)], static_cast<uint16_t>(r.next() >> 16), static_cast<uint16_t>(r.next() >> 16),
                  volume(), volume());
        // Counted in 8-byte units, from byte 0x1000 up to 0x68FF8, so a repeat address may fall in
        // the middle of a 16-byte block.
        vreg(v, V_REPEAT, static_cast<uint16_t>(0x1000 / 8 + r.below(0xD000)));
    }
    reg(R_MAIN_VOL_L, 0x3FFF);
    reg(R_NON_LO, static_cast<uint16_t>(r.below(8) == 0 ? r.next() >> 16 : 0));
    reg(R_NON_HI, static_cast<uint16_t>(r.below(8) == 0 ? r.next() >> 24 : 0));
    reg(R_REV_BASE, 0x70000 / 8);
    // Somewhere a voice will pass: a few blocks after one voice's start, or in a capture buffer.
    reg(R_IRQ_ADDR, r.below(3) == 0 ? static_cast<uint16_t>(0x800 / 8 + r.below(0x100))
                                     : static_cast<uint16_t>(voice_reg(r.below(SPU_VOICE_COUNT), V_START) + 2 * r.below(8)));
    // Written after the interrupt address, so the interrupt is not enabled while that address is
    // still the old one. It is on in about three scenarios of four.
    reg(R_SPUCNT, static_cast<uint16_t>(0x8000 | (r.below(2) ? CNT_REVERB_WRITE : 0) | (r.below(4) ? CNT_IRQ_ENABLE : 0) |
                                        r.below(64) << 8));
    Scenario s;
    s.reverb_mask = r.next() & 0xFFFFFF;
    s.keys.push_back({0, r.next() & 0xFFFFFF, 0});
    uint32_t total = 0;
    for (uint32_t c = 0; c < 14; ++c) {
        // Chunks 0, 3, 6, 9 and 12 have the full length; the others have 1 to CHUNK_FRAMES frames,
        // so key changes fall at uneven distances.
        const uint32_t n = c % 3 == 0 ? CHUNK_FRAMES : 1 + r.below(CHUNK_FRAMES);
        total += n;
        s.chunks.push_back(n);
        if (r.below(2) == 0) {
            // ANDing two draws leaves each bit set one time in four, about six voices of 24 in
            // each mask.
            s.keys.push_back({total, r.next() & r.next() & 0xFFFFFF, r.next() & r.next() & 0xFFFFFF});
        }
    }
    return s;
}

void apply_keys(const Scenario& s, uint32_t frame)
{
    for (const KeyChange& k : s.keys) {
        if (k.frame == frame) {
            // Off before on: a voice named in both masks gets its key-on last.
            key_off_voices(k.off);
            key_on_voices(k.on);
        }
    }
}

// Reads the live globals, so it must run before the state is restored or the event ring is reset.
Rendered finish(std::vector<VoiceFrame> frames)
{
    Rendered run;
    run.frames = std::move(frames);
    // The ring keeps just the newest entries, so the total can be larger than what can be fetched.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(spu_event_total(), SPU_EVENT_RING_ENTRIES));
    run.events.resize(count);
    run.events.resize(spu_event_get(run.events.data(), count));
    run.istat = i_stat;
    run.end = save();
    return run;
}

// The reference: each frame's voices are followed at once by that frame's RAM writes, so the next
// frame's voices already see them.
Rendered run_by_frame(const Scenario& s)
{
    std::vector<VoiceFrame> out;
    uint32_t n = 0;
    for (uint32_t chunk : s.chunks) {
        apply_keys(s, n);
        for (uint32_t f = 0; f < chunk; ++f, ++n) {
            VoiceFrame vf{};
            voices_frame(s.reverb_mask, &vf);
            rest_of_frame(vf, n);
            out.push_back(vf);
        }
    }
    return finish(std::move(out));
}

Rendered run_by_chunk(const Scenario& s)
{
    // Static, so it still holds the chunk before; voices_run has to fill the entries read below
    // itself.
    static VoiceChunk c;
    std::vector<VoiceFrame> out;
    uint32_t n = 0;
    for (uint32_t chunk : s.chunks) {
        apply_keys(s, n);
        voices_run(chunk, s.reverb_mask, &c);
        for (uint32_t f = 0; f < chunk; ++f, ++n) {
            // Comes before this frame's outputs are read and before rest_of_frame changes RAM,
            // because the whole chunk was rendered ahead of those writes.
            voices_settle_frame(f, &c);
            const VoiceFrame vf{c.dry_l[f], c.dry_r[f], c.rev_l[f], c.rev_r[f], c.voice1[f], c.voice3[f]};
            rest_of_frame(vf, n);
            out.push_back(vf);
        }
    }
    return finish(std::move(out));
}

// Includes the sequence number, so a lost, extra or reordered event shows up, and compares by
// field, so padding does not matter.
bool same_event(const SpuEvent& a, const SpuEvent& b)
{
    return a.seq == b.seq && a.kind == b.kind && a.voice == b.voice && a.value == b.value && a.pitch == b.pitch &&
           a.adsr == b.adsr && a.vol_l == b.vol_l && a.vol_r == b.vol_r;
}

TEST(SpuChunked, MatchesTheFrameByFrameForm)
{
    uint64_t events_seen = 0, irqs = 0;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        const Scenario s = build(seed * 7919);
        const Machine start = save();
        const Rendered a = run_by_frame(s);
        restore(start);
        // Neither the ring nor i_stat is in Machine; without these two resets the second run's
        // sequence numbers would carry on from the first's.
        spu_event_reset();
        i_stat = 0;
        const Rendered b = run_by_chunk(s);

        ASSERT_EQ(a.frames.size(), b.frames.size());
        for (size_t f = 0; f < a.frames.size(); ++f) {
            const VoiceFrame& x = a.frames[f];
            const VoiceFrame& y = b.frames[f];
            ASSERT_TRUE(x.dry_l == y.dry_l && x.dry_r == y.dry_r && x.rev_l == y.rev_l && x.rev_r == y.rev_r &&
                        x.voice1 == y.voice1 && x.voice3 == y.voice3)
                << "seed " << seed << " frame " << f << ": " << x.dry_l << " vs " << y.dry_l;
        }
        // Asserted first, because the loop indexes both lists by the size of one.
        ASSERT_EQ(a.events.size(), b.events.size()) << "seed " << seed;
        for (size_t k = 0; k < a.events.size(); ++k) {
            ASSERT_TRUE(same_event(a.events[k], b.events[k]))
                << "seed " << seed << " event " << k << ": kind " << int(a.events[k].kind) << " voice "
                << int(a.events[k].voice) << " vs kind " << int(b.events[k].kind) << " voice " << int(b.events[k].voice);
        }
        EXPECT_EQ(a.istat, b.istat) << "seed " << seed;
        EXPECT_EQ(a.end.ram, b.end.ram) << "seed " << seed;
        EXPECT_EQ(std::memcmp(a.end.regs, b.end.regs, sizeof a.end.regs), 0) << "seed " << seed;
        EXPECT_EQ(std::memcmp(a.end.v, b.end.v, sizeof a.end.v), 0) << "seed " << seed;
        EXPECT_EQ(std::memcmp(a.end.sweeps, b.end.sweeps, sizeof a.end.sweeps), 0) << "seed " << seed;
        EXPECT_EQ(a.end.g.endx_latch, b.end.g.endx_latch) << "seed " << seed;
        EXPECT_EQ(a.end.g.irq_flag, b.end.g.irq_flag) << "seed " << seed;
        EXPECT_EQ(a.end.g.noise_lfsr, b.end.g.noise_lfsr) << "seed " << seed;
        EXPECT_EQ(a.end.g.noise_timer, b.end.g.noise_timer) << "seed " << seed;
        events_seen += a.events.size();
        irqs += a.end.g.irq_flag;
    }
    // These two limits guard against an empty success: two runs in which nothing happened would
    // agree as well.
    EXPECT_GT(events_seen, 1000u) << "the scenarios loop and end voices";
    EXPECT_GT(irqs, 3u) << "the scenarios reach the interrupt";
}

}  // namespace
