// What the SPU's register store, voices, event ring and (later) its renderer and state image
// share. Not for other modules.
#pragma once

#include <cstdint>

#include "spu/spu.h"
#include "spu/spu_shadow.h"

namespace spu_impl {

inline constexpr uint32_t RAM_MASK = SPU_RAM_BYTES - 1;
inline constexpr uint32_t IO_BASE = 0x1F801C00;
inline constexpr uint32_t IO_REG_END = 0x1F801E00;       // end of the register file
inline constexpr uint32_t IO_VOLUME_END = 0x1F801E60;    // end of the current-volume window

// Register indexes: (guest address - 0x1F801C00) / 2.
inline constexpr uint32_t REG_COUNT = 256;
inline constexpr uint32_t VOICE_REGS_END = 0xC0;  // 24 voices x 8 registers
enum VoiceReg : uint32_t {
    V_VOL_L = 0,
    V_VOL_R = 1,
    V_PITCH = 2,
    V_START = 3,
    V_ADSR_LO = 4,
    V_ADSR_HI = 5,
    V_ENV = 6,
    V_REPEAT = 7,
};
enum GlobalReg : uint32_t {
    R_MAIN_VOL_L = 0xC0,   // 0x1F801D80
    R_MAIN_VOL_R = 0xC1,
    R_REV_VOL_L = 0xC2,
    R_REV_VOL_R = 0xC3,
    R_KON_LO = 0xC4,       // 0x1F801D88
    R_KON_HI = 0xC5,
    R_KOFF_LO = 0xC6,
    R_KOFF_HI = 0xC7,
    R_PMON_LO = 0xC8,
    R_PMON_HI = 0xC9,
    R_NON_LO = 0xCA,       // 0x1F801D94 noise enable
    R_NON_HI = 0xCB,
    R_EON_LO = 0xCC,       // 0x1F801D98 reverb enable
    R_EON_HI = 0xCD,
    R_ENDX_LO = 0xCE,
    R_ENDX_HI = 0xCF,
    R_REV_BASE = 0xD1,     // 0x1F801DA2
    R_IRQ_ADDR = 0xD2,     // 0x1F801DA4
    R_XFER_ADDR = 0xD3,    // 0x1F801DA6
    R_XFER_FIFO = 0xD4,    // 0x1F801DA8
    R_SPUCNT = 0xD5,       // 0x1F801DAA
    R_SPUSTAT = 0xD7,      // 0x1F801DAE
    R_CD_VOL_L = 0xD8,     // 0x1F801DB0
    R_CD_VOL_R = 0xD9,
    R_CUR_MAIN_VOL_L = 0xDC,  // 0x1F801DB8
    R_CUR_MAIN_VOL_R = 0xDD,
    R_REVERB_FIRST = 0xE0,    // 0x1F801DC0-0x1F801DFE
};

// The reverb configuration: m registers are buffer addresses and d registers buffer offsets, in
// units of 8 bytes; v registers are signed factors.
enum ReverbReg : uint32_t {
    RV_DAPF1 = 0xE0,   // 0x1F801DC0
    RV_DAPF2 = 0xE1,
    RV_VIIR = 0xE2,
    RV_VCOMB1 = 0xE3,  // vCOMB1-vCOMB4 follow in order
    RV_VWALL = 0xE7,
    RV_VAPF1 = 0xE8,
    RV_VAPF2 = 0xE9,
    RV_MLSAME = 0xEA,  // 0x1F801DD4
    RV_MRSAME = 0xEB,
    RV_MLCOMB1 = 0xEC,
    RV_MRCOMB1 = 0xED,
    RV_MLCOMB2 = 0xEE,
    RV_MRCOMB2 = 0xEF,
    RV_DLSAME = 0xF0,  // 0x1F801DE0
    RV_DRSAME = 0xF1,
    RV_MLDIFF = 0xF2,
    RV_MRDIFF = 0xF3,
    RV_MLCOMB3 = 0xF4,
    RV_MRCOMB3 = 0xF5,
    RV_MLCOMB4 = 0xF6,
    RV_MRCOMB4 = 0xF7,
    RV_DLDIFF = 0xF8,  // 0x1F801DF0
    RV_DRDIFF = 0xF9,
    RV_MLAPF1 = 0xFA,
    RV_MRAPF1 = 0xFB,
    RV_MLAPF2 = 0xFC,
    RV_MRAPF2 = 0xFD,
    RV_VLIN = 0xFE,    // 0x1F801DFC
    RV_VRIN = 0xFF,
};

// SPUCNT bits.
inline constexpr uint16_t CNT_ENABLE = 1u << 15;
inline constexpr uint16_t CNT_REVERB_WRITE = 1u << 7;
inline constexpr uint16_t CNT_IRQ_ENABLE = 1u << 6;
inline constexpr uint16_t CNT_CD_REVERB = 1u << 2;
inline constexpr uint16_t CNT_CD_ENABLE = 1u << 0;

// Block flag bits.
inline constexpr uint8_t BLOCK_LOOP_END = 1u << 0;
inline constexpr uint8_t BLOCK_REPEAT = 1u << 1;
inline constexpr uint8_t BLOCK_LOOP_START = 1u << 2;

inline constexpr uint32_t BLOCK_BYTES = 16;
inline constexpr int32_t BLOCK_SAMPLES = 28;
inline constexpr int32_t ENV_MAX = 0x7FFF;

enum EnvPhase : uint8_t { ENV_ATTACK = 0, ENV_DECAY = 1, ENV_SUSTAIN = 2, ENV_RELEASE = 3 };

struct SweepEnv {
    int16_t level;
    int32_t counter;
};

// One voice. The decoded block and the three samples before it sit in one array so that the
// interpolation reads four neighbours without a branch.
struct Voice {
    uint32_t pitch_counter;  // bits 0-11 the fraction of a sample; whole steps above it still owed
    int32_t sample_index;    // 0-27 in the block; 28: decode the next block first
    int16_t env_level;       // 0-0x7FFF
    uint8_t env_phase;       // EnvPhase
    uint8_t block_flags;     // flags of the block being played
    int32_t env_counter;
    int32_t on;
    int16_t hist1;           // ADPCM history: last and second-to-last decoded sample
    int16_t hist2;
    uint32_t cur_addr;       // next block to decode
    uint32_t repeat_addr;
    int16_t decoded[32];     // 0-2: `prev_tail` (samples 25-27 of the previous block); 3-30: `samples`
};
inline constexpr int32_t PREV_TAIL = 0;
inline constexpr int32_t SAMPLES = 3;

// The globals of the register store, voices, noise, reverb and capture; the CD ring and the
// statistics are the renderer's.
struct SpuGlobals {
    uint32_t transfer_addr;
    uint8_t irq_flag;
    uint32_t kon_latch;
    uint32_t koff_latch;
    uint32_t endx_latch;
    uint32_t key_on_count;
    uint16_t noise_lfsr;
    int32_t noise_timer;
    uint32_t rev_cur;
    uint8_t rev_phase;
    int32_t rev_in_hold_l;
    int32_t rev_in_hold_r;
    int32_t rev_out_l;
    int32_t rev_out_r;
    uint32_t capture_pos;
    // Statistics and the CD-audio ring's fill and counters.
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak;
    int32_t peak;
    uint32_t cd_frame_count;
    uint64_t cd_push_frames;
    uint64_t cd_overflow_frames;
    uint64_t cd_underflow_frames;
};

alignas(64) extern uint8_t spu_ram[SPU_RAM_BYTES];
extern uint16_t spu_regs[REG_COUNT];
alignas(64) extern Voice voices[SPU_VOICE_COUNT];
extern SweepEnv sweep_voice_env[SPU_VOICE_COUNT][2];  // [voice][0 left, 1 right]
extern SweepEnv sweep_main_env[2];
extern SpuGlobals g_spu;

inline uint16_t voice_reg(uint32_t v, uint32_t r) { return spu_regs[v * 8 + r]; }
inline uint32_t reg_pair(uint32_t lo) { return spu_regs[lo] | uint32_t{spu_regs[lo + 1]} << 16; }
inline bool irq_enabled() { return (spu_regs[R_SPUCNT] & CNT_IRQ_ENABLE) != 0; }
inline int32_t clamp16(int32_t x) { return x < -32768 ? -32768 : x > 32767 ? 32767 : x; }

// A volume register in fixed mode: the register x 2 as a signed 16-bit value.
inline int16_t fixed_volume(uint16_t reg) { return static_cast<int16_t>(static_cast<uint16_t>(reg << 1)); }
inline bool sweep_mode(uint16_t reg) { return (reg & 0x8000) != 0; }
// What a volume register makes the voice or main output use.
inline int16_t current_volume(uint16_t reg, const SweepEnv& env) { return sweep_mode(reg) ? env.level : fixed_volume(reg); }

// ---- voices (spu_voice.cpp) ----
void voices_reset();
void key_on(uint32_t mask);
void key_off(uint32_t mask);
// The shared envelope step on one sweep record, with a volume register's control bits.
void sweep_env_step(SweepEnv* env, uint16_t control);
void noise_step(uint16_t spucnt);

// The voice part of one output frame: every volume sweep ticks, then every voice steps; the
// outputs are summed into the dry mix and, for the voices in `reverb_mask`, the reverb input.
// This frame-by-frame form is the reference that the chunked form below must match.
struct VoiceFrame {
    int32_t dry_l;
    int32_t dry_r;
    int32_t rev_l;
    int32_t rev_r;
    int16_t voice1;  // outputs of voices 1 and 3 for the capture buffers
    int16_t voice3;
};
// With a tap, the voices that interpolate (every voice that is on, except noise voices) also
// write their entries into tap->frame, and their part of the dry sums goes to tap->dry_l/dry_r.
struct VoiceTap {
    SpuShadowTapFrame* frame;
    int32_t dry_l;
    int32_t dry_r;
};
void voices_frame(uint32_t reverb_mask, VoiceFrame* out, VoiceTap* tap = nullptr);

// The chunked form. voices_run renders the voice part of up to CHUNK_FRAMES frames one voice at
// a time (the voices do not depend on each other within a frame), which keeps each voice's state
// in registers. Two things tie the voices to the rest of a frame, and voices_settle_frame puts
// them back in frame order: the events and interrupt tests of block fetches are held and
// released at their frame, in voice order; and a voice about to fetch a block from sound RAM that
// the rest of the frame writes (the capture buffers, or the reverb area while reverb writes are
// on) stops there and continues frame by frame. The caller runs voices_settle_frame(f) for every
// frame in order, before the rest of frame f and before frame f's noise step, and the noise step
// once per frame after it; SPUCNT and the voice registers must not change in between.
inline constexpr uint32_t CHUNK_FRAMES = 256;
struct VoiceChunk {
    int32_t dry_l[CHUNK_FRAMES];
    int32_t dry_r[CHUNK_FRAMES];
    int32_t rev_l[CHUNK_FRAMES];
    int32_t rev_r[CHUNK_FRAMES];
    int16_t voice1[CHUNK_FRAMES];
    int16_t voice3[CHUNK_FRAMES];
};
void voices_run(uint32_t frames, uint32_t reverb_mask, VoiceChunk* out);
void voices_settle_frame(uint32_t frame, VoiceChunk* out);

// ---- renderer (spu_render.cpp) and state image (spu_state.cpp) ----
// Empties the CD-audio ring; spu_init has zeroed the counters and statistics in g_spu.
void render_reset();
// Joins the state image and sound RAM to the boot-state image.
void state_register();

// ---- float shadow (spu_shadow.cpp) ----
// At the start of every render call: samples the switch and, when it is on, clears the records of
// the first min(frames, SPU_SHADOW_TAP_FRAMES) frames. True when the call taps.
bool shadow_tap_begin(uint32_t frames);
SpuShadowTapFrame* shadow_tap_record(uint32_t index);
// Frames [0, count) of the call are tapped.
void shadow_tap_set_count(uint32_t count);

// ---- event ring (spu_debug.cpp) ----
void event_record(SpuEventKind kind, uint32_t voice, uint32_t value);
void events_release();

}  // namespace spu_impl
