// The CD-ROM controller grows here; until it does, there is no disc speed to apply.
#include "runtime/recompiled/recompiled_neighbours.h"

void cdrom_notify_game_started() {}
