// Writes the demo's MDEC picture: an image of ours (a colour wheel on a
// gradient, a flat corner), compressed the way the console's movies are, for
// the demo to decode with the MDEC at run time.
//
// File (little-endian): "KMDC", width and height (u16 each, multiples of 16),
// the stream's length in 32-bit words (u32), the two quantisation tables (64
// bytes luma, 64 bytes chroma), the 64 halfwords of the inverse transform's
// table, then the stream: macroblocks column by column (top to bottom, then
// left to right), each Cr, Cb and the four luma blocks, every block a DC
// halfword (quantiser scale in bits 10-15), run/level halfwords and the end
// code 0xFE00; padded with end codes to whole blocks of 32 words, the unit the
// demo's DMA moves.
//
// Usage: demo_picture <out>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr int kQuantScale = 2;
constexpr uint16_t kEnd = 0xFE00;
constexpr double kPi = 3.14159265358979323846;

// The corner macroblock's flat colour: the demo checks it comes back.
constexpr int kCornerR = 200, kCornerG = 64, kCornerB = 40;

constexpr uint8_t kZigzagToLinear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

struct Rgb {
    double r, g, b;
};

Rgb pixel(int x, int y)
{
    if (x < 16 && y < 16) {
        return {kCornerR, kCornerG, kCornerB};
    }
    const double dx = x - kWidth / 2.0 + 0.5, dy = y - kHeight / 2.0 + 0.5;
    const double d = std::sqrt(dx * dx + dy * dy);
    Rgb c{40 + x * 1.2, 30 + y * 1.5, 120.0 - y};
    if (d < 26) {
        const double a = std::atan2(dy, dx);
        const double k = 1 - d / 40;
        c = {128 + 120 * k * std::cos(a), 128 + 120 * k * std::cos(a - 2.094), 128 + 120 * k * std::cos(a + 2.094)};
    } else if (d < 29) {
        c = {250, 250, 250};
    }
    return c;
}

// Forward transform of an 8x8 block (rows y, columns x, signed samples) into
// the decoder's layout: coef[8u + v] for horizontal frequency u and vertical
// frequency v, 16 times the orthonormal DCT.
void forward_dct(const double in[8][8], double coef[64])
{
    for (int u = 0; u < 8; ++u) {
        for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int y = 0; y < 8; ++y) {
                for (int x = 0; x < 8; ++x) {
                    s += in[y][x] * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
                }
            }
            const double cu = u == 0 ? std::sqrt(0.5) : 1, cv = v == 0 ? std::sqrt(0.5) : 1;
            coef[8 * u + v] = 16 * 0.25 * cu * cv * s;
        }
    }
}

int clamp10(double v)
{
    const long r = std::lround(v);
    return int(r < -511 ? -511 : r > 511 ? 511 : r);
}

void encode_block(const double in[8][8], const uint8_t *quant, std::vector<uint16_t> &out)
{
    double coef[64];
    forward_dct(in, coef);
    // DC: 16 * level * q; AC: about 2 * level * q * scale (see the decoder).
    out.push_back(uint16_t(kQuantScale << 10 | (clamp10(coef[0] / (16.0 * quant[0])) & 0x3FF)));
    int run = 0;
    for (int p = 1; p < 64; ++p) {
        const int level = clamp10(coef[kZigzagToLinear[p]] / (2.0 * quant[p] * kQuantScale));
        if (level == 0) {
            ++run;
            continue;
        }
        out.push_back(uint16_t(run << 10 | (level & 0x3FF)));
        run = 0;
    }
    out.push_back(kEnd);
}

void put16(std::string &s, uint32_t v)
{
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8 & 0xFF));
}
void put32(std::string &s, uint32_t v)
{
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: demo_picture <out>\n");
        return 2;
    }
    uint8_t luma[64], chroma[64];
    for (int p = 0; p < 64; ++p) {
        luma[p] = uint8_t(p == 0 ? 2 : 4 + p / 4);
        chroma[p] = uint8_t(p == 0 ? 2 : 6 + p / 3);
    }

    std::vector<uint16_t> stream;
    for (int mx = 0; mx < kWidth / 16; ++mx) {
        for (int my = 0; my < kHeight / 16; ++my) {
            double y[16][16], cb[8][8] = {}, cr[8][8] = {};
            for (int j = 0; j < 16; ++j) {
                for (int i = 0; i < 16; ++i) {
                    const Rgb c = pixel(mx * 16 + i, my * 16 + j);
                    const double full = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
                    y[j][i] = full - 128;
                    cb[j / 2][i / 2] += (c.b - full) / 1.772 / 4;
                    cr[j / 2][i / 2] += (c.r - full) / 1.402 / 4;
                }
            }
            encode_block(cr, chroma, stream);
            encode_block(cb, chroma, stream);
            for (int b = 0; b < 4; ++b) {
                double block[8][8];
                for (int j = 0; j < 8; ++j) {
                    for (int i = 0; i < 8; ++i) {
                        block[j][i] = y[(b / 2) * 8 + j][(b % 2) * 8 + i];
                    }
                }
                encode_block(block, luma, stream);
            }
        }
    }
    while (stream.size() % 64 != 0) {
        stream.push_back(kEnd);
    }

    std::string file = "KMDC";
    put16(file, kWidth);
    put16(file, kHeight);
    put32(file, uint32_t(stream.size() / 2));
    file.append(reinterpret_cast<const char *>(luma), 64);
    file.append(reinterpret_cast<const char *>(chroma), 64);
    // The inverse transform's table: row u, column x, 0x8000 * c(u) * cos((2x +
    // 1) u pi / 16).
    for (int u = 0; u < 8; ++u) {
        for (int x = 0; x < 8; ++x) {
            const double c = (u == 0 ? std::sqrt(0.5) : 1) * std::cos((2 * x + 1) * u * kPi / 16);
            put16(file, uint32_t(int16_t(std::lround(std::fmin(32767, 32768 * c)))) & 0xFFFF);
        }
    }
    for (uint16_t h : stream) {
        put16(file, h);
    }
    std::FILE *f = std::fopen(argv[1], "wb");
    const bool written = f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size();
    if (f == nullptr || std::fclose(f) != 0 || !written) {
        std::fprintf(stderr, "demo_picture: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
