// Which BIOS high-level emulation tiers to turn on, from what the player wants and what the active
// image can support. Pure: the launch code fills the input and reports the warnings.
#pragma once

#include <cstdint>

struct PsxBiosHlePlanInput {
    uint32_t hle;               // high-level emulation wanted
    uint32_t keep_intro;        // keep the boot intro
    uint32_t fast_boot;
    uint32_t has_event_anchor;  // the image names where emulated event handlers return to
    uint32_t has_shell_entry;   // the image names its shell entry
    uint32_t has_game_entry;    // the game executable's entry PC is known
};

struct PsxBiosHlePlan {
    uint32_t event_tier;
    uint32_t boot_skip;
    uint32_t warn_no_event_anchor;  // the event tier was wanted but the image cannot support it
    uint32_t warn_no_shell_entry;   // the boot skip was wanted but the image cannot support it
};

void psx_bios_hle_plan(PsxBiosHlePlan* out, const PsxBiosHlePlanInput* in);
