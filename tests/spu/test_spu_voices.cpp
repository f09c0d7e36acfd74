// The voices: ADPCM decoding, interpolation, the pitch counter, envelopes, key-on and key-off,
// block flags and the noise generator, frame by frame.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "spu/spu_gauss_table.h"
#include "tests/spu/spu_test_util.h"

using namespace spu_test;

namespace {

SpuVoiceState state(uint32_t v)
{
    SpuVoiceState s;
    spu_get_voice_state(v, &s);
    return s;
}

TEST(SpuVoices, InterpolationTableIsTheDataFile)
{
    std::ifstream in(KESTRAVIN_SOURCE_DIR "/spu/data/spu_gauss_table.txt");
    ASSERT_TRUE(in.good());
    std::vector<int> values;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        for (auto& c : line) {
            if (c == ',') {
                c = ' ';
            }
        }
        std::istringstream words(line);
        for (int v; words >> v;) {
            values.push_back(v);
        }
    }
    ASSERT_EQ(values.size(), 512u);
    for (int i = 0; i < 512; ++i) {
        EXPECT_EQ(spu_gauss_table[i], values[i]) << i;
    }
    for (int i = 0; i < 256; ++i) {
        const int sum = spu_gauss_table[i] + spu_gauss_table[255 - i] + spu_gauss_table[256 + i] + spu_gauss_table[511 - i];
        EXPECT_TRUE(sum >= 32639 && sum <= 32641) << i;
    }
}

TEST(SpuVoices, HandMadeBlockPlaysTheExpectedSamples)
{
    // Filter 0, shift 0: each sample is its nibble x 4096: 8192, -4096, 16384, 28672, -32768, 0...
    // At pitch 0x1000 the fraction stays 0, so the weights are g[255] 4807, g[511] 22963,
    // g[256] 4871 and g[0] -1 on s[n-3], s[n-2], s[n-1], s[n]; the samples before the first
    // block are 0. The envelope is 0, 14336, 28672, then 32767.
    //   n=1: 4871*8192 - 1*(-4096) = 39907328 >> 15 = 1217; *14336 >> 15 = 532
    //   n=2: 22963*8192 + 4871*(-4096) - 16384 = 168144896 >> 15 = 5131; *28672 >> 15 = 4489
    //   n=3: 4807*8192 + 22963*(-4096) + 4871*16384 - 28672 = 25100288 >> 15 = 766; *32767 >> 15 = 765
    //   n=4: 4807*(-4096) + 22963*16384 + 4871*28672 + 32768 = 496230400 >> 15 = 15143 -> 15142
    //   n=5: 4807*16384 + 22963*28672 + 4871*(-32768) = 577540096 >> 15 = 17625 -> 17624
    //   n=6: 4807*28672 + 22963*(-32768) = -614625280 >> 15 = -18757 -> -18757
    //   n=7: 4807*(-32768) = -157515776 >> 15 = -4807 -> -4807
    const int32_t expected[] = {0, 532, 4489, 765, 15142, 17624, -18757, -4807};
    fresh();
    put_block(0x1000, 0x00, 0x00, {2, -1, 4, 7, -8});
    set_voice(1, 0x1000, 0x1000, kFastAttackLo, kHoldHi, 0x4000, 0x2000);
    key_on_voices(1u << 1);
    for (int32_t k = 0; k < 8; ++k) {
        const VoiceFrame f = frame();
        EXPECT_EQ(f.voice1, expected[k]) << "frame " << k;
        EXPECT_EQ(f.dry_l, -expected[k]) << "volume 0x4000 is -1.0";
        EXPECT_EQ(f.dry_r, expected[k] >> 1);
    }
}

TEST(SpuVoices, HalfPitchInterpolatesBetweenSamples)
{
    // Pitch 0x800: odd frames sit halfway, fraction index 0x80 with weights g[127] 412,
    // g[383] 15855, g[384] 15948, g[128] 424.
    //   frame 1 (n=0): 424*8192 = 3473408 >> 15 = 106; *14336 >> 15 = 46
    //   frame 2 (n=1, i=0): 1217 as above; *28672 >> 15 = 1064
    //   frame 3 (n=1): 15948*8192 + 424*(-4096) = 128909312 >> 15 = 3934; *32767 >> 15 = 3933
    const int32_t expected[] = {0, 46, 1064, 3933};
    fresh();
    put_block(0x1000, 0x00, 0x00, {2, -1, 4, 7, -8});
    set_voice(1, 0x1000, 0x0800, kFastAttackLo, kHoldHi);
    key_on_voices(1u << 1);
    for (int32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(frame().voice1, expected[k]) << "frame " << k;
    }
}

// A first block with loud samples leaves a history; the second block's header is what is
// compared. Pairs that must decode alike, and one that must not (filter 1 uses the history).
TEST(SpuVoices, ShiftAbove12ActsAs12AndFiltersAbove4HaveNoCoefficients)
{
    struct Case {
        uint8_t a, b;
        bool same;
    };
    const Case cases[] = {
        {0x0F, 0x0C, true}, {0x0D, 0x0C, true}, {0x7C, 0x0C, true},
        {0x5C, 0x0C, true}, {0xFC, 0x0C, true}, {0x1C, 0x0C, false},
    };
    const std::vector<int> nibbles = {7, -8, 3, 1, -2, 5, 6, -7, 0, 4, -1, 2, 7, 7, -8, -8, 1, 0, 3, 2, -3, 4, -4, 5, -5, 6, -6, 7};
    for (const Case& c : cases) {
        fresh();
        for (uint32_t v = 0; v < 2; ++v) {
            const uint32_t base = 0x2000 + v * 0x100;
            put_block(base, 0x00, 0x00, {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7});
            put_block(base + 16, v == 0 ? c.a : c.b, 0x00, nibbles);
            set_voice(v, base, 0x3FFF, kFastAttackLo, kHoldHi);
        }
        key_on_voices(3);
        while (voices[0].cur_addr != 0x2020) {
            frame();
        }
        const bool same = std::memcmp(voices[0].decoded, voices[1].decoded, sizeof voices[0].decoded) == 0 &&
                          voices[0].hist1 == voices[1].hist1 && voices[0].hist2 == voices[1].hist2;
        EXPECT_EQ(same, c.same) << std::hex << "header " << int(c.a) << " vs " << int(c.b);
    }
}

TEST(SpuVoices, PredictionClampsEachSampleBeforeTheNextUsesIt)
{
    // Filter 4 (122, -60) on a rising history overshoots: 28672 + (122*28672 - 60*28672 + 32) / 64.
    fresh();
    put_block(0x1000, 0x00, 0x00, std::vector<int>(28, 7));
    put_block(0x1010, 0x40, 0x00, std::vector<int>(28, 7));
    set_voice(0, 0x1000, 0x3FFF, kFastAttackLo, kHoldHi);
    key_on_voices(1);
    while (voices[0].cur_addr != 0x1020) {
        frame();
    }
    // s0 = 28672 + ((122 - 60) * 28672 + 32 >> 6) = 28672 + 27776 -> 32767; s1 = 28672 +
    // ((122*32767 - 60*28672 + 32) >> 6) = 28672 + 35580 -> 32767, and so on.
    for (int k = 0; k < 28; ++k) {
        EXPECT_EQ(voices[0].decoded[SAMPLES + k], 32767) << k;
    }
}

TEST(SpuVoices, PitchCounter)
{
    fresh();
    for (uint32_t b = 0; b < 16; ++b) {
        put_block(0x1000 + 16 * b, 0x00, 0x00);
    }
    set_voice(0, 0x1000, 0x1000, kFastAttackLo, kHoldHi);  // one sample per frame
    set_voice(1, 0x1000, 0x4000, kFastAttackLo, kHoldHi);  // masked to 0: stands still
    set_voice(2, 0x1000, 0x3FFF, kFastAttackLo, kHoldHi);  // almost four per frame
    key_on_voices(7);
    uint32_t last_addr = state(2).cur_addr;
    for (int k = 0; k < 100; ++k) {
        frame();
        if (k < 27) {
            EXPECT_EQ(state(0).sample_index, k + 1);
        }
        EXPECT_EQ(state(1).sample_index, 0);
        EXPECT_EQ(state(1).pitch_counter, 0u);
        const uint32_t addr = state(2).cur_addr;
        EXPECT_TRUE(addr == last_addr || addr == last_addr + 16) << "a block was skipped at frame " << k;
        last_addr = addr;
    }
    EXPECT_EQ(state(1).cur_addr, 0x1010u) << "pitch 0x4000 decoded only its first block";
    // 100 frames of 0x3FFF are 399.98 samples: 14 blocks and a bit, one frame lost per block
    // to the whole steps held over.
    EXPECT_GE(state(2).cur_addr, 0x1000u + 14 * 16);
}

TEST(SpuVoices, EndBlockWithoutRepeatPlaysOnceThenStops)
{
    fresh();
    put_block(0x1000, 0x00, 0x01, std::vector<int>(28, 3));
    set_voice(4, 0x1000, 0x1000, kFastAttackLo, kHoldHi);
    vreg(4, V_REPEAT, 0x0300);
    key_on_voices(1u << 4);
    for (int k = 0; k < 28; ++k) {
        frame();
        EXPECT_EQ(read_reg(R_ENDX_LO), 1u << 4) << "ENDX from the first frame on";
        EXPECT_EQ(state(4).on, 1) << k;
    }
    const VoiceFrame last = frame();
    EXPECT_EQ(last.dry_l, 0);
    EXPECT_EQ(state(4).on, 0);
    std::vector<SpuEvent> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].kind, SPU_EVENT_END);
    EXPECT_EQ(ev[1].voice, 4);
    EXPECT_EQ(ev[1].value, 0x1800) << "the repeat address";
}

TEST(SpuVoices, LoopStartSetsTheRepeatRegisterUntilTheCpuWritesIt)
{
    fresh();
    put_block(0x1000, 0x00, 0x04);
    put_block(0x1010, 0x00, 0x03);
    put_block(0x3000, 0x00, 0x03);
    set_voice(0, 0x1000, 0x3FFF, kFastAttackLo, kHoldHi);
    key_on_voices(1);
    frame();
    EXPECT_EQ(read_reg(V_REPEAT), 0x1000 / 8);
    vreg(0, V_REPEAT, 0x3000 / 8);
    while (voices[0].cur_addr != 0x3010) {
        frame();
        ASSERT_LT(events().size(), 4u);
    }
    const std::vector<SpuEvent> ev = events();
    EXPECT_EQ(ev.back().kind, SPU_EVENT_LOOP);
    EXPECT_EQ(ev.back().value, 0x3000);
}

TEST(SpuVoices, KeyOnTakesTheStartAddressAtTheWrite)
{
    fresh();
    put_block(0x1000, 0x00, 0x00, std::vector<int>(28, 5));
    set_voice(0, 0x1000, 0x1000, kFastAttackLo, kHoldHi);
    key_on_voices(1);
    vreg(0, V_START, 0x4000 / 8);
    frame();
    EXPECT_EQ(state(0).cur_addr, 0x1010u);
}

TEST(SpuVoices, KeyOnThenKeyOffBeforeAFrame)
{
    fresh();
    put_block(0x1000, 0x00, 0x01, std::vector<int>(28, 5));
    set_voice(0, 0x1000, 0x1000, kFastAttackLo, kHoldHi);
    reg(R_IRQ_ADDR, 0x1008 / 8);
    reg(R_SPUCNT, 0x8040);
    key_on_voices(1);
    key_off_voices(1);
    const VoiceFrame f = frame();
    EXPECT_EQ(read_reg(R_ENDX_LO), 1) << "the first block was still fetched";
    EXPECT_TRUE(irq9_raised()) << "and tested against the interrupt address";
    EXPECT_EQ(f.dry_l, 0);
    EXPECT_EQ(state(0).on, 0);
}

TEST(SpuVoices, EnvelopeEdges)
{
    fresh();
    put_block(0x1000, 0x00, 0x02);  // loops on itself
    set_voice(0, 0x1000, 0x1000, 0x7F00, kHoldHi);       // attack rate 127
    set_voice(1, 0x1000, 0x1000, kFastAttackLo, 0x001F);  // release shift 31
    set_voice(2, 0x1000, 0x1000, 0x000F, kHoldHi);       // slow attack, sustain level 15
    set_voice(3, 0x1000, 0x1000, 0x00FF, kHoldHi);       // decay 15 x 4, exponential, sustain level 15
    key_on_voices(0xF);
    for (int k = 0; k < 10; ++k) {
        frame();
    }
    key_off_voices(1u << 1 | 1u << 2);
    EXPECT_EQ(state(2).env_phase, ENV_RELEASE) << "key-off in attack goes straight to release";
    const int16_t held = state(1).env_level;
    const int16_t from = state(2).env_level;
    EXPECT_EQ(held, 32767);
    for (int k = 0; k < 20000; ++k) {
        frame();
    }
    EXPECT_EQ(state(0).env_level, 0) << "attack rate 127 never leaves 0";
    EXPECT_EQ(state(0).env_phase, ENV_ATTACK);
    EXPECT_EQ(state(1).env_level, held) << "release shift 31 never steps";
    EXPECT_EQ(state(1).on, 1);
    EXPECT_LT(from, 32767);
    EXPECT_EQ(state(2).on, 0) << "release from the attack level reached 0";
    // Decay at level 0x7FFF steps by -8 * 32767 >> 15 = -8 after 16 frames; the sustain
    // threshold of 0x8000 switches at that first applied step.
    EXPECT_EQ(state(3).env_phase, ENV_SUSTAIN);
    EXPECT_EQ(state(3).env_level, 32759);
}

// The shared envelope step on a sweep record: (control, level, counter) -> (level, counter).
TEST(SpuVoices, SweepEnvelopeStep)
{
    struct Case {
        uint16_t control;
        int16_t level;
        int32_t counter;
        int16_t level_after;
        int32_t counter_after;
    };
    const Case cases[] = {
        {0x8000, 0, 0, 14336, 0},               // rising linear, rate 0: 7 << 11 per tick
        {0x807F, 100, 5, 100, 5},               // rate 127 never steps
        {0xA07C, 1000, 0x7FFF, 992, 0},         // falling linear, shift 31: increment 1, step -8
        {0xA07C, 1000, 0x10, 1000, 0x11},
        {0xC028, 0x6000, 0x4000, 0x6007, 0},    // exponential rise above 0x5FFF, shift 10: 14 >> 1, 0x4000
        {0xC028, 0x5000, 0x4000, 0x500E, 0},    // below 0x6000: the full step
        {0xE000, 0x4000, 0, 0x2000, 0},         // exponential fall, rate 0: -16384 * 0x4000 >> 15
        {0xB000, -1000, 0, 0, 0},               // phase bit: the level is negated, falls to 0
        {0x907F, 500, 0, 0, 0},                 // phase bit on a positive level: clamped to 0
        {0x9000, -100, 0, -14436, 0},           // phase bit, rising: -(100 + 14336)
        {0x8034, 0x7FFC, 0x6000, 0x7FFF, 0},    // shift 13: increment 0x2000, step 7; the level clamps
        {0x8034, 0x100, 0x1000, 0x100, 0x3000},
    };
    for (const Case& c : cases) {
        SweepEnv e{c.level, c.counter};
        sweep_env_step(&e, c.control);
        EXPECT_EQ(e.level, c.level_after) << std::hex << "control " << c.control << " level " << c.level;
        EXPECT_EQ(e.counter, c.counter_after) << std::hex << "control " << c.control << " level " << c.level;
    }
}

TEST(SpuVoices, NoiseGeneratorFeedsNoiseVoices)
{
    fresh();
    reg(R_SPUCNT, 0x8000 | 15u << 10);  // shift 15: a step every frame
    // bit = NOT(b15 ^ b12 ^ b11 ^ b10): 0 -> 1 -> 3 -> ... -> 0x7FF, then with b10 set a 0 comes in.
    const uint16_t expected[] = {0x0001, 0x0003, 0x0007, 0x000F, 0x001F, 0x003F, 0x007F,
                                 0x00FF, 0x01FF, 0x03FF, 0x07FF, 0x0FFE};
    for (uint16_t want : expected) {
        noise_step(spu_ctrl_read());
        EXPECT_EQ(g_spu.noise_lfsr, want);
    }
    // Shift 0, step 0: one step, then 0x20000 / 4 frames to the next.
    fresh();
    reg(R_SPUCNT, 0x8000);
    noise_step(spu_ctrl_read());
    EXPECT_EQ(g_spu.noise_lfsr, 1);
    for (int k = 0; k < 32767; ++k) {
        noise_step(spu_ctrl_read());
    }
    EXPECT_EQ(g_spu.noise_lfsr, 1);
    noise_step(spu_ctrl_read());
    EXPECT_EQ(g_spu.noise_lfsr, 3);

    // A noise voice outputs the generator scaled by its envelope.
    fresh();
    put_block(0x1000, 0x00, 0x02);
    set_voice(1, 0x1000, 0x1000, 0x0000, kHoldHi);
    reg(R_NON_LO, 1u << 1);
    reg(R_SPUCNT, 0x8000 | 15u << 10);
    key_on_voices(1u << 1);
    frame();  // level 0
    const int16_t noise = static_cast<int16_t>(g_spu.noise_lfsr);
    EXPECT_EQ(frame().voice1, (noise * 14336) >> 15);
}

}  // namespace
