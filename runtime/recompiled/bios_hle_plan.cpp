#include "runtime/recompiled/bios_hle_plan.h"

void psx_bios_hle_plan(PsxBiosHlePlan* out, const PsxBiosHlePlanInput* in)
{
    const bool hle = in->hle != 0;
    out->event_tier = hle && in->has_event_anchor != 0;
    out->warn_no_event_anchor = hle && in->has_event_anchor == 0;
    const bool skip_wanted = (hle && in->keep_intro == 0) || in->fast_boot != 0;
    // Without the game's entry nothing would end the skipped boot, so nothing is planned or warned.
    const bool skip_possible = skip_wanted && in->has_game_entry != 0;
    out->boot_skip = skip_possible && in->has_shell_entry != 0;
    out->warn_no_shell_entry = skip_possible && in->has_shell_entry == 0;
}
