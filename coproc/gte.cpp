// The GTE: the read and write rules of its 64 registers, kept canonical in the guest context so
// that generated code may read most of them directly, and the commands, run on an unpacked copy.
#include "coproc/gte.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "coproc/gte_widescreen.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_latency.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/psx_runtime.h"

namespace Kestravin::GTE {
namespace {

// Data registers with a rule of their own.
enum : uint32_t {
    R_VZ0 = 1, R_VZ1 = 3, R_VZ2 = 5, R_RGBC = 6, R_OTZ = 7, R_IR0 = 8, R_IR1 = 9, R_IR2 = 10, R_IR3 = 11,
    R_SXY0 = 12, R_SXY1 = 13, R_SXY2 = 14, R_SXYP = 15, R_SZ0 = 16, R_SZ3 = 19, R_RGB0 = 20,
    R_RES1 = 23, R_MAC0 = 24, R_IRGB = 28, R_ORGB = 29, R_LZCS = 30, R_LZCR = 31,
};
// Control registers with a rule of their own.
enum : uint32_t { C_RT33 = 4, C_L33 = 12, C_LB3 = 20, C_H = 26, C_DQA = 27, C_ZSF3 = 29, C_ZSF4 = 30, C_FLAG = 31 };

// The 25-bit command field.
inline uint32_t sf_shift(uint32_t cmd) { return (cmd >> 19 & 1) * 12; }
inline bool lm_of(uint32_t cmd) { return (cmd >> 10 & 1) != 0; }

constexpr uint32_t zx16(uint32_t v) { return v & 0xFFFFu; }
constexpr uint32_t sx16(uint32_t v) { return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); }
inline int16_t lo16(uint32_t v) { return static_cast<int16_t>(v); }
inline int16_t hi16(uint32_t v) { return static_cast<int16_t>(v >> 16); }
inline uint32_t pair16(int16_t lo, int16_t hi)
{
    return static_cast<uint16_t>(lo) | static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16;
}

// Leading bits equal to bit 31.
inline uint32_t lead_count(uint32_t v) { return std::countl_zero(v ^ static_cast<uint32_t>(static_cast<int32_t>(v) >> 31)); }

// 0 for a negative or zero IR, else IR >> 7 up to 31.
inline uint32_t color5(int32_t ir) { return static_cast<uint32_t>(std::clamp(ir >> 7, 0, 31)); }
inline uint32_t pack_irgb(int32_t ir1, int32_t ir2, int32_t ir3) { return color5(ir1) | color5(ir2) << 5 | color5(ir3) << 10; }
inline uint32_t pack_irgb_words(const uint32_t* d) { return pack_irgb(lo16(d[R_IR1]), lo16(d[R_IR2]), lo16(d[R_IR3])); }

// Bit 31 of FLAG: the OR of the error bits.
constexpr uint32_t flag_with_summary(uint32_t f)
{
    f &= GTE_FLAG_WRITABLE;
    return (f & GTE_FLAG_ERROR_MASK) != 0 ? f | GTE_FLAG_ERROR : f;
}

// ---------------------------------------------------------------------------------------------
// Register rules over the 64 backing words. The canonical steps are spelled out register by
// register: they run before every register write. Each word holds what the console returns on
// a read: the 16-bit registers the console reads back sign-extended (VZ0-VZ2, IR0-IR3, RT33,
// L33, LB3, H, DQA, ZSF3, ZSF4) are kept sign-extended, the unsigned ones (OTZ, SZ0-SZ3)
// zero-extended; RES1 keeps whatever was written; FLAG keeps bits 12-30 with bit 31 the OR of
// its error bits.

void canonicalize_ctrl(uint32_t* c)
{
    c[C_RT33] = sx16(c[C_RT33]);
    c[C_L33] = sx16(c[C_L33]);
    c[C_LB3] = sx16(c[C_LB3]);
    c[C_H] = sx16(c[C_H]);
    c[C_DQA] = sx16(c[C_DQA]);
    c[C_ZSF3] = sx16(c[C_ZSF3]);
    c[C_ZSF4] = sx16(c[C_ZSF4]);
    c[C_FLAG] = flag_with_summary(c[C_FLAG]);
}

void canonicalize(uint32_t* d, uint32_t* c)
{
    d[R_VZ0] = sx16(d[R_VZ0]);
    d[R_VZ1] = sx16(d[R_VZ1]);
    d[R_VZ2] = sx16(d[R_VZ2]);
    d[R_OTZ] = zx16(d[R_OTZ]);
    d[R_SZ0] = zx16(d[R_SZ0]);
    d[R_SZ0 + 1] = zx16(d[R_SZ0 + 1]);
    d[R_SZ0 + 2] = zx16(d[R_SZ0 + 2]);
    d[R_SZ3] = zx16(d[R_SZ3]);
    d[R_IR0] = sx16(d[R_IR0]);
    d[R_IR1] = sx16(d[R_IR1]);
    d[R_IR2] = sx16(d[R_IR2]);
    d[R_IR3] = sx16(d[R_IR3]);
    d[R_SXYP] = d[R_SXY2];
    d[R_IRGB] = d[R_ORGB] = pack_irgb_words(d);
    d[R_LZCR] = lead_count(d[R_LZCS]);
    canonicalize_ctrl(c);
}

uint32_t read_data(const uint32_t* d, uint32_t r)
{
    switch (r) {
    case R_OTZ: case R_SZ0: case R_SZ0 + 1: case R_SZ0 + 2: case R_SZ3:
        return zx16(d[r]);
    case R_VZ0: case R_VZ1: case R_VZ2: case R_IR0: case R_IR1: case R_IR2: case R_IR3: return sx16(d[r]);
    case R_SXYP: return d[R_SXY2];
    case R_IRGB: case R_ORGB: return pack_irgb_words(d);
    case R_LZCR: return lead_count(d[R_LZCS]);
    default: return r < 32 ? d[r] : 0;
    }
}

uint32_t read_ctrl(const uint32_t* c, uint32_t r)
{
    switch (r) {
    case C_RT33: case C_L33: case C_LB3: case C_H: case C_DQA: case C_ZSF3: case C_ZSF4: return sx16(c[r]);
    default: return r < 32 ? c[r] : 0;
    }
}

// `notice(reg, value)` tells the precise-vertex shadow about a plain value in a screen register.
template <typename Notice>
void write_data(uint32_t* d, uint32_t* c, uint32_t r, uint32_t v, Notice notice)
{
    if (r >= 32) {
        return;
    }
    canonicalize(d, c);
    switch (r) {
    case R_OTZ: case R_SZ0: case R_SZ0 + 1: case R_SZ0 + 2: case R_SZ3:
        d[r] = zx16(v);
        break;
    case R_VZ0: case R_VZ1: case R_VZ2: case R_IR0: d[r] = sx16(v); break;
    case R_IR1: case R_IR2: case R_IR3:
        d[r] = sx16(v);
        d[R_IRGB] = d[R_ORGB] = pack_irgb_words(d);
        break;
    case R_SXY0: case R_SXY1:
        d[r] = v;
        notice(r, v);
        break;
    case R_SXY2:
        d[R_SXY2] = d[R_SXYP] = v;
        notice(R_SXY2, v);
        notice(R_SXYP, v);
        break;
    case R_SXYP:
        d[R_SXY0] = d[R_SXY1];
        d[R_SXY1] = d[R_SXY2];
        d[R_SXY2] = d[R_SXYP] = v;
        notice(R_SXY2, v);
        notice(R_SXYP, v);
        break;
    case R_IRGB:
        d[R_IR1] = (v & 0x1F) << 7;
        d[R_IR2] = (v >> 5 & 0x1F) << 7;
        d[R_IR3] = (v >> 10 & 0x1F) << 7;
        d[R_IRGB] = d[R_ORGB] = v & 0x7FFF;
        break;
    case R_ORGB: d[R_IRGB] = d[R_ORGB] = pack_irgb_words(d); break;
    case R_LZCS:
        d[R_LZCS] = v;
        d[R_LZCR] = lead_count(v);
        break;
    case R_LZCR: d[R_LZCR] = lead_count(d[R_LZCS]); break;
    default: d[r] = v; break;  // RES1 included: it holds what was written
    }
}

void write_ctrl(uint32_t* d, uint32_t* c, uint32_t r, uint32_t v)
{
    if (r >= 32) {
        return;
    }
    canonicalize(d, c);
    switch (r) {
    case C_RT33: case C_L33: case C_LB3: case C_H: case C_DQA: case C_ZSF3: case C_ZSF4: c[r] = sx16(v); break;
    case C_FLAG: c[r] = flag_with_summary(v); break;
    default: c[r] = v; break;
    }
}

static_assert(std::endian::native == std::endian::little);

// A matrix's first eight elements are packed two to a word, low half first: on this little-endian
// host the words are the elements as they lie in GTEState.
void unpack_matrix(const uint32_t* c, int16_t* m)
{
    std::memcpy(m, c, 4 * sizeof(uint32_t));
    m[8] = lo16(c[4]);
}

void pack_matrix(const int16_t* m, uint32_t* c)
{
    std::memcpy(c, m, 4 * sizeof(uint32_t));
    c[4] = static_cast<uint32_t>(int32_t{m[8]});
}

// Reads every register by the read rules.
void unpack(const uint32_t* d, const uint32_t* c, GTEState& g)
{
    for (int i = 0; i < 3; ++i) {
        std::memcpy(g.v[i], d + 2 * i, sizeof(uint32_t));
        g.v[i][2] = lo16(d[2 * i + 1]);
    }
    g.rgbc = d[R_RGBC];
    g.otz = static_cast<uint16_t>(d[R_OTZ]);
    for (int i = 0; i < 4; ++i) {
        g.ir[i] = lo16(d[R_IR0 + i]);
        g.sz[i] = static_cast<uint16_t>(d[R_SZ0 + i]);
    }
    std::memcpy(g.mac, d + R_MAC0, sizeof(g.mac));
    std::memcpy(g.sxy, d + R_SXY0, sizeof(g.sxy));
    std::memcpy(g.rgb, d + R_RGB0, sizeof(g.rgb));
    g.sxyp = d[R_SXY2];
    g.lzcs = d[R_LZCS];
    g.lzcr = lead_count(d[R_LZCS]);
    g.res1 = d[R_RES1];

    unpack_matrix(c + 0, g.rt);
    unpack_matrix(c + 8, g.llm);
    unpack_matrix(c + 16, g.lcm);
    std::memcpy(g.tr, c + 5, sizeof(g.tr));
    std::memcpy(g.bk, c + 13, sizeof(g.bk));
    std::memcpy(g.fc, c + 21, sizeof(g.fc));
    g.ofx = static_cast<int32_t>(c[24]);
    g.ofy = static_cast<int32_t>(c[25]);
    g.h = static_cast<uint16_t>(c[C_H]);
    g.dqa = lo16(c[C_DQA]);
    g.dqb = static_cast<int32_t>(c[28]);
    g.zsf3 = lo16(c[C_ZSF3]);
    g.zsf4 = lo16(c[C_ZSF4]);
    g.flag = c[C_FLAG] & GTE_FLAG_WRITABLE;
}

// Writes the data registers back in canonical form.
void pack_data(const GTEState& g, uint32_t* d)
{
    for (int i = 0; i < 3; ++i) {
        std::memcpy(d + 2 * i, g.v[i], sizeof(uint32_t));
        d[2 * i + 1] = static_cast<uint32_t>(int32_t{g.v[i][2]});
    }
    d[R_RGBC] = g.rgbc;
    d[R_OTZ] = g.otz;
    for (int i = 0; i < 4; ++i) {
        d[R_IR0 + i] = static_cast<uint32_t>(static_cast<int32_t>(g.ir[i]));
        d[R_SZ0 + i] = g.sz[i];
    }
    std::memcpy(d + R_MAC0, g.mac, sizeof(g.mac));
    std::memcpy(d + R_SXY0, g.sxy, sizeof(g.sxy));
    std::memcpy(d + R_RGB0, g.rgb, sizeof(g.rgb));
    d[R_SXYP] = g.sxy[2];
    d[R_RES1] = g.res1;
    d[R_IRGB] = d[R_ORGB] = pack_irgb(g.ir[1], g.ir[2], g.ir[3]);
    d[R_LZCS] = g.lzcs;
    d[R_LZCR] = lead_count(g.lzcs);
}

void pack_ctrl(const GTEState& g, uint32_t* c)
{
    pack_matrix(g.rt, c + 0);
    pack_matrix(g.llm, c + 8);
    pack_matrix(g.lcm, c + 16);
    std::memcpy(c + 5, g.tr, sizeof(g.tr));
    std::memcpy(c + 13, g.bk, sizeof(g.bk));
    std::memcpy(c + 21, g.fc, sizeof(g.fc));
    c[24] = static_cast<uint32_t>(g.ofx);
    c[25] = static_cast<uint32_t>(g.ofy);
    c[C_H] = sx16(g.h);
    c[C_DQA] = sx16(static_cast<uint16_t>(g.dqa));
    c[28] = static_cast<uint32_t>(g.dqb);
    c[C_ZSF3] = sx16(static_cast<uint16_t>(g.zsf3));
    c[C_ZSF4] = sx16(static_cast<uint16_t>(g.zsf4));
    c[C_FLAG] = flag_with_summary(g.flag);
}

// ---------------------------------------------------------------------------------------------
// Shared steps of the commands.

GtePrecisionHooks s_prec{};

bool in_sandbox()
{
    return g_gte_precision_feeds != 0 && s_prec.replay_sandbox != nullptr && s_prec.replay_sandbox() != 0;
}

// The low 32 bits, as signed: what reaches a MAC register or a saturation.
inline int32_t cut(int64_t x) { return static_cast<int32_t>(x); }

inline void begin(GTEState& g) { g.flag = 0; }
inline void finish(GTEState& g)
{
    if (g.flag & GTE_FLAG_ERROR_MASK) {
        g.flag |= GTE_FLAG_ERROR;
    }
}

// x saturated to IRn (n = 1..3) with lm's lower bound.
inline int16_t sat_ir(GTEState& g, int n, int32_t x, bool lm)
{
    const int32_t lo = lm ? 0 : -0x8000;
    if (x < lo || x > 0x7FFF) {
        g.flag |= GTE_FLAG_IR1 >> (n - 1);
        return static_cast<int16_t>(x < lo ? lo : 0x7FFF);
    }
    return static_cast<int16_t>(x);
}

inline uint32_t color_byte(uint32_t rgb, int n) { return rgb >> (8 * n) & 0xFF; }

// MAC1-MAC3 accumulate in 44 bits: after every addition a sum beyond the range sets MACn's
// overflow bit (30-28 above, 27-25 below) and the sum goes on wrapped to 44 bits.
inline int64_t mac_step(GTEState& g, int n, int64_t sum)
{
    constexpr int64_t kMax = (int64_t{1} << 43) - 1;
    if (sum > kMax) {
        g.flag |= GTE_FLAG_MAC_POS1 >> (n - 1);
    } else if (sum < -kMax - 1) {
        g.flag |= GTE_FLAG_MAC_NEG1 >> (n - 1);
    }
    return static_cast<int64_t>(static_cast<uint64_t>(sum) << 20) >> 20;
}

// The end of every vector stage: MACn = sum >> s cut to 32 bits, IRn = MACn saturated.
inline void set_mac_ir(GTEState& g, int n, int64_t sum, uint32_t s, bool lm)
{
    g.mac[n] = cut(sum >> s);
    g.ir[n] = sat_ir(g, n, g.mac[n], lm);
}

// One row of a matrix product, T*4096 + M1*x + M2*y + M3*z, checked after every addition. The
// three products of 16-bit values stay within 2^32 together, so with T inside +-(2^31 - 2^20) no
// step can leave 44 bits and the plain sum is the console's.
inline int64_t row_sum(GTEState& g, int n, int64_t t, const int16_t* row, int64_t x, int64_t y, int64_t z)
{
    constexpr int64_t kSafe = (int64_t{1} << 31) - (int64_t{1} << 20);
    if (static_cast<uint64_t>(t + kSafe) <= static_cast<uint64_t>(2 * kSafe)) [[likely]] {
        return t * 4096 + (row[0] * x + row[1] * y + row[2] * z);
    }
    int64_t sum = mac_step(g, n, t * 4096 + row[0] * x);
    sum = mac_step(g, n, sum + row[1] * y);
    return mac_step(g, n, sum + row[2] * z);
}

// MAC1-MAC3 and IR1-IR3 of M * (x, y, z) + T.
inline void matrix_stage(GTEState& g, const int16_t* m, const int32_t* t, int64_t x, int64_t y, int64_t z, uint32_t s,
                         bool lm)
{
    for (int n = 1; n <= 3; ++n) {
        set_mac_ir(g, n, row_sum(g, n, t[n - 1], m + 3 * (n - 1), x, y, z), s, lm);
    }
}

// The light matrix times v. Three products of 16-bit values cannot leave 44 bits, so there is
// nothing to check.
inline void light_transform(GTEState& g, const int16_t* v, uint32_t s, bool lm)
{
    for (int n = 1; n <= 3; ++n) {
        const int16_t* row = g.llm + 3 * (n - 1);
        set_mac_ir(g, n, int64_t{row[0]} * v[0] + int64_t{row[1]} * v[1] + int64_t{row[2]} * v[2], s, lm);
    }
}

// The light-colour matrix times IR, plus the background colour.
inline void light_color(GTEState& g, uint32_t s, bool lm)
{
    matrix_stage(g, g.lcm, g.bk, g.ir[1], g.ir[2], g.ir[3], s, lm);
}

// The vertex colour times IR, shifted up 4 (at most 2^27: no 44-bit check needed).
inline int64_t color_product(const GTEState& g, int n) { return (int64_t{color_byte(g.rgbc, n - 1)} * g.ir[n]) << 4; }

// The interpolation toward the far colour by IR0 from the stage values mac[0..2]: IRn = (FCn*4096
// - MACn) >> s saturated whatever lm says, then MACn = IRn*IR0 + MACn (within 44 bits), >> s.
inline void depth_cue(GTEState& g, const int64_t mac[3], uint32_t s, bool lm)
{
    for (int n = 1; n <= 3; ++n) {
        const int16_t far = sat_ir(g, n, cut(mac_step(g, n, int64_t{g.fc[n - 1]} * 4096 - mac[n - 1]) >> s), false);
        set_mac_ir(g, n, int64_t{far} * g.ir[0] + mac[n - 1], s, lm);
    }
}

inline void depth_cue_from_ir(GTEState& g, uint32_t s, bool lm)
{
    const int64_t mac[3] = {int64_t{g.ir[1]} << 12, int64_t{g.ir[2]} << 12, int64_t{g.ir[3]} << 12};
    depth_cue(g, mac, s, lm);
}

inline void color_push(GTEState& g, uint32_t code_from)
{
    uint32_t out = code_from & 0xFF000000u;
    for (int n = 1; n <= 3; ++n) {
        int32_t c = g.mac[n] >> 4;
        if (c < 0 || c > 255) {
            g.flag |= GTE_FLAG_COLOR_R >> (n - 1);
            c = c < 0 ? 0 : 255;
        }
        out |= static_cast<uint32_t>(c) << (8 * (n - 1));
    }
    g.rgb[0] = g.rgb[1];
    g.rgb[1] = g.rgb[2];
    g.rgb[2] = out;
}

// The colour multiply through the MAC/IR stage, then the push.
inline void color_output(GTEState& g, uint32_t s, bool lm)
{
    for (int n = 1; n <= 3; ++n) {
        set_mac_ir(g, n, color_product(g, n), s, lm);
    }
    color_push(g, g.rgbc);
}

// The colour multiply, then the depth cue, then the push (NCDS, NCDT, CDP).
inline void color_depth_cue_output(GTEState& g, uint32_t s, bool lm)
{
    const int64_t mac[3] = {color_product(g, 1), color_product(g, 2), color_product(g, 3)};
    depth_cue(g, mac, s, lm);
    color_push(g, g.rgbc);
}

// DPCS on the colour bytes of rgb, pushed with RGBC's code.
inline void dpcs_one(GTEState& g, uint32_t rgb, uint32_t s, bool lm)
{
    const int64_t mac[3] = {int64_t{color_byte(rgb, 0)} << 16, int64_t{color_byte(rgb, 1)} << 16,
                            int64_t{color_byte(rgb, 2)} << 16};
    depth_cue(g, mac, s, lm);
    color_push(g, g.rgbc);
}

// A MAC0 sum outside the 32-bit range sets bit 16 (above) or 15 (below).
inline void mac0_check(GTEState& g, int64_t v)
{
    if (v > 0x7FFFFFFF) {
        g.flag |= GTE_FLAG_MAC0_POS;
    } else if (v < -(int64_t{1} << 31)) {
        g.flag |= GTE_FLAG_MAC0_NEG;
    }
}

inline void avsz_rule(GTEState& g, int64_t v)
{
    g.mac[0] = cut(v);
    if (v >= (int64_t{1} << 31)) {
        g.otz = 0xFFFF;
        g.flag |= GTE_FLAG_MAC0_POS | GTE_FLAG_SZ_OTZ;
    } else if (v < -(int64_t{1} << 31)) {
        g.otz = 0;
        g.flag |= GTE_FLAG_MAC0_NEG | GTE_FLAG_SZ_OTZ;
    } else if (v < 0) {
        g.otz = 0;
        g.flag |= GTE_FLAG_SZ_OTZ;
    } else if ((v >> 12) > 0xFFFF) {
        g.otz = 0xFFFF;
        g.flag |= GTE_FLAG_SZ_OTZ;
    } else {
        g.otz = static_cast<uint16_t>(v >> 12);
    }
}

inline int32_t clamp_flag(int64_t v, int32_t lo, int32_t hi, uint32_t bit, uint32_t& flag)
{
    if (v < lo || v > hi) {
        flag |= bit;
        return v < lo ? lo : hi;
    }
    return static_cast<int32_t>(v);
}

constexpr uint8_t div_entry(int i) { return static_cast<uint8_t>(i > 255 ? 0 : std::max(0, (0x40000 / (i + 0x100) + 1) / 2 - 0x101)); }

constexpr auto make_div_table()
{
    struct Table {
        uint8_t v[257];
    } t{};
    for (int i = 0; i < 257; ++i) {
        t.v[i] = div_entry(i);
    }
    return t;
}

// Built at compile time: no first-use check on the projection path.
constexpr auto s_gte_div_table = make_div_table();

}  // namespace

// ---------------------------------------------------------------------------------------------
// Working-copy transfers.

void gte_mtc2(GTEState* g, uint8_t r, uint32_t v)
{
    uint32_t d[32], c[32];
    pack_data(*g, d);
    pack_ctrl(*g, c);
    write_data(d, c, r, v, [](uint32_t, uint32_t) {});
    unpack(d, c, *g);
}

uint32_t gte_mfc2(GTEState* g, uint8_t r)
{
    uint32_t d[32];
    pack_data(*g, d);
    return read_data(d, r);
}

void gte_ctc2(GTEState* g, uint8_t r, uint32_t v)
{
    uint32_t d[32], c[32];
    pack_data(*g, d);
    pack_ctrl(*g, c);
    write_ctrl(d, c, r, v);
    unpack(d, c, *g);
}

uint32_t gte_cfc2(GTEState* g, uint8_t r)
{
    uint32_t c[32];
    pack_ctrl(*g, c);
    return read_ctrl(c, r);
}

// ---------------------------------------------------------------------------------------------
// Division.

const uint8_t* gte_div_table() { return s_gte_div_table.v; }

uint32_t gte_divide(uint16_t h, uint16_t sz3, uint32_t* flag)
{
    if (h >= 2u * sz3) {
        *flag |= GTE_FLAG_DIVIDE;
        return 0x1FFFF;
    }
    const int z = std::countl_zero(sz3);
    uint32_t d = static_cast<uint32_t>(sz3) << z;
    const uint32_t u = s_gte_div_table.v[(d - 0x7FC0) >> 7] + 0x101u;
    d = (0x2000080u - d * u) >> 8;
    d = (0x80u + d * u) >> 8;
    const uint64_t n = ((uint64_t{h} << z) * d + 0x8000) >> 16;
    return n < 0x1FFFF ? static_cast<uint32_t>(n) : 0x1FFFFu;
}

// ---------------------------------------------------------------------------------------------
// Per-vertex steps.

void gte_rtps_internal(GTEState* gp, const int16_t* v, bool last, uint32_t cmd)
{
    GTEState& g = *gp;
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    set_mac_ir(g, 1, row_sum(g, 1, g.tr[0], g.rt, v[0], v[1], v[2]), s, lm);
    set_mac_ir(g, 2, row_sum(g, 2, g.tr[1], g.rt + 3, v[0], v[1], v[2]), s, lm);
    const int64_t sum3 = row_sum(g, 3, g.tr[2], g.rt + 6, v[0], v[1], v[2]);
    g.mac[3] = cut(sum3 >> s);
    // IR3 is clamped to lm's range, but its flag follows the depth at 12 bits of shift.
    const int32_t lo = lm ? 0 : -0x8000;
    g.ir[3] = static_cast<int16_t>(g.mac[3] < lo ? lo : (g.mac[3] > 0x7FFF ? 0x7FFF : g.mac[3]));
    const int32_t z = cut(sum3 >> 12);
    if (z < -0x8000 || z > 0x7FFF) {
        g.flag |= GTE_FLAG_IR1 >> 2;
    }

    g.sz[0] = g.sz[1];
    g.sz[1] = g.sz[2];
    g.sz[2] = g.sz[3];
    g.sz[3] = static_cast<uint16_t>(clamp_flag(z, 0, 0xFFFF, GTE_FLAG_SZ_OTZ, g.flag));

    const uint32_t q = gte_divide(g.h, g.sz[3], &g.flag);
    int64_t p = int64_t{g.ir[1]} * q;
    const bool hooked = g_gte_ws_engaged != 0 || g_gte_precision_feeds != 0;
    const bool sandbox = hooked && in_sandbox();
    if (g_gte_ws_engaged != 0) {
        p = gte_ws_scale_projection(p, g.sz[3], sandbox);
    }
    const int64_t x = p + g.ofx;
    const int64_t y = int64_t{g.ir[2]} * q + g.ofy;
    mac0_check(g, x);
    mac0_check(g, y);
    const int32_t sx = clamp_flag(x >> 16, -0x400, 0x3FF, GTE_FLAG_SX2, g.flag);
    const int32_t sy = clamp_flag(y >> 16, -0x400, 0x3FF, GTE_FLAG_SY2, g.flag);
    g.sxy[0] = g.sxy[1];
    g.sxy[1] = g.sxy[2];
    g.sxy[2] = g.sxyp = pair16(static_cast<int16_t>(sx), static_cast<int16_t>(sy));

    if (g_gte_precision_feeds != 0 && s_prec.vertex_projected != nullptr && !sandbox) {
        const auto precise = [](int64_t c) { return static_cast<int32_t>(std::clamp<int64_t>(c, -0x10000000, 0x0FFFFFFF)); };
        s_prec.vertex_projected(precise(x), precise(y), g.sz[3], g.sxy[2]);
    }

    if (last) {
        const int64_t dq = int64_t{g.dqa} * q + g.dqb;
        g.mac[0] = cut(dq);
        if (dq > 0x7FFFFFFF) {
            g.ir[0] = 0x1000;
            g.flag |= GTE_FLAG_MAC0_POS | GTE_FLAG_IR0;
        } else if (dq < -(int64_t{1} << 31)) {
            g.ir[0] = 0;
            g.flag |= GTE_FLAG_MAC0_NEG | GTE_FLAG_IR0;
        } else {
            g.ir[0] = static_cast<int16_t>(clamp_flag(dq >> 12, 0, 0x1000, GTE_FLAG_IR0, g.flag));
        }
    }
}

void gte_ncs_internal(GTEState* g, const int16_t* v, uint32_t cmd)
{
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    light_transform(*g, v, s, lm);
    light_color(*g, s, lm);
    color_push(*g, g->rgbc);
}

void gte_nccs_internal(GTEState* g, const int16_t* v, uint32_t cmd)
{
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    light_transform(*g, v, s, lm);
    light_color(*g, s, lm);
    color_output(*g, s, lm);
}

void gte_ncds_internal(GTEState* g, const int16_t* v, uint32_t cmd)
{
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    light_transform(*g, v, s, lm);
    light_color(*g, s, lm);
    color_depth_cue_output(*g, s, lm);
}

// ---------------------------------------------------------------------------------------------
// Commands.

void gte_rtps(GTEState* g, uint32_t cmd)
{
    begin(*g);
    gte_rtps_internal(g, g->v[0], true, cmd);
    finish(*g);
}

void gte_rtpt(GTEState* g, uint32_t cmd)
{
    begin(*g);
    gte_rtps_internal(g, g->v[0], false, cmd);
    gte_rtps_internal(g, g->v[1], false, cmd);
    gte_rtps_internal(g, g->v[2], true, cmd);
    finish(*g);
}

void gte_nclip(GTEState* g, uint32_t)
{
    begin(*g);
    const int64_t x0 = lo16(g->sxy[0]), y0 = hi16(g->sxy[0]);
    const int64_t x1 = lo16(g->sxy[1]), y1 = hi16(g->sxy[1]);
    const int64_t x2 = lo16(g->sxy[2]), y2 = hi16(g->sxy[2]);
    const int64_t v = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
    mac0_check(*g, v);
    g->mac[0] = cut(v);
    if (g_gte_precision_feeds != 0 && s_prec.nclip_done != nullptr && !in_sandbox()) {
        s_prec.nclip_done(g->mac[0], g->sxy[0], g->sxy[1], g->sxy[2]);
    }
    finish(*g);
}

void gte_op(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    const int64_t d1 = g->rt[0], d2 = g->rt[4], d3 = g->rt[8];
    const int64_t i1 = g->ir[1], i2 = g->ir[2], i3 = g->ir[3];
    // Differences of two 16-bit products: far inside 44 bits.
    set_mac_ir(*g, 1, i3 * d2 - i2 * d3, s, lm);
    set_mac_ir(*g, 2, i1 * d3 - i3 * d1, s, lm);
    set_mac_ir(*g, 3, i2 * d1 - i1 * d2, s, lm);
    finish(*g);
}

void gte_dpcs(GTEState* g, uint32_t cmd)
{
    begin(*g);
    dpcs_one(*g, g->rgbc, sf_shift(cmd), lm_of(cmd));
    finish(*g);
}

void gte_intpl(GTEState* g, uint32_t cmd)
{
    begin(*g);
    depth_cue_from_ir(*g, sf_shift(cmd), lm_of(cmd));
    color_push(*g, g->rgbc);
    finish(*g);
}

void gte_mvmva(GTEState* g, uint32_t cmd)
{
    static constexpr int32_t kZeroVector[3] = {};
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    const uint32_t mx = cmd >> 17 & 3, vi = cmd >> 15 & 3, cv = cmd >> 13 & 3;
    const int64_t x = vi < 3 ? g->v[vi][0] : g->ir[1];
    const int64_t y = vi < 3 ? g->v[vi][1] : g->ir[2];
    const int64_t z = vi < 3 ? g->v[vi][2] : g->ir[3];
    // mx = 3 selects no matrix of the register file but what the console's selector then reads.
    const int16_t r16 = static_cast<int16_t>(color_byte(g->rgbc, 0) << 4);
    const int16_t odd[9] = {static_cast<int16_t>(-r16), r16, g->ir[0], g->rt[2], g->rt[2], g->rt[2],
                            g->rt[4], g->rt[4], g->rt[4]};
    const int16_t* m = mx == 0 ? g->rt : mx == 1 ? g->llm : mx == 2 ? g->lcm : odd;
    if (cv != 2) {
        matrix_stage(*g, m, cv == 0 ? g->tr : cv == 1 ? g->bk : kZeroVector, x, y, z, s, lm);
    } else {
        // The console's fault with the far colour: the first column's sum with it only sets flags
        // (its IR saturation as without lm), and MAC and IR come from the other two columns.
        for (int n = 1; n <= 3; ++n) {
            const int16_t* row = m + 3 * (n - 1);
            const int64_t first = mac_step(*g, n, int64_t{g->fc[n - 1]} * 4096 + row[0] * x);
            sat_ir(*g, n, cut(first >> s), false);
            set_mac_ir(*g, n, mac_step(*g, n, row[1] * y + row[2] * z), s, lm);
        }
    }
    finish(*g);
}

void gte_ncds(GTEState* g, uint32_t cmd)
{
    begin(*g);
    gte_ncds_internal(g, g->v[0], cmd);
    finish(*g);
}

void gte_cdp(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    light_color(*g, s, lm);
    color_depth_cue_output(*g, s, lm);
    finish(*g);
}

void gte_ncdt(GTEState* g, uint32_t cmd)
{
    begin(*g);
    for (const int16_t* v : g->v) {
        gte_ncds_internal(g, v, cmd);
    }
    finish(*g);
}

void gte_nccs(GTEState* g, uint32_t cmd)
{
    begin(*g);
    gte_nccs_internal(g, g->v[0], cmd);
    finish(*g);
}

void gte_cc(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    light_color(*g, s, lm);
    color_output(*g, s, lm);
    finish(*g);
}

void gte_ncs(GTEState* g, uint32_t cmd)
{
    begin(*g);
    gte_ncs_internal(g, g->v[0], cmd);
    finish(*g);
}

void gte_nct(GTEState* g, uint32_t cmd)
{
    begin(*g);
    for (const int16_t* v : g->v) {
        gte_ncs_internal(g, v, cmd);
    }
    finish(*g);
}

void gte_sqr(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    for (int n = 1; n <= 3; ++n) {
        set_mac_ir(*g, n, int64_t{g->ir[n]} * g->ir[n], s, lm);
    }
    finish(*g);
}

void gte_dpcl(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const int64_t mac[3] = {color_product(*g, 1), color_product(*g, 2), color_product(*g, 3)};
    depth_cue(*g, mac, sf_shift(cmd), lm_of(cmd));
    color_push(*g, g->rgbc);
    finish(*g);
}

void gte_dpct(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    const uint32_t before[3] = {g->rgb[0], g->rgb[1], g->rgb[2]};
    for (uint32_t rgb : before) {
        dpcs_one(*g, rgb, s, lm);
    }
    finish(*g);
}

void gte_avsz3(GTEState* g, uint32_t)
{
    begin(*g);
    avsz_rule(*g, int64_t{g->zsf3} * (int64_t{g->sz[1]} + g->sz[2] + g->sz[3]));
    finish(*g);
}

void gte_avsz4(GTEState* g, uint32_t)
{
    begin(*g);
    avsz_rule(*g, int64_t{g->zsf4} * (int64_t{g->sz[0]} + g->sz[1] + g->sz[2] + g->sz[3]));
    finish(*g);
}

void gte_gpf(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    const int64_t ir0 = g->ir[0];
    for (int n = 1; n <= 3; ++n) {
        set_mac_ir(*g, n, ir0 * g->ir[n], s, lm);
    }
    color_push(*g, g->rgbc);
    finish(*g);
}

void gte_gpl(GTEState* g, uint32_t cmd)
{
    begin(*g);
    const uint32_t s = sf_shift(cmd);
    const bool lm = lm_of(cmd);
    const int64_t ir0 = g->ir[0];
    for (int n = 1; n <= 3; ++n) {
        // MAC is scaled back up by the shift before the product is added.
        const int64_t base = static_cast<int64_t>(static_cast<uint64_t>(int64_t{g->mac[n]}) << s);
        set_mac_ir(*g, n, mac_step(*g, n, base + ir0 * g->ir[n]), s, lm);
    }
    color_push(*g, g->rgbc);
    finish(*g);
}

void gte_ncct(GTEState* g, uint32_t cmd)
{
    begin(*g);
    for (const int16_t* v : g->v) {
        gte_nccs_internal(g, v, cmd);
    }
    finish(*g);
}

}  // namespace Kestravin::GTE

// ---------------------------------------------------------------------------------------------
// Entry points.

using namespace Kestravin::GTE;

namespace {

// Bit per command code already reported as unknown.
uint64_t s_unknown_logged = 0;

void notice_sxy(uint32_t reg, uint32_t value)
{
    if (g_gte_precision_feeds != 0 && s_prec.sxy_written != nullptr && !in_sandbox()) {
        s_prec.sxy_written(reg, value);
    }
}

void note_project(uint32_t count)
{
    if (g_gte_ws_gates.note_project != nullptr && !in_sandbox()) {
        g_gte_ws_gates.note_project(count);
    }
}

}  // namespace

uint32_t gte_read_data(const CPUState* ctx, uint32_t r) { return read_data(ctx->gte_data, r & 0xFF); }

uint32_t gte_read_ctrl(const CPUState* ctx, uint32_t r) { return read_ctrl(ctx->gte_ctrl, r & 0xFF); }

void gte_write_data(CPUState* ctx, uint32_t r, uint32_t v)
{
    write_data(ctx->gte_data, ctx->gte_ctrl, r & 0xFF, v, notice_sxy);
}

void gte_write_ctrl(CPUState* ctx, uint32_t r, uint32_t v) { write_ctrl(ctx->gte_data, ctx->gte_ctrl, r & 0xFF, v); }

uint64_t gte_execute(CPUState* ctx, uint32_t command)
{
    GTEState g;
    unpack(ctx->gte_data, ctx->gte_ctrl, g);
    const uint32_t op = command & 0x3F;
    switch (op) {
    case 0x01: note_project(1); gte_rtps(&g, command); break;
    case 0x06: gte_nclip(&g, command); break;
    case 0x0C: gte_op(&g, command); break;
    case 0x10: gte_dpcs(&g, command); break;
    case 0x11: gte_intpl(&g, command); break;
    case 0x12: gte_mvmva(&g, command); break;
    case 0x13: gte_ncds(&g, command); break;
    case 0x14: gte_cdp(&g, command); break;
    case 0x16: gte_ncdt(&g, command); break;
    case 0x1B: gte_nccs(&g, command); break;
    case 0x1C: gte_cc(&g, command); break;
    case 0x1E: gte_ncs(&g, command); break;
    case 0x20: gte_nct(&g, command); break;
    case 0x28: gte_sqr(&g, command); break;
    case 0x29: gte_dpcl(&g, command); break;
    case 0x2A: gte_dpct(&g, command); break;
    case 0x2D: gte_avsz3(&g, command); break;
    case 0x2E: gte_avsz4(&g, command); break;
    case 0x30: note_project(3); gte_rtpt(&g, command); break;
    case 0x3D: gte_gpf(&g, command); break;
    case 0x3E: gte_gpl(&g, command); break;
    case 0x3F: gte_ncct(&g, command); break;
    default:
        // Guest code can issue any code; the console carries on, and so do we: a no-op that
        // clears FLAG and costs what the latency table charges for it.
        if (!(s_unknown_logged >> op & 1)) {
            s_unknown_logged |= uint64_t{1} << op;
            psx_rt_log_err("GTE: unknown command 0x%02X (field 0x%07X) ignored", op, command & 0x1FFFFFFu);
        }
        g.flag = 0;
        break;
    }
    uint32_t* const d = ctx->gte_data;
    uint32_t* const c = ctx->gte_ctrl;
    pack_data(g, d);
    // Commands change no control register but FLAG; the others come back as they were read.
    canonicalize_ctrl(c);
    c[C_FLAG] = g.flag;
    return psx_gte_set(ctx, psx_gte_cmd_latency(command));
}

void gte_canonicalize_cpu_state(CPUState* ctx)
{
    canonicalize(ctx->gte_data, ctx->gte_ctrl);
    if (s_prec.timeline_invalidate != nullptr) {
        s_prec.timeline_invalidate();
    }
}

int g_gte_precision_feeds = 0;

void gte_register_precision(const GtePrecisionHooks* hooks) { s_prec = hooks != nullptr ? *hooks : GtePrecisionHooks{}; }

void gte_reset_for_tests()
{
    s_prec = GtePrecisionHooks{};
    g_gte_precision_feeds = 0;
    s_unknown_logged = 0;
}

void gte_init() { boot_state_register_gte(gte_canonicalize_cpu_state); }
