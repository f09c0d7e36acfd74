/*
 * Precomputes the 8-bit RGB output for each 15-bit VRAM colour, so that showing a pixel costs one
 * lookup. color_lut_create picks a screen model, builds one matrix from the model's primaries to
 * the target's, and fills the table through gamma, matrix, lift and sRGB encoding. A raw or
 * unknown kind gets a plain bit expansion instead, marked by a flag byte behind the colours. The
 * caller owns the table and releases it with color_lut_destroy.
 */
#include "gpu/color_lut.h"

#include <cmath>
#include <cstring>
#include <new>

namespace {

constexpr Chromaticities kSrgb = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.329};
constexpr Chromaticities kDisplayP3 = {0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329};
// Phosphors of the sets the models imitate; all three are set up for a D65 white.
constexpr Chromaticities kCrtSource = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329};
constexpr Chromaticities kCompositeSource = {0.63, 0.34, 0.31, 0.595, 0.155, 0.07, 0.3127, 0.329};
constexpr Chromaticities kTrinitronSource = {0.625, 0.34, 0.28, 0.595, 0.155, 0.07, 0.3127, 0.329};

constexpr double kBradford[9] = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
// kBradford applied to the D65 white (0.9505, 1, 1.0891). A source with that same white therefore
// gets scale factors close to 1.
constexpr double kD65Cone[3] = {0.9413791793313069, 1.0404363829787235, 1.089766595744681};

constexpr uint32_t FLAG_OFFSET = COLOR_LUT_ENTRIES * 3;

struct Model {
    const Chromaticities* source;
    double gamma, lift, gain;
};

Model model_for(int kind, double param)
{
    switch (kind) {
    case SCREEN_COMPOSITE: {
        // A negative param selects 0.25, hence a gamma of 2.4 + 0.4 * 0.25 = 2.5; values from 1 up
        // stop at 2.8.
        const double p = param < 0 ? 0.25 : param;
        return {&kCompositeSource, 2.4 + 0.4 * (p < 1 ? p : 1), 0.012, 0.9};
    }
    case SCREEN_TRINITRON:
        return {&kTrinitronSource, 2.35, 0.002, 0.95};
    default: {  // crt
        const double p = param < 0 ? 0 : param;
        return {&kCrtSource, 2.4 + 0.4 * (p < 1 ? p : 1), 0.004, 0.92};
    }
    }
}

// Row-major product a * b. The result is built in a local array because model_matrix passes the
// same array as input and output.
void mat_mul(double out[9], const double a[9], const double b[9])
{
    double r[9];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
        }
    }
    std::memcpy(out, r, sizeof r);
}

// Writes out while still reading v, so the two must not be the same array.
void mat_vec(double out[3], const double m[9], const double v[3])
{
    for (int i = 0; i < 3; ++i) {
        out[i] = m[3 * i] * v[0] + m[3 * i + 1] * v[1] + m[3 * i + 2] * v[2];
    }
}

void xyz_of(double out[3], double x, double y)
{
    out[0] = x / y;
    out[1] = 1.0;
    out[2] = (1.0 - x - y) / y;
}

double srgb_encode(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055; }

// Clamps to 0..1 and rounds to nearest: 0.5 gives 127.5 + 0.5 = 128.
uint8_t to_byte(double v)
{
    if (v < 0) {
        return 0;
    }
    return static_cast<uint8_t>(static_cast<int>((v < 1 ? v : 1) * 255.0 + 0.5));
}

void fill_passthrough(ColorLut* t)
{
    for (uint32_t i = 0; i < COLOR_LUT_ENTRIES; ++i) {
        const uint32_t c[3] = {i & 31, i >> 5 & 31, i >> 10 & 31};
        for (int k = 0; k < 3; ++k) {
            // Repeating the top three bits at the bottom spreads 0..31 over the full 0..255: 31
            // gives 248 | 7 = 255 and 16 gives 128 | 4 = 132.
            t->bytes[3 * i + k] = static_cast<uint8_t>(c[k] << 3 | c[k] >> 2);
        }
    }
    t->bytes[FLAG_OFFSET] = 1;
}

// The chain from a VRAM colour to the target's linear RGB; false when a matrix is singular.
bool model_matrix(double out[9], const Model& m, int target)
{
    double source[9], dest[9], dest_inv[9], bradford_inv[9];
    rgb_to_xyz(source, *m.source);
    rgb_to_xyz(dest, target == 1 ? kDisplayP3 : kSrgb);
    if (!mat_inverse(dest_inv, dest) || !mat_inverse(bradford_inv, kBradford)) {
        return false;
    }
    // Bradford adaptation from the source white to D65.
    double white[3], cone[3];
    xyz_of(white, m.source->wx, m.source->wy);
    mat_vec(cone, kBradford, white);
    const double scale[9] = {kD65Cone[0] / cone[0], 0, 0, 0, kD65Cone[1] / cone[1], 0, 0, 0, kD65Cone[2] / cone[2]};
    double adapt[9];
    // The product grows from right to left: source RGB to XYZ, to cone responses, scaled to D65,
    // back to XYZ, and finally to the target's RGB. Swapping the operands would change the result.
    mat_mul(adapt, scale, kBradford);
    mat_mul(adapt, bradford_inv, adapt);
    mat_mul(out, adapt, source);
    mat_mul(out, dest_inv, out);
    return true;
}

void fill_model(ColorLut* t, const Model& m, const double matrix[9])
{
    double level[32];  // the 32 levels of one 5-bit channel, linearised
    for (int c = 0; c < 32; ++c) {
        const double v = std::pow(c / 31.0, m.gamma) * m.gain;
        level[c] = v < 1 ? v : 1;
    }
    for (uint32_t i = 0; i < COLOR_LUT_ENTRIES; ++i) {
        const double in[3] = {level[i & 31], level[i >> 5 & 31], level[i >> 10 & 31]};
        double out[3];
        mat_vec(out, matrix, in);
        for (int k = 0; k < 3; ++k) {
            // A source colour outside the target's gamut comes out negative or above 1 and is cut
            // to the nearest limit per channel.
            double v = out[k] < 0 ? 0 : (out[k] > 1 ? 1 : out[k]);
            // Raises black to the lift while 1 stays 1. With a lift of 0.002, black encodes to
            // 12.92 * 0.002 = 0.02584, which is byte 7.
            v = v * (1 - m.lift) + m.lift;
            t->bytes[3 * i + k] = to_byte(srgb_encode(v));
        }
    }
}

}  // namespace

// Matches the exact lower-case name; on failure out_kind is left untouched.
bool screen_kind_from_name(const char* text, int* out_kind)
{
    static constexpr const char* kNames[] = {"raw", "crt", "composite", "trinitron"};
    if (text == nullptr || out_kind == nullptr) {
        return false;
    }
    for (int k = 0; k < 4; ++k) {
        if (std::strcmp(text, kNames[k]) == 0) {
            *out_kind = k;
            return true;
        }
    }
    return false;
}

// Puts the primaries in the columns and scales each column so that RGB (1, 1, 1) lands on the
// white point. If the primaries cannot be inverted, the scales stay at 1.
void rgb_to_xyz(double out[9], const Chromaticities& c)
{
    double r[3], g[3], b[3], w[3];
    xyz_of(r, c.rx, c.ry);
    xyz_of(g, c.gx, c.gy);
    xyz_of(b, c.bx, c.by);
    xyz_of(w, c.wx, c.wy);
    const double primaries[9] = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    double inverse[9], s[3] = {1, 1, 1};
    if (mat_inverse(inverse, primaries)) {
        mat_vec(s, inverse, w);
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[3 * i + j] = primaries[3 * i + j] * s[j];
        }
    }
}

// Divides the cofactors by the determinant. A zero or non-finite determinant returns false and
// leaves out as it was; the local result lets out and m be the same array.
bool mat_inverse(double out[9], const double m[9])
{
    const double c00 = m[4] * m[8] - m[5] * m[7];
    const double c01 = m[5] * m[6] - m[3] * m[8];
    const double c02 = m[3] * m[7] - m[4] * m[6];
    const double det = m[0] * c00 + m[1] * c01 + m[2] * c02;
    if (det == 0 || !std::isfinite(det)) {
        return false;
    }
    const double inv = 1.0 / det;
    const double r[9] = {c00 * inv,
                         (m[2] * m[7] - m[1] * m[8]) * inv,
                         (m[1] * m[5] - m[2] * m[4]) * inv,
                         c01 * inv,
                         (m[0] * m[8] - m[2] * m[6]) * inv,
                         (m[2] * m[3] - m[0] * m[5]) * inv,
                         c02 * inv,
                         (m[1] * m[6] - m[0] * m[7]) * inv,
                         (m[0] * m[4] - m[1] * m[3]) * inv};
    std::memcpy(out, r, sizeof r);
    return true;
}

// Returns null only when the allocation fails; a null config yields the passthrough table. The
// value-initialised table starts with its flag at 0, so only fill_passthrough raises it.
ColorLut* color_lut_create(const ColorLutConfig* config)
{
    ColorLut* t = new (std::nothrow) ColorLut{};
    if (t == nullptr) {
        return nullptr;
    }
    if (config == nullptr || config->kind < SCREEN_CRT || config->kind > SCREEN_TRINITRON) {
        fill_passthrough(t);
        return t;
    }
    const Model m = model_for(config->kind, config->param);
    double matrix[9];
    if (!model_matrix(matrix, m, config->target)) {
        fill_passthrough(t);  // cannot happen with the built-in gamuts
        return t;
    }
    fill_model(t, m, matrix);
    return t;
}

void color_lut_destroy(ColorLut* table) { delete table; }

int color_lut_is_passthrough(const ColorLut* table) { return table != nullptr ? table->bytes[FLAG_OFFSET] : 0; }

void color_lut_map555(const ColorLut* table, uint32_t colour, uint8_t* out_r, uint8_t* out_g, uint8_t* out_b)
{
    // The mask drops bit 15, so 0x8000 reads the same entry as 0, and keeps the index inside the
    // table.
    const uint8_t* e = table->bytes + 3 * (colour & 0x7FFF);
    *out_r = e[0];
    *out_g = e[1];
    *out_b = e[2];
}
