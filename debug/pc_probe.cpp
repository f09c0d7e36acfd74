/*
 * Keeps one static list of guest PCs to watch and the ways to fill it. Single PCs, presets and
 * parsed text all end in pc_probe_add, which masks, drops duplicates and enforces the slot limit,
 * so the other paths need no such checks. Start-up clears the list, adds from its sources, then
 * arms it if a PC got in.
 */
#include "debug/pc_probe.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace {

constexpr uint32_t kDefaultSampleMax = 32;

PcProbeState s_probe{{}, 0, 0, {}, 0, kDefaultSampleMax};

// Guest PCs of the built-in presets, in order; 0 ends a short row.
constexpr uint32_t kPresets[5][9] = {
    {0x80044580, 0x80044C80, 0x80044CB0, 0x80044CDC, 0x80044D10, 0x80044D18, 0x80044DA4, 0x80044E58, 0x80044EC8},
    {0x80044580, 0x800440A0, 0x80044120, 0x80044154, 0x800441A8, 0x800441C0, 0x80044268, 0x80044DA4, 0},
    {0x8006A52C, 0x8006A564, 0x8006A57C, 0x8006A590, 0x8006A5B4, 0x8006A610, 0x8006A69C, 0x8006A6B8, 0},
    {0x8006A608, 0x80023094, 0x80053E10, 0x800440A0, 0x80044580, 0x800441A8, 0x80052F98, 0x800444EC, 0x80044DA4},
    {0x8006AAF0, 0x8006AB58, 0x8006ACE0, 0x8006A52C, 0x8006A608, 0x8006AE90, 0x8006AD20, 0x80044580, 0},
};

}  // namespace

const PcProbeState& pc_probe_state() { return s_probe; }

void pc_probe_clear()
{
    // The limit is carried across the reset because a value-initialised state would leave it at 0,
    // below its minimum of 1.
    const uint32_t max = s_probe.sample_max;
    s_probe = PcProbeState{};
    s_probe.sample_max = max;
}

void pc_probe_set_sample_max(uint32_t max)
{
    s_probe.sample_max = max < 1 ? 1 : max > kPcProbeSampleSlots ? kPcProbeSampleSlots : max;
}

void pc_probe_set_armed(bool on) { s_probe.armed = on ? 1 : 0; }

void pc_probe_add(uint32_t pc)
{
    // Masking comes first so that mirrors of one address share a slot: 0x80044580 and 0xA0044580
    // both become 0x00044580. It also turns 0x80000000 into 0, which the next test drops.
    pc &= kPcProbeMask;
    if (pc == 0 || s_probe.n >= kPcProbeSlots) {
        return;
    }
    for (int i = 0; i < s_probe.n; ++i) {
        if (s_probe.slots[i].pc == pc) {
            return;
        }
    }
    s_probe.slots[s_probe.n++].pc = pc;
}

void pc_probe_add_preset(int preset)
{
    const int row = preset >= 2 && preset <= 5 ? preset - 1 : 0;
    for (uint32_t pc : kPresets[row]) {
        if (pc != 0) {
            pc_probe_add(pc);
        }
    }
}

void pc_probe_parse_list(const char* text)
{
    if (text == nullptr) {
        return;
    }
    char copy[512];
    // strtok_r writes into its input, hence the copy. strncpy adds no terminator when the text
    // fills the space, so the last byte is set by hand.
    std::strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    char* save = nullptr;
    for (char* tok = strtok_r(copy, ", \t\n", &save); tok != nullptr; tok = strtok_r(nullptr, ", \t\n", &save)) {
        pc_probe_add(uint32_t(std::strtoul(tok, nullptr, 0)));
    }
}

void pc_probe_arm_from_env()
{
    const char* preset = psx_env_get("PSX_QZ_INTRO_PROBE");
    const char* list = psx_env_get("PSX_PC_PROBE");
    const bool use_preset = preset != nullptr && preset[0] != '\0' && preset[0] != '0';
    const bool use_list = list != nullptr && list[0] != '\0';
    if (!use_preset && !use_list) {
        return;
    }
    // Cleared once, before either source, since both may fill the same list. The preset goes
    // first: preset 1 takes nine slots and leaves seven for PSX_PC_PROBE.
    pc_probe_clear();
    s_probe.sample_max = kPcProbeEnvSampleMax;
    if (use_preset) {
        int64_t n = 1;
        psx_parse_atoi(preset, &n);
        // The range is tested on the 64-bit value, so a huge number falls to preset 1 instead of
        // being narrowed into 2..5.
        pc_probe_add_preset(n >= 2 && n <= 5 ? int(n) : 1);
    }
    if (use_list) {
        pc_probe_parse_list(list);
    }
    if (s_probe.n > 0) {
        s_probe.armed = 1;
        psx_log("pc_probe armed (%d pcs)", s_probe.n);
    }
}

void pc_probe_reset_for_test()
{
    s_probe = PcProbeState{};
    s_probe.sample_max = kDefaultSampleMax;
}
