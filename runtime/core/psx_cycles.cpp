// The guest clock and device service grow here; until they do, nothing needs bringing up to date.
#include "runtime/core/psx_cycles.h"

void psx_devices_mmio_sync() {}
