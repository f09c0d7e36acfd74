// One analog stick's two host axes to the two bytes a DualShock reports (0..255, centre 128).
#pragma once

#include <cstdint>

// The dead zone is removed radially, so the direction is kept; the first step outside it jumps to
// the anti-dead-zone (a minimum deflection some games need before they react). Centre when the
// dead zone is above 32766 or the stick is not beyond it.
void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y);
