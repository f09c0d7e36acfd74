/*
 * Both functions work in doubles and stretch only the horizontal extent, by (margin + 160) / 160.
 */
#include "gpu/ws_aspect_cone_math.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
// Half the 4:3 picture's width: the span a 4:3 half-angle covers.
constexpr double kHalfWidth = 160.0;

}  // namespace

int psx_ws_widen_angle_q12(int angle, int margin)
{
    if (margin <= 0 || angle == 0) {
        return angle;
    }
    // The unsigned cast sends negative angles here too, so -1 gives 1023.
    if (static_cast<uint32_t>(angle) > 1023u) {
        return 1023;
    }
    const double a = angle * kTwoPi / 4096.0;
    // The tangent is scaled, not the angle: 512 with margin 160 has tangent 1, doubled to 2, which
    // gives 722.
    const double wide = std::atan((margin + kHalfWidth) / kHalfWidth * std::tan(a));
    const long r = std::lround(wide * 4096.0 / kTwoPi);
    return r < 1 ? 1 : (r > 1023 ? 1023 : static_cast<int>(r));
}

int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cosine_q10, int margin)
{
    if (cosine_q10 < 1 || cosine_q10 > 1023 || margin < 0) {
        return 0;
    }
    const double px = x, pz = z, py = y, a = f0, b = f1, c = f2;
    const double h = std::hypot(a, b);
    // A forward vector that is nearly vertical has no usable sideways axis, and h is a divisor
    // below.
    if (h < 1.0) {
        return 0;
    }
    const double d = (a * px + b * pz + c * py) / 4096.0;
    if (d <= 0.0) {
        return 0;
    }
    const double k = cosine_q10 / 1024.0;
    // Turns the cosine into a tangent, so w is the unwidened half-width at depth d.
    const double w = std::sqrt((1.0 - k * k) / (k * k)) * d;
    const double v = std::fabs(a * c * px - h * h * py + b * c * pz) / (4096.0 * h);
    if (v > w) {
        return 0;
    }
    const double u = std::fabs(b * px - a * pz) / h;
    return u <= (margin + kHalfWidth) / kHalfWidth * w ? 1 : 0;
}
