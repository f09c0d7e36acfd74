/*
 * Scales both axes by one factor taken from the stick vector's length, then maps each result to a
 * byte.
 */
#include "frontend/psx_stick.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint8_t CENTRE = 128;

uint8_t axis_byte(double value)
{
    // 0 gives 128, 32767 gives 255 and -32768 gives 0; the clamp keeps the sum within 0..65535.
    const long v = std::clamp(std::lround(value), -32768L, 32767L);
    return uint8_t((v + 32768) >> 8);
}

}  // namespace

void psx_stick_to_dualshock(int32_t x, int32_t y, int32_t deadzone, int32_t anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y)
{
    uint8_t bx = CENTRE;
    uint8_t by = CENTRE;
    const double magnitude = std::sqrt(double(x) * x + double(y) * y);
    const double dz = double(std::max(deadzone, 0));
    // Capping the dead zone at 32766 keeps the divisor 32767 - dz at 1 or more.
    if (deadzone <= 32766 && magnitude > dz) {
        const double t = std::clamp((std::min(magnitude, 32767.0) - dz) / (32767.0 - dz), 0.0, 1.0);
        const double a = double(std::clamp(anti_deadzone, 0, 32767));
        const double scale = (a + (32767.0 - a) * t) / magnitude;
        bx = axis_byte(x * scale);
        by = axis_byte(y * scale);
    }
    if (out_x) {
        *out_x = bx;
    }
    if (out_y) {
        *out_y = by;
    }
}
