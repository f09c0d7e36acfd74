// The PC probe: up to 16 guest PCs to watch, with per-PC counters and a small sample area. The
// debug commands and the server's start-up arm it; nothing records into it in this program.
// Emulation thread.
#pragma once

#include <cstdint>

struct PcProbeSlot {
    uint32_t pc;
    uint64_t count;
    uint32_t last_t0, last_fp, last_v0, last_mode, last_depth, last_ot_base, last_ot_index, last_frame;
    uint32_t t0_zero, t0_nonzero;
};

struct PcProbeSample {
    uint32_t pc, frame, t0, fp, v0, mode, depth, ot_base, ot_index;
};

inline constexpr int kPcProbeSlots = 16;
inline constexpr uint32_t kPcProbeSampleSlots = 64;
inline constexpr uint32_t kPcProbeEnvSampleMax = 48;  // the start-up's sample limit
inline constexpr uint32_t kPcProbeMask = 0x1FFFFFFFu;  // PCs are kept physical

struct PcProbeState {
    PcProbeSlot slots[kPcProbeSlots];
    int n;      // slots in use
    int armed;
    PcProbeSample samples[kPcProbeSampleSlots];
    uint32_t sample_n;
    uint32_t sample_max;  // 1..64
};

const PcProbeState& pc_probe_state();

// Disarms and forgets every PC and sample; the sample limit stays.
void pc_probe_clear();
void pc_probe_set_sample_max(uint32_t max);
void pc_probe_set_armed(bool on);
// Appends pc (masked) unless it is 0, already present, or 16 slots are in use.
void pc_probe_add(uint32_t pc);
// Appends a built-in preset's PCs: 2 to 5 pick that preset, any other number preset 1.
void pc_probe_add_preset(int preset);
// Appends the PCs of a list split at commas, blanks, tabs and line feeds (first 511 characters),
// each read with C's base prefixes ("0x" hexadecimal, leading 0 octal, else decimal).
void pc_probe_parse_list(const char* text);
// The server's start-up: PSX_QZ_INTRO_PROBE (a preset number; unset, empty or "0..." is none) and
// PSX_PC_PROBE (a list) replace the probe list, arming it when it holds a PC.
void pc_probe_arm_from_env();

// Back to the process start: disarmed, empty, sample limit 32 (tests).
void pc_probe_reset_for_test();
