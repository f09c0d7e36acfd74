// The GTE has no precision shadow yet, so a replay has no side effects to hold back: the sandbox
// is only a flag that refuses a second entry, and no speculative section is ever open. The GTE
// precision module's own definitions replace this file.
#include "overlay/overlay_neighbours.h"

namespace {

int s_sandbox = 0;

}  // namespace

int gte_replay_side_effects_begin()
{
    if (s_sandbox != 0) {
        return 0;
    }
    s_sandbox = 1;
    return 1;
}

void gte_replay_side_effects_end()
{
    s_sandbox = 0;
}

void gte_precision_speculative_end() {}
