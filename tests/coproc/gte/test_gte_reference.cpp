// A second GTE, written apart from coproc/gte from the console's documented formulas in plain
// 64-bit arithmetic on the 64 register words, run beside the real one on random register states
// for every command and every combination of the sf, lm, mx, v and cv fields. Both must leave the
// same 64 registers, and the backing words must read as the registers do.
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/coproc/gte/gte_fixture.h"

namespace {
namespace gte_reference_model {

// Only the low half counts, so callers shift a high half down first. s16(0x12348000) is -32768.
int64_t s16(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
int64_t s32(uint32_t w) { return static_cast<int32_t>(w); }
// Keeps the value modulo 2^32, so -1 is stored as 0xFFFFFFFF. s32(word(x)) is therefore the 32-bit
// wrap of a wider result.
uint32_t word(int64_t v) { return static_cast<uint32_t>(v & 0xFFFFFFFF); }
uint32_t sign16(uint32_t w) { return word(s16(w)); }

// Leading bits equal to bit 31, counted one by one.
uint32_t leading_bits(uint32_t v)
{
    const uint32_t top = v >> 31;
    uint32_t n = 0;
    // The bound is tested before the shift, because at n = 32 the shift count would go below zero.
    // Both 0 and 0xFFFFFFFF end there with 32, while 0x00FFFFFF gives 8.
    while (n < 32 && ((v >> (31 - n)) & 1) == top) {
        ++n;
    }
    return n;
}

// Index 0 gives (1024 + 1) / 2 - 257 = 255. Index 256 gives (512 + 1) / 2 - 257 = -1, which is why
// the result is held at 0 or above.
uint32_t reciprocal_entry(uint32_t i) { return static_cast<uint32_t>(std::max(0, (0x40000 / (int(i) + 0x100) + 1) / 2 - 0x101)); }

// Each write stores its word already in read form and refreshes the words derived from it. A
// command works on those words through the small accessors below, gathers its flags in one place
// and restores the derived words at its end.
class Model {
public:
    uint32_t d[32] = {}, c[32] = {};  // what MFC2 and CFC2 return

    // A zero word has 32 equal leading bits, so this is the one register whose value at rest is
    // not zero.
    Model() { d[31] = 32; }

    // The register number must be below 32. Registers that mirror or derive from others are
    // updated here too, so a later read needs no work.
    void mtc2(uint32_t r, uint32_t v)
    {
        switch (r) {
        case 1: case 3: case 5: case 8: d[r] = sign16(v); break;
        // These three feed the packed colour in 28 and 29, unlike register 8, which is extended
        // the same way but packs into nothing.
        case 9: case 10: case 11: d[r] = sign16(v); repack(); break;
        case 7: case 16: case 17: case 18: case 19: d[r] = v & 0xFFFF; break;
        // 14 and 15 always show the same word. Writing 14 replaces the newest entry, writing 15
        // moves the queue on by one first.
        case 14: d[14] = d[15] = v; break;
        case 15: d[12] = d[13]; d[13] = d[14]; d[14] = d[15] = v; break;
        case 28:
            for (int n = 0; n < 3; ++n) {
                // Each five-bit field becomes a multiple of 0x80, so 31 turns into 0xF80.
                // Repacking then gives the field back, and bits above 14 of the written word are
                // lost.
                d[9 + n] = ((v >> (5 * n)) & 0x1F) << 7;
            }
            repack();
            break;
        case 29: case 31: break;
        case 30: d[30] = v; d[31] = leading_bits(v); break;
        default: d[r] = v; break;
        }
    }

    void ctc2(uint32_t r, uint32_t v)
    {
        switch (r) {
        case 4: case 12: case 20: case 26: case 27: case 29: case 30: c[r] = sign16(v); break;
        // The mask drops a written bit 31, which is then worked out again from the error bits
        // alone.
        case 31: c[31] = with_error_bit(v & 0x7FFFF000); break;
        default: c[r] = v; break;
        }
    }

    // The shift, the lower limit and the cleared flags must be set before any stage runs, because
    // the helpers read them from the object instead of taking them as arguments.
    void run(uint32_t cmd)
    {
        sh = (cmd >> 19 & 1) ? 12 : 0;
        lm = (cmd >> 10 & 1) != 0;
        flag = 0;
        const uint32_t mx = cmd >> 17 & 3, vi = cmd >> 15 & 3, cv = cmd >> 13 & 3;
        switch (cmd & 0x3F) {
        case 0x01: project(0, true); break;
        // Three vertices go through the queues in turn. Only the last one computes the depth cue,
        // so MAC0 and IR0 come from its quotient.
        case 0x30: project(0, false); project(1, false); project(2, true); break;
        case 0x06: nclip(); break;
        case 0x0C: op(); break;
        case 0x10: from_bytes(d[6]); cue(); push(); break;
        case 0x2A:
            // Each round takes the oldest colour and pushes a result at the other end, so the
            // three rounds read the original d[20], d[21] and d[22].
            for (int k = 0; k < 3; ++k) {
                from_bytes(d[20]);  // the FIFO moves on under it
                cue();
                push();
            }
            break;
        // The factor 0x1000 gives IR the same 12 fraction bits as the shifted far colour in cue().
        case 0x11: for (int n = 1; n <= 3; ++n) m[n] = ir(n) * 0x1000; cue(); push(); break;
        case 0x12: mvmva(mx, vi, cv); break;
        case 0x13: ncds(0); break;
        case 0x16: ncds(0); ncds(1); ncds(2); break;
        case 0x14: background(); times_colour(); cue(); push(); break;
        case 0x1B: nccs(0); break;
        case 0x3F: nccs(0); nccs(1); nccs(2); break;
        case 0x1C: background(); times_colour(); stage_all(); push(); break;
        case 0x1E: ncs(0); break;
        case 0x20: ncs(0); ncs(1); ncs(2); break;
        case 0x28: for (int n = 1; n <= 3; ++n) stage(n, acc(n, ir(n) * ir(n))); break;
        case 0x29: times_colour(); cue(); push(); break;
        case 0x2D: average(s16(c[29]) * (sz(1) + sz(2) + sz(3))); break;
        case 0x2E: average(s16(c[30]) * (sz(0) + sz(1) + sz(2) + sz(3))); break;
        case 0x3D: for (int n = 1; n <= 3; ++n) stage(n, acc(n, ir(n) * ir(0))); push(); break;
        case 0x3E:
            for (int n = 1; n <= 3; ++n) {
                // The old MAC is scaled up by the same amount that stage() shifts down again, so
                // it enters the sum at full weight with either setting of sf.
                stage(n, acc(n, s32(d[24 + n]) * (int64_t{1} << sh) + ir(n) * ir(0)));
            }
            push();
            break;
        default: ADD_FAILURE() << "no such command " << (cmd & 0x3F); break;
        }
        // Projection writes d[14] alone and the stages write IR words directly, so the mirror and
        // the packed colour are brought up to date here for every command.
        d[15] = d[14];
        repack();
        c[31] = with_error_bit(static_cast<uint32_t>(flag));
    }

private:
    int sh = 0;
    bool lm = false;
    // Bits only gather during a command: 30-25 for the 44-bit checks, 24-22 for IR, 21-19 for
    // colours, and 18-12 for depth, division, MAC0, screen and IR0. Bit 31 is added at the end.
    int64_t flag = 0;
    // Indexed 1 to 3 like the MAC and IR numbers, so entry 0 stays unused.
    int64_t m[4] = {};  // the stage values a depth cue starts from

    // The mask covers bits 30-23 and 18-13. A saturated IR3, colour or IR0 (bits 22-19 and 12)
    // leaves bit 31 clear.
    static uint32_t with_error_bit(uint32_t f) { return (f & 0x7F87E000) ? f | 0x80000000 : f; }

    void repack()
    {
        uint32_t p = 0;
        for (int n = 0; n < 3; ++n) {
            // The shift keeps the sign, so a negative IR clamps to 0 and does not spill into the
            // other fields. 0x7FFF gives 255 and clamps to 31.
            p |= static_cast<uint32_t>(std::clamp<int64_t>(s16(d[9 + n]) >> 7, 0, 31)) << (5 * n);
        }
        d[28] = d[29] = p;
    }

    int64_t ir(int n) const { return s16(d[8 + n]); }
    int64_t sz(int n) const { return d[16 + n] & 0xFFFF; }
    int64_t byte(uint32_t w, int n) const { return (w >> (8 * n)) & 0xFF; }
    // Element (row, col), both 1..3, of the matrix whose five words start at control register base.
    int64_t element(uint32_t base, int row, int col) const
    {
        // Elements lie two to a word in row order, low half first. Row 2, column 2 has k = 4, the
        // low half of the third word; the ninth stands alone in the fifth.
        const int k = 3 * (row - 1) + (col - 1);
        return k == 8 ? s16(c[base + 4]) : s16(c[base + k / 2] >> (16 * (k % 2)));
    }
    // Vector i takes words 2i and 2i + 1: two components share the first word and the third has
    // its own.
    int64_t vec(int i, int axis) const { return axis < 2 ? s16(d[2 * i] >> (16 * axis)) : s16(d[2 * i + 1]); }

    // The 44-bit check of one addition to MACn.
    int64_t acc(int n, int64_t x)
    {
        const int64_t top = int64_t{1} << 43;
        if (x >= top) {
            flag |= int64_t{1} << (31 - n);
        }
        if (x < -top) {
            flag |= int64_t{1} << (28 - n);
        }
        return ((x + top) & (2 * top - 1)) - top;
    }
    // Only flags overflow. The full value is returned, so callers shift and saturate the
    // untruncated sum and wrap just the word they store.
    int64_t mac0(int64_t x)
    {
        if (x > 0x7FFFFFFF) {
            flag |= 1 << 16;
        }
        if (x < -0x80000000LL) {
            flag |= 1 << 15;
        }
        return x;
    }
    // The flag is set only when the value has to change; landing exactly on lo or hi does not
    // count.
    int64_t limit(int64_t x, int64_t lo, int64_t hi, int bit)
    {
        if (x < lo || x > hi) {
            flag |= int64_t{1} << bit;
        }
        return std::clamp(x, lo, hi);
    }
    int64_t lm_b(int n, int64_t x, bool positive) { return limit(x, positive ? 0 : -0x8000, 0x7FFF, 25 - n); }

    // MACn = sum SAR (sf * 12), IRn = MACn saturated.
    void stage(int n, int64_t sum)
    {
        // Saturation sees MAC after its wrap to 32 bits, not the wider sum. With sf = 0 a sum of
        // 2^32 leaves MAC and IR at 0 and sets no flag.
        const int64_t mac = s32(word(sum >> sh));
        d[24 + n] = word(mac);
        d[8 + n] = word(lm_b(n, mac, lm));
    }
    void stage_all()
    {
        for (int n = 1; n <= 3; ++n) {
            stage(n, m[n]);
        }
    }

    // t is lifted by 12 bits to line up with the products. It shares its range check with the
    // first product, and the other two are checked one by one.
    int64_t product(uint32_t base, int row, const int64_t t, int64_t x, int64_t y, int64_t z)
    {
        return acc(row, acc(row, acc(row, t * 0x1000 + element(base, row, 1) * x) + element(base, row, 2) * y) +
                                element(base, row, 3) * z);
    }

    void light(int i)
    {
        for (int n = 1; n <= 3; ++n) {
            stage(n, product(8, n, 0, vec(i, 0), vec(i, 1), vec(i, 2)));
        }
    }
    void background()
    {
        // The inputs are copied first because stage(1, ...) overwrites IR1, which rows 2 and 3
        // still need.
        const int64_t x = ir(1), y = ir(2), z = ir(3);
        for (int n = 1; n <= 3; ++n) {
            stage(n, product(16, n, s32(c[12 + n]), x, y, z));
        }
    }
    // [MAC1, MAC2, MAC3] = [R * IR1, G * IR2, B * IR3] SHL 4
    void times_colour()
    {
        for (int n = 1; n <= 3; ++n) {
            m[n] = acc(n, byte(d[6], n - 1) * ir(n) * 16);
        }
    }
    void from_bytes(uint32_t rgb)
    {
        for (int n = 1; n <= 3; ++n) {
            // With sf = 1 and IR0 = 0, a byte of 0x80 becomes 0x800000 here, MAC 0x800 in cue()
            // and 0x80 again in push().
            m[n] = byte(rgb, n - 1) * 0x10000;
        }
    }
    // [IR] = ((FC SHL 12) - MAC) SAR (sf * 12), saturated without lm; [MAC] = (IR * IR0 + MAC) SAR (sf * 12).
    void cue()
    {
        for (int n = 1; n <= 3; ++n) {
            const int64_t far = s32(word(acc(n, s32(c[20 + n]) * 0x1000 - m[n]) >> sh));
            d[8 + n] = word(lm_b(n, far, false));
        }
        for (int n = 1; n <= 3; ++n) {
            stage(n, acc(n, ir(n) * ir(0) + m[n]));
        }
    }
    // Takes its colour from MAC, not IR, so a stage must have run. The top byte comes unchanged
    // from d[6].
    void push()
    {
        uint32_t out = d[6] & 0xFF000000;
        for (int n = 1; n <= 3; ++n) {
            // MAC carries four extra bits: 0xFF0 gives 255, while 0x1000 gives 256, which is cut
            // to 255 and flagged. The limit also keeps negative values out of the neighbouring
            // bytes.
            out |= word(limit(s32(d[24 + n]) >> 4, 0, 255, 22 - n)) << (8 * (n - 1));
        }
        d[20] = d[21];
        d[21] = d[22];
        d[22] = out;
    }

    void ncs(int i) { light(i); background(); push(); }
    void nccs(int i) { light(i); background(); times_colour(); stage_all(); push(); }
    // Each step reads the IR left by the one before, so the order is fixed.
    void ncds(int i) { light(i); background(); times_colour(); cue(); push(); }

    void op()
    {
        const int64_t d1 = element(0, 1, 1), d2 = element(0, 2, 2), d3 = element(0, 3, 3);
        // All three IR are saved before the first stage() replaces IR1.
        const int64_t i1 = ir(1), i2 = ir(2), i3 = ir(3);
        stage(1, acc(1, acc(1, i3 * d2) - i2 * d3));
        stage(2, acc(2, acc(2, i1 * d3) - i3 * d1));
        stage(3, acc(3, acc(3, i2 * d1) - i1 * d2));
    }

    void nclip()
    {
        int64_t x[3], y[3];
        for (int i = 0; i < 3; ++i) {
            x[i] = s16(d[12 + i]);
            y[i] = s16(d[12 + i] >> 16);
        }
        // The six products are summed in full and checked once. Points (0,0), (1,0), (0,1) give 1,
        // and swapping two of them gives -1.
        d[24] = word(mac0(x[0] * y[1] + x[1] * y[2] + x[2] * y[0] - x[0] * y[2] - x[1] * y[0] - x[2] * y[1]));
    }

    void average(int64_t v)
    {
        d[24] = word(mac0(v));
        // The shift works on the full sum, so the depth saturates correctly even where MAC0 has
        // wrapped.
        d[7] = word(limit(v >> 12, 0, 0xFFFF, 18));
    }

    void mvmva(uint32_t mx, uint32_t vi, uint32_t cv)
    {
        int64_t mat[4][4] = {};
        for (int r = 1; r <= 3; ++r) {
            for (int k = 1; k <= 3; ++k) {
                mat[r][k] = mx < 3 ? element(8 * mx, r, k) : 0;
            }
        }
        // Selector 3 names no stored matrix. Its rows come from the red byte, IR0 and two elements
        // of the first matrix, each of the latter filling a whole row.
        if (mx == 3) {
            const int64_t red = byte(d[6], 0) * 16;
            const int64_t fourth[3][3] = {{-red, red, ir(0)},
                                          {element(0, 1, 3), element(0, 1, 3), element(0, 1, 3)},
                                          {element(0, 2, 2), element(0, 2, 2), element(0, 2, 2)}};
            for (int r = 1; r <= 3; ++r) {
                for (int k = 1; k <= 3; ++k) {
                    mat[r][k] = fourth[r - 1][k - 1];
                }
            }
        }
        // Read before the loop, since with selector 3 the vector is IR, which each stage()
        // overwrites.
        const int64_t x = vi < 3 ? vec(vi, 0) : ir(1), y = vi < 3 ? vec(vi, 1) : ir(2), z = vi < 3 ? vec(vi, 2) : ir(3);
        for (int n = 1; n <= 3; ++n) {
            const int64_t t = cv == 0 ? s32(c[4 + n]) : cv == 1 ? s32(c[12 + n]) : cv == 2 ? s32(c[20 + n]) : 0;
            if (cv == 2) {
                // Faulty on the console: the far colour's column reaches the flags alone.
                lm_b(n, s32(word(acc(n, t * 0x1000 + mat[n][1] * x) >> sh)), false);
                // The sum starts again from zero, so the far colour and the first column never
                // reach MAC or IR.
                stage(n, acc(n, acc(n, mat[n][2] * y) + mat[n][3] * z));
            } else {
                stage(n, acc(n, acc(n, acc(n, t * 0x1000 + mat[n][1] * x) + mat[n][2] * y) + mat[n][3] * z));
            }
        }
    }

    // The unsigned Newton-Raphson division of H by SZ3.
    int64_t divide()
    {
        // The register word is sign-extended, so the mask is what makes H unsigned: 0xFFFF8000
        // divides as 0x8000.
        const uint64_t h = c[26] & 0xFFFF, z3 = d[19] & 0xFFFF;
        // This also catches a depth of zero, without which the normalising loop below would never
        // end.
        if (h >= 2 * z3) {
            flag |= 1 << 17;
            return 0x1FFFF;
        }
        int z = 0;
        while (!((z3 << z) & 0x8000)) {
            ++z;
        }
        uint64_t den = z3 << z;
        // den lies in 0x8000-0xFFFF, so the index runs from 0 to 256 and u from 0x200 down to
        // 0x101.
        const uint64_t u = reciprocal_entry(static_cast<uint32_t>((den - 0x7FC0) >> 7)) + 0x101;
        den = (0x2000080 - den * u) >> 8;
        den = (0x80 + den * u) >> 8;
        // For H = 1 and SZ3 = 1, z is 15, u is 0x200 and den goes from 0x8000 to 0x10000 to
        // 0x20000. The result is 0x10000, which is one with 16 fraction bits. Reaching the cap
        // here sets no flag.
        return static_cast<int64_t>(std::min<uint64_t>(0x1FFFF, ((h << z) * den + 0x8000) >> 16));
    }

    void project(int i, bool last)
    {
        int64_t sum[4];
        for (int n = 1; n <= 3; ++n) {
            // The unshifted sums are kept, because the depth is always taken with a shift of 12,
            // whatever sf says.
            sum[n] = product(0, n, s32(c[4 + n]), vec(i, 0), vec(i, 1), vec(i, 2));
            d[24 + n] = word(sum[n] >> sh);
        }
        d[9] = word(lm_b(1, s32(d[25]), lm));
        d[10] = word(lm_b(2, s32(d[26]), lm));
        // IR3 takes MAC3 saturated, but its flag comes from the depth (sum SAR 12).
        d[11] = word(std::clamp<int64_t>(s32(d[27]), lm ? 0 : -0x8000, 0x7FFF));
        // With sf = 0 and a sum of 0x1000000, IR3 saturates at 0x7FFF, yet the depth is 0x1000 and
        // bit 22 stays clear.
        const int64_t depth = sum[3] >> 12;
        if (depth < -0x8000 || depth > 0x7FFF) {
            flag |= 1 << 22;
        }
        // The depth queue must move before divide(), which reads the new entry from d[19].
        d[16] = d[17];
        d[17] = d[18];
        d[18] = d[19];
        d[19] = word(limit(depth, 0, 0xFFFF, 18));
        const int64_t q = divide();
        const int64_t sx = mac0(q * ir(1) + s32(c[24])) >> 16, sy = mac0(q * ir(2) + s32(c[25])) >> 16;
        d[12] = d[13];
        d[13] = d[14];
        // The mask keeps the sign bits of a negative x out of the half that holds y.
        d[14] = (word(limit(sx, -0x400, 0x3FF, 14)) & 0xFFFF) | word(limit(sy, -0x400, 0x3FF, 13)) << 16;
        if (last) {
            const int64_t dq = mac0(q * s16(c[27]) + s32(c[28]));
            d[24] = word(dq);
            d[8] = word(limit(dq >> 12, 0, 0x1000, 12));
        }
    }
};

}  // namespace gte_reference_model

// A small generator: the test's own code is built without optimisation, and a state takes
// some 70 numbers.
struct ReferenceRng {
    uint64_t x;
    // The state must not be zero, since shifts and exclusive-ors would keep it there for good.
    uint32_t next()
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return static_cast<uint32_t>(x >> 16);
    }
};

// Register contents of every size: anything, small magnitudes of either sign, two small halves,
// and the values at the edges of the ranges.
uint32_t reference_random_word(ReferenceRng& rng)
{
    static const uint32_t kEdges[16] = {0,          1,          0x7FFF,     0x8000,     0xFFFF,     0x1000,
                                        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x00010000, 0x7FFF7FFF, 0x80008000,
                                        0x0FFF0FFF, 0xFFFF8000, 0x00007FFF, 0xF000F000};
    const uint32_t pick = rng.next();
    const uint32_t v = rng.next();
    const uint32_t bits = pick >> 8 & 31;
    switch (pick % 6) {
    case 0: case 1: return v;
    // With bits = 3 the mask is 0xF and the result lies between -8 and 7.
    case 2: return ((v & ((2u << bits) - 1)) - (1u << bits));  // [-2^bits, 2^bits), 32-bit wrap at 31
    case 3: case 4: {
        // Each half gets its own size, from one bit up to the full signed 16-bit range.
        const uint32_t lo = bits & 15, hi = bits >> 1;
        const uint32_t a = (v & ((2u << lo) - 1)) - (1u << lo);
        const uint32_t b = ((v >> 16) & ((2u << hi) - 1)) - (1u << hi);
        return (a & 0xFFFF) | b << 16;
    }
    default: return kEdges[pick >> 16 & 15];
    }
}

// 21 opcodes in four forms give 84, and the 256 forms of 0x12 bring the total to 340.
std::vector<uint32_t> reference_commands()
{
    static const uint32_t kOps[] = {0x01, 0x06, 0x0C, 0x10, 0x11, 0x13, 0x14, 0x16, 0x1B, 0x1C, 0x1E,
                                    0x20, 0x28, 0x29, 0x2A, 0x2D, 0x2E, 0x30, 0x3D, 0x3E, 0x3F};
    std::vector<uint32_t> commands;
    for (uint32_t op : kOps) {
        for (uint32_t sf = 0; sf < 2; ++sf) {
            for (uint32_t lm = 0; lm < 2; ++lm) {
                commands.push_back(gte_cmd(op, sf, lm));
            }
        }
    }
    for (uint32_t f = 0; f < 256; ++f) {
        // Two one-bit and three two-bit fields use up the eight bits of f, so each combination
        // appears once.
        commands.push_back(gte_cmd(0x12, f & 1, f >> 1 & 1, f >> 2 & 3, f >> 4 & 3, f >> 6 & 3));
    }
    return commands;
}

// 340 command forms; the sanitizer build checks fewer states of each.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kReferenceStatesPerCommand = 300;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits inside its own #if so that a compiler without __has_feature never has to
// parse the call.
constexpr int kReferenceStatesPerCommand = 300;
#else
constexpr int kReferenceStatesPerCommand = 900;
#endif
#else
constexpr int kReferenceStatesPerCommand = 900;
#endif

TEST_F(GteTest, AgreesWithTheReferenceModelOnRandomStates)
{
    // A fixed, nonzero seed repeats the same states on every run.
    ReferenceRng rng{0x6E7E2A5D1234ull};
    const std::vector<uint32_t> commands = reference_commands();
    uint32_t values[64];
    bool written[64];
    uint64_t compared = 0;
    for (uint32_t base : commands) {
        for (int k = 0; k < kReferenceStatesPerCommand; ++k) {
            // The model starts afresh while ctx carries on from the last command. They still begin
            // equal, because the loop writes every register that holds a value of its own.
            gte_reference_model::Model model;
            for (uint32_t r = 0; r < 64; ++r) {
                values[r] = reference_random_word(rng);
                // The IRGB write goes ahead only when three bits of its value are zero, so other
                // states keep the full-range IR1-IR3 written just before.
                written[r] = r != 28 || (values[r] & 0x70000) == 0;  // an IRGB write replaces IR1-IR3
                if (!written[r]) {
                    continue;
                }
                if (r < 32) {
                    gte_write_data(&ctx, r, values[r]);
                    model.mtc2(r, values[r]);
                } else {
                    gte_write_ctrl(&ctx, r - 32, values[r]);
                    model.ctc2(r - 32, values[r]);
                }
            }
            // Bits 6-9, 11-12 and 20-24 of the field are no part of any command.
            const uint32_t command = base | (rng.next() & 0x1F01BC0u);
            gte_execute(&ctx, command);
            model.run(command);
            ++compared;
            bool same = true;
            for (uint32_t r = 0; r < 32; ++r) {
                // Plain comparisons keep the passing path cheap; the expectations and their text
                // are made only after a mismatch.
                same = same && ctx.gte_data[r] == model.d[r] && ctx.gte_ctrl[r] == model.c[r] &&
                       gte_read_data(&ctx, r) == model.d[r] && gte_read_ctrl(&ctx, r) == model.c[r];
            }
            if (!same) {
                std::ostringstream text;
                text << std::hex << "command " << command << " after writing";
                for (uint32_t r = 0; r < 64; ++r) {
                    if (written[r]) {
                        text << (r < 32 ? " d" : " c") << (r % 32) << "=" << values[r];
                    }
                }
                for (uint32_t r = 0; r < 32; ++r) {
                    EXPECT_EQ(rd(r), model.d[r]) << text.str() << "\ndata " << std::dec << r;
                    EXPECT_EQ(ctx.gte_data[r], model.d[r]) << "data word " << r;
                    EXPECT_EQ(rc(r), model.c[r]) << text.str() << "\ncontrol " << std::dec << r;
                    EXPECT_EQ(ctx.gte_ctrl[r], model.c[r]) << "control word " << r;
                }
                // Leaves the test at once, so one fault is reported with its inputs instead of
                // once per later state.
                FAIL() << "stopped at the first difference";
            }
        }
    }
    EXPECT_EQ(compared, commands.size() * static_cast<uint64_t>(kReferenceStatesPerCommand));
}

}  // namespace
