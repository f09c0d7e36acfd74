#include <gtest/gtest.h>

#include "frontend/psx_stick.h"

namespace {

TEST(PsxStick, DeadZoneIsRadialAndTheAntiDeadZoneIsTheFirstStepOut)
{
    struct Case {
        int32_t x, y, deadzone, anti;
        uint8_t want_x, want_y;
    };
    const Case cases[] = {
        {20000, 0, 3277, 0, 200, 128},   // (18581 + 32768) >> 8
        {3278, 0, 3277, 0, 128, 128},    // one step out: still rounds to the centre
        {3278, 0, 3277, 8000, 159, 128},  // ... but jumps to the anti-dead-zone
        {3277, 0, 3277, 8000, 128, 128},  // not beyond the dead zone
        {-32768, 0, 3277, 0, 0, 128},
        {0, 32767, 3277, 0, 128, 255},
        {3000, 3000, 3277, 0, 130, 130},  // each axis is inside 3277, the vector is not
        {30000, 30000, 3277, 0, 218, 218},  // the corner stays on the diagonal, scaled to the rim
        {20000, 0, 32767, 0, 128, 128},   // dead zone above 32766: always centred
        {0, 0, -5, 0, 128, 128},          // a negative dead zone is none, and the centre stays
        {1, 0, -5, 40000, 255, 128},      // anti-dead-zone clamped to 32767
    };
    for (const Case& c : cases) {
        uint8_t x = 1;
        uint8_t y = 1;
        psx_stick_to_dualshock(c.x, c.y, c.deadzone, c.anti, &x, &y);
        EXPECT_EQ(x, c.want_x) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
        EXPECT_EQ(y, c.want_y) << c.x << "," << c.y << " dz " << c.deadzone << " anti " << c.anti;
    }
}

}  // namespace
