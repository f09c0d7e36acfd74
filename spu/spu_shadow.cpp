// The float shadow mix and its verifier. The verifier follows the envelopes of the canonical and
// the shadow output, keeps one point per 64 frames, and every 1,024 points (about 1.5 s) judges
// the window by level ratio and by the best Pearson correlation over small lags (the Gaussian
// interpolation runs a little behind the cubic one). Until the shadow has been calibrated and has
// shown enough good windows in a row it only listens; three bad windows while it is heard send
// the output back to the canonical mix, and each such fall doubles the good windows it needs.
#include "spu/spu_shadow.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "spu/spu_internal.h"

namespace {

constexpr uint32_t WINDOW_POINTS = 1024;
constexpr uint32_t POINT_EVERY = 64;
constexpr float FOLLOW = 0.0075f;
constexpr float SILENT_LEVEL = 0.002f;
constexpr uint32_t CORR_FIRST = 56;       // first canonical point compared
constexpr uint32_t CORR_LAGS = 29;        // lags of 0, 2, ... 56 points
constexpr uint32_t CORR_POINTS = WINDOW_POINTS - CORR_FIRST;
constexpr float RATIO_LOW = 0.55f;
constexpr float RATIO_HIGH = 1.6f;
constexpr uint32_t CALIBRATION_MAX = 6;
constexpr uint32_t DEGRADE_AFTER = 3;
constexpr uint32_t REQUIRED_MAX = 16;
constexpr size_t REASON_BYTES = 160;

enum Verdict { NO_VERDICT = 0, GOOD = 1, BAD = 2 };

struct Verifier {
    float env[4];  // canonical left, right, shadow left, right
    float canon[WINDOW_POINTS][2];
    float shadow[WINDOW_POINTS][2];
    uint32_t points;
    uint32_t samples;
    uint32_t bad;
    float gain;
    uint8_t calibrated;
    float ratios[3];
    uint32_t ratio_count;
    uint8_t engaged;
    uint32_t required;
    uint32_t good;
    uint64_t degrades;
    char reason[REASON_BYTES];
    float last_corr;
    float last_ratio;
};

int s_setting = 0;
int s_enabled = -1;  // -1: not read since the last setting

SpuShadowTapFrame s_shadow_tap[SPU_SHADOW_TAP_FRAMES];
bool s_shadow_tap_on = false;
uint32_t s_shadow_tap_frame = 0;
float s_shadow_l[SPU_SHADOW_TAP_FRAMES];
float s_shadow_r[SPU_SHADOW_TAP_FRAMES];

Verifier s_verifier;
SpuShadowInfo s_info;

void verifier_clear()
{
    s_verifier = Verifier{};
    s_verifier.gain = 1.0f;
    s_verifier.required = 1;
}

// Pearson correlation of canonical points [CORR_FIRST, 1024) with the shadow's `lag` points
// earlier; false when either side is flat.
bool pearson(uint32_t side, uint32_t lag, double* r)
{
    const Verifier& v = s_verifier;
    double mx = 0.0;
    double my = 0.0;
    for (uint32_t k = 0; k < CORR_POINTS; ++k) {
        mx += v.canon[CORR_FIRST + k][side];
        my += v.shadow[CORR_FIRST - lag + k][side];
    }
    mx /= CORR_POINTS;
    my /= CORR_POINTS;
    double sxx = 0.0;
    double syy = 0.0;
    double sxy = 0.0;
    for (uint32_t k = 0; k < CORR_POINTS; ++k) {
        const double dx = v.canon[CORR_FIRST + k][side] - mx;
        const double dy = v.shadow[CORR_FIRST - lag + k][side] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    if (sxx <= 1e-12 || syy <= 1e-12) {
        return false;
    }
    *r = sxy / std::sqrt(sxx * syy);
    return true;
}

// The best lag's mean correlation over the sides that count; false when no lag counted a side.
bool best_correlation(float* corr)
{
    bool any = false;
    double best = 0.0;
    for (uint32_t k = 0; k < CORR_LAGS; ++k) {
        double sum = 0.0;
        int counted = 0;
        for (uint32_t side = 0; side < 2; ++side) {
            double r = 0.0;
            if (pearson(side, 2 * k, &r)) {
                sum += r;
                ++counted;
            }
        }
        if (counted == 0) {
            continue;
        }
        const double score = sum / counted;
        if (!any || score > best) {
            best = score;
        }
        any = true;
    }
    *corr = any ? static_cast<float>(best) : 0.0f;
    return any;
}

Verdict good_window()
{
    Verifier& v = s_verifier;
    if (!v.engaged) {
        ++v.good;
        if (v.good >= v.required) {
            v.engaged = 1;
            v.bad = 0;
        }
    } else if (v.bad > 0) {
        --v.bad;
    }
    return GOOD;
}

Verdict bad_window()
{
    Verifier& v = s_verifier;
    if (!v.engaged) {
        v.good = 0;
        return BAD;
    }
    if (++v.bad >= DEGRADE_AFTER) {
        std::snprintf(v.reason, sizeof v.reason,
                      "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
                      static_cast<double>(v.last_corr), static_cast<double>(v.last_ratio));
        v.required = std::min(v.required * 2, REQUIRED_MAX);
        v.engaged = 0;
        v.good = 0;
        v.bad = 0;
        ++v.degrades;
    }
    return BAD;
}

inline bool in_range(float x, float lo, float hi) { return x >= lo && x <= hi; }

// A window of a correlated shadow before calibration: a level close to 1 is good as it is; a
// level off by a steady factor is collected until three windows agree, then the gain takes it out.
Verdict calibrate(float ratio)
{
    Verifier& v = s_verifier;
    if (in_range(ratio, 0.85f, 1.15f)) {
        return good_window();
    }
    const bool correctable = in_range(ratio, 0.2f, 5.0f);
    if (correctable && v.ratio_count < CALIBRATION_MAX) {
        v.ratios[v.ratio_count % 3] = ratio;
        ++v.ratio_count;
        if (v.ratio_count >= 3) {
            const float w = (v.ratios[0] + v.ratios[1] + v.ratios[2]) / 3.0f;
            bool agree = true;
            for (float r : v.ratios) {
                agree = agree && std::fabs(r / w - 1.0f) < 0.1f;
            }
            if (agree) {
                v.gain = std::clamp(v.gain / w, 0.25f, 4.0f);
                v.calibrated = 1;
                v.bad = 0;
            }
        }
        return NO_VERDICT;
    }
    if (correctable && in_range(ratio, RATIO_LOW, RATIO_HIGH)) {
        return good_window();
    }
    return bad_window();
}

Verdict evaluate_window()
{
    Verifier& v = s_verifier;
    v.points = 0;
    double m[4] = {};
    for (uint32_t k = 0; k < WINDOW_POINTS; ++k) {
        m[0] += v.canon[k][0];
        m[1] += v.canon[k][1];
        m[2] += v.shadow[k][0];
        m[3] += v.shadow[k][1];
    }
    for (double& x : m) {
        x /= WINDOW_POINTS;
    }
    const double level = (m[0] + m[1]) / 2.0;
    if (level < SILENT_LEVEL) {
        return NO_VERDICT;
    }
    const float ratio = static_cast<float>(((m[2] + m[3]) / 2.0) / level);

    double spread = 0.0;
    for (uint32_t k = 0; k < WINDOW_POINTS; ++k) {
        const double dl = v.canon[k][0] - m[0];
        const double dr = v.canon[k][1] - m[1];
        spread += dl * dl + dr * dr;
    }
    const bool flat = spread / WINDOW_POINTS <= 1e-10;
    float corr = 1.0f;
    const bool counted = flat || best_correlation(&corr);
    v.last_corr = corr;
    v.last_ratio = ratio;

    if (flat) {
        if (!v.calibrated) {
            return calibrate(ratio);
        }
        return in_range(ratio, RATIO_LOW, RATIO_HIGH) ? good_window() : bad_window();
    }
    if (!counted) {
        return bad_window();
    }
    if (!v.calibrated && corr >= 0.7f) {
        return calibrate(ratio);
    }
    if (!in_range(ratio, RATIO_LOW, RATIO_HIGH)) {
        return bad_window();
    }
    return corr >= 0.5f ? good_window() : bad_window();
}

Verdict verifier_feed(float cl, float cr, float sl, float sr)
{
    Verifier& v = s_verifier;
    const float x[4] = {cl, cr, sl, sr};
    for (int k = 0; k < 4; ++k) {
        v.env[k] += (std::fabs(x[k]) - v.env[k]) * FOLLOW;
    }
    if (++v.samples % POINT_EVERY != 0) {
        return NO_VERDICT;
    }
    v.canon[v.points][0] = v.env[0];
    v.canon[v.points][1] = v.env[1];
    v.shadow[v.points][0] = v.env[2];
    v.shadow[v.points][1] = v.env[3];
    if (++v.points < WINDOW_POINTS) {
        return NO_VERDICT;
    }
    return evaluate_window();
}

// Catmull-Rom through p1..p2 at t, with p0 and p3 as the outer neighbours.
inline float cubic(const SpuShadowVoiceTap& e)
{
    constexpr float kScale = 1.0f / 32768.0f;
    const float p0 = e.p[0] * kScale;
    const float p1 = e.p[1] * kScale;
    const float p2 = e.p[2] * kScale;
    const float p3 = e.p[3] * kScale;
    const float t = e.t;
    return p1 + t * (0.5f * p2 - 0.5f * p0 +
                     t * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3 + t * (1.5f * p1 - 0.5f * p0 - 1.5f * p2 + 0.5f * p3)));
}

void mix_frame(uint32_t i, float gain)
{
    const SpuShadowTapFrame& f = s_shadow_tap[i];
    if (f.enabled == 0) {
        s_shadow_l[i] = 0.0f;
        s_shadow_r[i] = 0.0f;
        return;
    }
    float l = 0.0f;
    float r = 0.0f;
    for (const SpuShadowVoiceTap& e : f.voice) {
        if (!e.valid) {
            continue;
        }
        const float v = cubic(e) * static_cast<float>(e.env) / 32768.0f;
        l += v * static_cast<float>(e.vol_l) / 16384.0f;
        r += v * static_cast<float>(e.vol_r) / 16384.0f;
    }
    l += static_cast<float>(f.rest_l) / 32768.0f;
    r += static_cast<float>(f.rest_r) / 32768.0f;
    s_shadow_l[i] = l * static_cast<float>(f.main_l) / 16384.0f * gain;
    s_shadow_r[i] = r * static_cast<float>(f.main_r) / 16384.0f * gain;
}

inline int16_t to_sample(float x)
{
    const float s = x * 32768.0f;
    if (s > 32767.0f) {
        return 32767;
    }
    return static_cast<int16_t>(std::max(s, -32768.0f));
}

bool yes_character(char c)
{
    return c == '1' || c == 'O' || c == 'T' || c == 'Y' || c == 'o' || c == 't' || c == 'y';
}

}  // namespace

namespace spu_impl {

bool shadow_tap_begin(uint32_t frames)
{
    s_shadow_tap_on = spu_shadow_enabled();
    s_shadow_tap_frame = 0;
    if (s_shadow_tap_on) {
        std::memset(s_shadow_tap, 0, std::min(frames, SPU_SHADOW_TAP_FRAMES) * sizeof(SpuShadowTapFrame));
    }
    return s_shadow_tap_on;
}

SpuShadowTapFrame* shadow_tap_record(uint32_t index) { return &s_shadow_tap[index]; }

void shadow_tap_set_count(uint32_t count) { s_shadow_tap_frame = std::min(count, SPU_SHADOW_TAP_FRAMES); }

}  // namespace spu_impl

void spu_shadow_set_enabled(int enabled)
{
    s_setting = enabled != 0 ? 1 : 0;
    s_enabled = -1;
}

bool spu_shadow_enabled()
{
    if (s_enabled < 0) {
        const char* value = psx_env_get("PSX_AUDIO_SHADOW");
        s_enabled = value != nullptr ? (yes_character(value[0]) ? 1 : 0) : s_setting;
    }
    return s_enabled != 0;
}

void spu_shadow_reset()
{
    verifier_clear();
    s_info = SpuShadowInfo{};
    s_info.active = spu_shadow_enabled() ? 1 : 0;
    s_info.gain = 1.0f;
}

const SpuShadowTapFrame* spu_shadow_tap_buffer() { return s_shadow_tap; }

uint32_t spu_shadow_tap_count() { return s_shadow_tap_frame; }

void spu_shadow_process(StereoFrame* out, int count)
{
    if (!s_shadow_tap_on || !spu_shadow_enabled() || out == nullptr || count <= 0 || s_shadow_tap_frame == 0) {
        return;
    }
    const uint32_t n = std::min(s_shadow_tap_frame, static_cast<uint32_t>(count));
    Verifier& v = s_verifier;
    for (uint32_t i = 0; i < n; ++i) {
        mix_frame(i, v.gain);
    }
    const bool was_engaged = v.engaged != 0;
    for (uint32_t i = 0; i < n; ++i) {
        verifier_feed(out[i].left / 32768.0f, out[i].right / 32768.0f, s_shadow_l[i], s_shadow_r[i]);
    }
    s_info.active = 1;
    s_info.engaged = v.engaged;
    s_info.degrade_count = v.degrades;
    s_info.last_correlation = v.last_corr;
    s_info.last_level_ratio = v.last_ratio;
    s_info.gain = v.gain;
    if (was_engaged && !v.engaged && v.reason[0] != '\0') {
        std::memcpy(s_info.last_degrade_reason, v.reason, sizeof v.reason);
        psx_log_line(stderr, "[spu_shadow] ", "DEGRADED: reverting to canon SPU mix \u2014 %s", v.reason);
        v.reason[0] = '\0';
    }
    if (v.engaged) {
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = StereoFrame{to_sample(s_shadow_l[i]), to_sample(s_shadow_r[i])};
        }
    }
}

void spu_shadow_get_info(SpuShadowInfo* out)
{
    if (out != nullptr) {
        *out = s_info;
    }
}
