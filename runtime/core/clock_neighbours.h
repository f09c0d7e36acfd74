// What the clock, the interrupt scheduler and the event ring read of other subsystems. Each
// line names its owner; once an owner's own header exists it declares the same name.
#pragma once

#include <cstdint>

// Netplay interface.
int psx_netplay_active();

// Overlay loader: the overlay load in progress, 0 when none.
uint32_t overlay_loader_get_inprogress();

// Device-event trace of the diagnostics.
void device_trace_note(int32_t line, int32_t detail);
