// What the dispatcher, the function-entry trace and BIOS high-level emulation call in other
// subsystems. Owners with a header of their own are included; each remaining line names its owner,
// and once that owner's header exists it declares the same name.
#pragma once

#include <cstdint>

#include "cdrom/cdrom.h"
#include "cdrom/load_accel.h"
#include "mods/mod_runtime.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/traps.h"

struct CPUState;

// Text translation: looks at the argument registers of every dispatched function.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc);
