// Screen colour models: a lookup table from 15-bit VRAM colours to 8-bit sRGB (or Display P3)
// bytes that imitates the picture of a CRT, a composite-video set or a Trinitron, or plain bit
// expansion ("raw"). Built once per change of model, so a displayed pixel costs one lookup.
#pragma once

#include <cstdint>

enum ScreenKind : int { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

// "raw", "crt", "composite", "trinitron" (exactly) -> the kind in *out_kind; false otherwise,
// *out_kind untouched.
bool screen_kind_from_name(const char* text, int* out_kind);

struct ColorLutConfig {
    int kind;
    double param;  // strength of the model; negative: the model's default
    int target;    // 1 Display P3, otherwise sRGB
};

// 32,768 entries of red, green, blue indexed by the 15-bit colour, then the pass-through flag.
inline constexpr uint32_t COLOR_LUT_ENTRIES = 32768;
inline constexpr uint32_t COLOR_LUT_BYTES = COLOR_LUT_ENTRIES * 3 + 1;
struct ColorLut {
    uint8_t bytes[COLOR_LUT_BYTES];
};

// A new table (none when memory runs out); a null config or kind 0 gives plain bit expansion.
ColorLut* color_lut_create(const ColorLutConfig* config);
void color_lut_destroy(ColorLut* table);
int color_lut_is_passthrough(const ColorLut* table);  // 0 for none
void color_lut_map555(const ColorLut* table, uint32_t colour, uint8_t* out_r, uint8_t* out_g, uint8_t* out_b);

// The table builder's colour algebra (row-major 3x3, double precision).
struct Chromaticities {
    double rx, ry, gx, gy, bx, by, wx, wy;
};
// RGB-to-XYZ of a set of primaries and a white point.
void rgb_to_xyz(double out[9], const Chromaticities& c);
// False (out untouched) for a singular matrix.
bool mat_inverse(double out[9], const double m[9]);
