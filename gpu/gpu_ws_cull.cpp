// Cull widening: the site tables the launch fills from the game's configuration, the side margin
// derived from the widescreen state, the value hooks, the automatic screen-cull detector and the
// widescreen debug record.
#include "gpu/gpu_ws_cull.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "debug/debug_server.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_ui.h"
#include "gpu/ws_aspect_cone_math.h"

namespace gpu_impl {
namespace {

constexpr uint32_t ADDR_MASK = 0x1FFFFFFFu;
constexpr int MAX_SITES = 64;
constexpr int MAX_IMMS = 8;
constexpr int MAX_GUARD = 256;
// The 4:3 guest picture's half width, which every margin is measured against.
constexpr int HALF_WIDTH = 160;

// Entries from n onward are leftovers and are not read, so emptying a table takes no more than
// setting n to 0.
struct AddrTable {
    uint32_t addr[MAX_SITES];
    int n;
};
// Address and instruction word must both match, which keeps an entry quiet while other code
// occupies that address.
struct WordSite {
    uint32_t addr, expected;
};
struct WordTable {
    WordSite site[MAX_SITES];
    int n;
};
// The result is stored as 0 or 1, ready to stand in for a comparison's outcome.
struct WsCullKeepSite {
    uint32_t addr, expected;
    int result;
};

AddrTable ws_explicit_bias_sites, ws_explicit_slti_sites, ws_explicit_range_sites;
AddrTable ws_explicit_slti_lower_sites, ws_explicit_negsub_sites, ws_explicit_vxrange_sites;
AddrTable ws_explicit_depth_sites, ws_explicit_plane_nx_sites, ws_explicit_xclip_load_sites;
WsCullKeepSite ws_cull_keep_sites[MAX_SITES];
int ws_cull_keep_n = 0;
WordTable ws_angle_sites, ws_signed_bound_sites;

constexpr int kDefaultWidths[] = {320, 321};
constexpr int kDefaultHeights[] = {224, 241};
// The starting values repeat the default lists above, so detection works before any configuration;
// change both together.
int ws_cull_w_imms[MAX_IMMS] = {320, 321}, ws_cull_w_n = 2;
int ws_cull_h_imms[MAX_IMMS] = {224, 241}, ws_cull_h_n = 2;

// Any negative value means "compute the margin"; 0 is a real override that switches widening off.
int ws_margin_override = -1;
int ws_cull_guard_pixels = 0;
int ws_activation_guard_pixels = 0;
int ws_auto_cull_on_cfg = 0;

// Diagnostics for the angle hook; the maxima start at 0, so negative immediates do not show in
// them.
uint64_t ws_angle_calls = 0, ws_angle_43_identity = 0;
int ws_angle_max_vanilla = 0, ws_angle_max_widened = 0;

int clamp_count(int count, int max) { return count <= 0 ? 0 : (count > max ? max : count); }
int clamp_guard(int pixels) { return pixels < 0 ? 0 : (pixels > MAX_GUARD ? MAX_GUARD : pixels); }

// Addresses are masked on the way in because the lookup masks the address it is asked about;
// storing one unmasked would make it unreachable.
void fill(AddrTable& t, const uint32_t* addresses, int count)
{
    t.n = addresses != nullptr ? clamp_count(count, MAX_SITES) : 0;
    for (int i = 0; i < t.n; ++i) {
        t.addr[i] = addresses[i] & ADDR_MASK;
    }
}

// Both arrays are needed; if either is missing the table is left empty rather than matching on the
// address alone.
void fill(WordTable& t, const uint32_t* addresses, const uint32_t* expected, int count)
{
    t.n = addresses != nullptr && expected != nullptr ? clamp_count(count, MAX_SITES) : 0;
    for (int i = 0; i < t.n; ++i) {
        t.site[i] = {addresses[i] & ADDR_MASK, expected[i]};
    }
}

int contains(const AddrTable& t, uint32_t pc)
{
    const uint32_t a = pc & ADDR_MASK;
    for (int i = 0; i < t.n; ++i) {
        if (t.addr[i] == a) {
            return 1;
        }
    }
    return 0;
}

// An address may be listed several times with different words, since the scan goes on after a word
// mismatch.
int contains(const WordTable& t, uint32_t pc, uint32_t instruction)
{
    const uint32_t a = pc & ADDR_MASK;
    for (int i = 0; i < t.n; ++i) {
        if (t.site[i].addr == a && t.site[i].expected == instruction) {
            return 1;
        }
    }
    return 0;
}

// A null source restores the fallback, whereas a real source with a count of 0 would empty the
// list. The clamp keeps the copy within the 8 entries of the destination.
void set_imms(int* dst, int* n, const int* src, int count, const int* fallback, int fallback_n)
{
    if (src == nullptr) {
        src = fallback;
        count = fallback_n;
    }
    *n = clamp_count(count, MAX_IMMS);
    std::memcpy(dst, src, sizeof(int) * size_t(*n));
}

bool in_list(const int* list, int n, int value)
{
    for (int i = 0; i < n; ++i) {
        if (list[i] == value) {
            return true;
        }
    }
    return false;
}

// Halves rounded away from zero; den > 0.
int64_t div_round(int64_t num, int64_t den) { return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den); }

// Saturates instead of wrapping, so a scaled bound that grows too large stays a large bound and
// does not change sign.
int clamp_int(int64_t v)
{
    return v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int>(v));
}

// Sign-extends the low half of a MIPS word as the CPU does: 0xFFF0 gives -16.
int16_t imm16(uint32_t word) { return static_cast<int16_t>(word & 0xFFFF); }

// SLTI or SLTIU comparing with a screen-width (or height) constant.
bool is_slti_any(uint32_t w) { return (w >> 26) == 10 || (w >> 26) == 11; }
// The immediate is compared as an unsigned halfword, so 0x0140 matches 320 and a negative list
// entry cannot match.
bool slti_against(uint32_t w, const int* list, int n) { return is_slti_any(w) && in_list(list, n, int(w & 0xFFFF)); }
bool slti_width(uint32_t w) { return slti_against(w, ws_cull_w_imms, ws_cull_w_n); }
// The mask keeps the main opcode and the function field and ignores the registers: opcode 0 with
// function 0x21 is ADDU, and 0x23 is SUBU.
bool is_addu(uint32_t w) { return (w & 0xFC00003Fu) == 0x21u; }
bool is_subu(uint32_t w) { return (w & 0xFC00003Fu) == 0x23u; }
uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }

// Accepts the two registers in either order. For a SUBU this means the direction of the
// subtraction is not checked.
bool same_sources(uint32_t a, uint32_t b)
{
    return (rs_of(a) == rs_of(b) && rt_of(a) == rt_of(b)) || (rs_of(a) == rt_of(b) && rt_of(a) == rs_of(b));
}

}  // namespace

int ws_auto_backdrop_on_cfg = 0;

// Lets the cone test separate the visible part of the margin from the guard part.
int ws_cull_guard() { return ws_cull_guard_pixels; }

void ws_cull_reset_for_tests()
{
    for (AddrTable* t : {&ws_explicit_bias_sites, &ws_explicit_slti_sites, &ws_explicit_range_sites,
                         &ws_explicit_slti_lower_sites, &ws_explicit_negsub_sites, &ws_explicit_vxrange_sites,
                         &ws_explicit_depth_sites, &ws_explicit_plane_nx_sites, &ws_explicit_xclip_load_sites}) {
        t->n = 0;
    }
    ws_cull_keep_n = 0;
    ws_angle_sites.n = ws_signed_bound_sites.n = 0;
    // Passing no source makes set_imms take the defaults.
    set_imms(ws_cull_w_imms, &ws_cull_w_n, nullptr, 0, kDefaultWidths, 2);
    set_imms(ws_cull_h_imms, &ws_cull_h_n, nullptr, 0, kDefaultHeights, 2);
    ws_margin_override = -1;
    ws_cull_guard_pixels = ws_activation_guard_pixels = 0;
    ws_auto_cull_on_cfg = ws_auto_backdrop_on_cfg = 0;
    ws_angle_calls = ws_angle_43_identity = 0;
    ws_angle_max_vanilla = ws_angle_max_widened = 0;
    // A count of 0 removes the cone sites, and the call also clears their decisions, counters and
    // peaks.
    gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 0,
                           nullptr, nullptr, nullptr);
}

}  // namespace gpu_impl

using namespace gpu_impl;

// ---- configuration ----

void gpu_ws_set_margin_override(int pixels) { ws_margin_override = pixels; }
// Takes effect at the next margin query, since the margin is computed on demand and not cached.
void gpu_ws_set_cull_guard_pixels(int pixels) { ws_cull_guard_pixels = clamp_guard(pixels); }
// Added in psx_ws_activation_margin alone, so it does not widen the culling comparisons.
void gpu_ws_set_activation_guard_pixels(int pixels) { ws_activation_guard_pixels = clamp_guard(pixels); }

// The three lists are replaced together; passing null for one of them empties that table.
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int bias_count, const uint32_t* slti, int slti_count,
                                    const uint32_t* range, int range_count)
{
    fill(ws_explicit_bias_sites, bias, bias_count);
    fill(ws_explicit_slti_sites, slti, slti_count);
    fill(ws_explicit_range_sites, range, range_count);
}

void gpu_ws_set_slti_lower_cull_sites(const uint32_t* a, int n) { fill(ws_explicit_slti_lower_sites, a, n); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* a, int n) { fill(ws_explicit_negsub_sites, a, n); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* a, int n) { fill(ws_explicit_vxrange_sites, a, n); }
void gpu_ws_set_depth_cull_sites(const uint32_t* a, int n) { fill(ws_explicit_depth_sites, a, n); }
void gpu_ws_set_plane_nx_sites(const uint32_t* a, int n) { fill(ws_explicit_plane_nx_sites, a, n); }
void gpu_ws_set_xclip_load_sites(const uint32_t* a, int n) { fill(ws_explicit_xclip_load_sites, a, n); }

void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected, const int* results, int count)
{
    // Missing results are allowed and force 0, but a missing address or word array leaves no
    // sites.
    ws_cull_keep_n = addresses != nullptr && expected != nullptr ? clamp_count(count, MAX_SITES) : 0;
    for (int i = 0; i < ws_cull_keep_n; ++i) {
        const int forced = results != nullptr && results[i] != 0 ? 1 : 0;
        ws_cull_keep_sites[i] = {addresses[i] & ADDR_MASK, expected[i], forced};
    }
}

void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count)
{
    fill(ws_angle_sites, addresses, expected, count);
    // Restarting the counters makes them describe the new site list alone.
    ws_angle_calls = ws_angle_43_identity = 0;
    ws_angle_max_vanilla = ws_angle_max_widened = 0;
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected, int count)
{
    fill(ws_signed_bound_sites, addresses, expected, count);
}

void gpu_ws_set_cull_imms(const int* widths, int width_count, const int* heights, int height_count)
{
    // A missing or empty list leaves the current values in place, so widths can be set without
    // disturbing heights.
    if (widths != nullptr && width_count > 0) {
        set_imms(ws_cull_w_imms, &ws_cull_w_n, widths, width_count, kDefaultWidths, 2);
    }
    if (heights != nullptr && height_count > 0) {
        set_imms(ws_cull_h_imms, &ws_cull_h_n, heights, height_count, kDefaultHeights, 2);
    }
}

void gpu_ws_set_auto_hooks(int auto_cull, int auto_backdrop)
{
    ws_auto_cull_on_cfg = auto_cull != 0;
    ws_auto_backdrop_on_cfg = auto_backdrop != 0;
}

// ---- queries ----

int psx_ws_is_cull_bias_site(uint32_t pc) { return contains(ws_explicit_bias_sites, pc); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return contains(ws_explicit_slti_sites, pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return contains(ws_explicit_range_sites, pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return contains(ws_explicit_slti_lower_sites, pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return contains(ws_explicit_negsub_sites, pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return contains(ws_explicit_vxrange_sites, pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return contains(ws_explicit_depth_sites, pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return contains(ws_explicit_plane_nx_sites, pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return contains(ws_explicit_xclip_load_sites, pc); }

int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t instruction)
{
    return contains(ws_signed_bound_sites, pc, instruction);
}

int psx_ws_is_cull_w_imm(int value) { return in_list(ws_cull_w_imms, ws_cull_w_n, value) ? 1 : 0; }
int psx_ws_auto_cull_on() { return ws_auto_cull_on_cfg; }

// The first entry that matches both address and word decides, so a later duplicate with another
// result has no effect.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t instruction, int vanilla, int* out)
{
    const uint32_t a = pc & ADDR_MASK;
    for (int i = 0; i < ws_cull_keep_n; ++i) {
        const WsCullKeepSite& s = ws_cull_keep_sites[i];
        if (s.addr == a && s.expected == instruction) {
            if (out != nullptr) {
                *out = psx_ws_cull_keep_result(vanilla, s.result);
            }
            return 1;
        }
    }
    return 0;
}

int psx_ws_angle_site(uint32_t pc, uint32_t instruction, int* out)
{
    if (!contains(ws_angle_sites, pc, instruction)) {
        return 0;
    }
    // Widening also counts the call, so a pure query without an out pointer leaves the statistics
    // alone.
    if (out != nullptr) {
        *out = psx_ws_angle_widen(imm16(instruction));
    }
    return 1;
}

int psx_ws_func_has_screen_cull(const uint32_t* words, int count)
{
    bool width = false, height = false;
    // The two constants may appear in either order and any distance apart in the window; requiring
    // both avoids taking a lone comparison with 320 for a screen test.
    for (int i = 0; words != nullptr && i < count; ++i) {
        width = width || slti_width(words[i]);
        height = height || slti_against(words[i], ws_cull_h_imms, ws_cull_h_n);
        if (width && height) {
            return 1;
        }
    }
    return 0;
}

int psx_ws_cull_bltz_at(const uint32_t* words, int count, int index)
{
    if (words == nullptr || index < 0 || index >= count) {
        return 0;
    }
    const uint32_t bltz = words[index];
    // BLTZ shares its main opcode with other branches, so the mask also covers the rt field, which
    // must be 0; the tested register and the branch offset are free.
    if ((bltz & 0xFC1F0000u) != 0x04000000u) {
        return 0;
    }
    // (a) The delay slot compares with a screen width.
    if (index + 1 < count && slti_width(words[index + 1])) {
        return 1;
    }
    // (b) x + w < 0 tested first, then x - w against the width: ADDU feeding the BLTZ, a SUBU of
    // the same two registers shortly after, then the width test.
    if (index == 0 || !is_addu(words[index - 1]) || rd_of(words[index - 1]) != rs_of(bltz)) {
        return 0;
    }
    // For a BLTZ at index 11, the ADDU must be at 10, the SUBU at 12 to 15, and the width test
    // within two words after that SUBU, so at 17 at the latest.
    const uint32_t addu = words[index - 1];
    for (int j = index + 1; j <= index + 4 && j < count; ++j) {
        if (!is_subu(words[j]) || !same_sources(words[j], addu)) {
            // A non-matching word, or a SUBU without a width test after it, does not end the
            // search; a later SUBU may still complete the pattern.
            continue;
        }
        for (int k = j + 1; k <= j + 2 && k < count; ++k) {
            if (slti_width(words[k])) {
                return 1;
            }
        }
    }
    return 0;
}

// ---- value hooks ----

int psx_ws_x_margin()
{
    // The override comes before the widescreen state, so it applies even when the picture is not
    // wide, and no guard is added to it.
    if (ws_margin_override >= 0) {
        return ws_margin_override;
    }
    // Cross-multiplying compares the aspect with 4:3 without fractions: for 16:9, 48 against 36 is
    // wider. An aspect of 4:3 or narrower falls through to the squash test.
    const int64_t num3 = 3 * int64_t(ws_cfg_num), den4 = 4 * int64_t(ws_cfg_den);
    if (ws_mode == 2 && den4 < num3) {
        int extra = 0;
        // A local viewport layout reports its own side extension, which then replaces the one
        // derived from the display width.
        if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &extra)) {
            return extra + ws_cull_guard_pixels;
        }
        const int64_t w = ws_disp_w();
        // Half of the added width, rounded to the nearest pixel: for 16:9 and a width of 320, (36
        // + 320 * 12) / 72 gives 53.
        return static_cast<int>((den4 + w * (num3 - den4)) / (2 * den4)) + ws_cull_guard_pixels;
    }
    // Returns before the guard is added; otherwise a plain 4:3 picture would get a positive margin
    // and the hooks would stop returning the game's values.
    if (ws_xnum == ws_xden || gpu_ws_present_native_43() != 0) {
        return 0;
    }
    // A squash of xnum/xden shows xden/xnum times the width. With 3/4 this is (160 + 1) / 3 = 53
    // pixels a side, the same as the native-wide path for 16:9.
    return static_cast<int>((int64_t(ws_xden - ws_xnum) * HALF_WIDTH + ws_xnum / 2) / ws_xnum) + ws_cull_guard_pixels;
}

// The test for 0 keeps the activation guard from enabling anything in an unwidened picture.
int psx_ws_activation_margin()
{
    const int m = psx_ws_x_margin();
    return m <= 0 ? 0 : m + ws_activation_guard_pixels;
}

// The largest int makes an upper X limit ineffective, rather than moving it by the margin.
int psx_ws_xclip_bound(int value) { return psx_ws_x_margin() <= 0 ? value : 0x7FFFFFFF; }

// Moves the upper bound outward: against 320 with margin 53, 372 still passes and 373 does not.
// The 64-bit sum cannot overflow near the ends of int.
int psx_ws_cull_slti(int value, int immediate) { return int64_t(value) < int64_t(immediate) + psx_ws_x_margin(); }

// Moves a lower bound outward, the other way from the upper one. It takes the whole instruction
// word and extracts the signed immediate itself: -16 with margin 53 tests for less than -69.
int psx_ws_cull_slti_lower(int value, uint32_t instruction)
{
    return int64_t(value) < int64_t(imm16(instruction)) - psx_ws_x_margin();
}

// The zero of the original test becomes minus the margin: with 53, -53 is no longer below the
// limit and -54 still is.
int psx_ws_cull_bltz(int value) { return int64_t(value) < -int64_t(psx_ws_x_margin()); }

int psx_ws_cull_keep_result(int vanilla, int keep)
{
    if (psx_ws_x_margin() <= 0) {
        return vanilla;
    }
    return keep != 0 ? 1 : 0;
}

// An unsigned compare tests both ends at once, so the value shifts by one margin and the limit
// grows by two. For 320 and margin 53, -53 becomes 0 and 372 becomes 425, both below 426, while
// -54 wraps to a huge number and fails.
int psx_ws_cull_sltiu(int value, int immediate)
{
    const uint32_t m = uint32_t(psx_ws_x_margin());
    return uint32_t(int32_t(imm16(uint32_t(value)))) + m < uint32_t(immediate) + 2 * m;
}

// Same two-sided idea, but the sum is cut to 16 bits, so a halfword X held without sign extension
// works: 0xFFF6 (-10) plus 53 wraps to 43. One step past the left limit wraps to 65535 and fails.
int psx_ws_cull_vxrange(int value, int immediate)
{
    const uint32_t m = uint32_t(psx_ws_x_margin());
    return uint32_t(uint16_t(uint32_t(value) + m)) < 2 * m + uint32_t(int32_t(imm16(uint32_t(immediate))));
}

// Scales a bound about X = 0 by the ratio of widened to original width: 160 with margin 53 becomes
// 160 * 426 / 320 = 213. Negative bounds grow outward in the same way.
int32_t psx_ws_player_x_bound(int32_t value)
{
    const int m = psx_ws_x_margin();
    if (m <= 0) {
        return value;
    }
    return clamp_int(int64_t(value) * (2 * HALF_WIDTH + 2 * int64_t(m)) / (2 * HALF_WIDTH));
}

// Stretches a depth limit by the aspect relative to 4:3, so 300 becomes 400 for 16:9. The
// denominator check protects the division, whose rounding helper needs a positive divisor.
int psx_ws_depth_bound(int immediate)
{
    const int64_t den4 = 4 * int64_t(ws_cfg_den);
    if (psx_ws_x_margin() <= 0 || den4 <= 0) {
        return immediate;
    }
    return clamp_int(div_round(int64_t(immediate) * 3 * ws_cfg_num, den4));
}

// The inverse ratio of the depth hook: shrinking the X part of a plane normal opens the plane
// sideways, for example 4096 to 3072 for 16:9.
int psx_ws_plane_nx(int value)
{
    const int64_t num3 = 3 * int64_t(ws_cfg_num);
    if (psx_ws_x_margin() <= 0 || num3 <= 0) {
        return value;
    }
    return clamp_int(div_round(int64_t(value) * 4 * ws_cfg_den, num3));
}

// Shared by the interpreter's site hook and direct callers, so both show up in the same counters.
// Calls with no margin are counted as identities and stay out of the maxima.
int psx_ws_angle_widen(int immediate)
{
    ++ws_angle_calls;
    const int m = psx_ws_x_margin();
    if (m <= 0) {
        ++ws_angle_43_identity;
        return immediate;
    }
    const int widened = psx_ws_widen_angle_q12(immediate, m);
    // The two maxima are tracked separately, so they need not come from the same call.
    ws_angle_max_vanilla = immediate > ws_angle_max_vanilla ? immediate : ws_angle_max_vanilla;
    ws_angle_max_widened = widened > ws_angle_max_widened ? widened : ws_angle_max_widened;
    return widened;
}

// ---- debug record ----

void gpu_ws_get_debug(WsDebugInfo* out)
{
    if (out == nullptr) {
        return;
    }
    // Built in a zeroed local and copied out at the end, so the caller's record is replaced whole.
    WsDebugInfo d{};
    // Read once, so that squash_frame and presented_43 in one record cannot disagree.
    const int presented_43 = gpu_ws_present_native_43();
    d.active = ws_xnum != ws_xden;
    d.squash_frame = d.active && presented_43 == 0;
    d.evidence = ws_evidence();
    d.presented_43 = presented_43;
    // Both margins come from the live hooks, so they include the guards and any override exactly
    // as the culling code sees them.
    d.margin = psx_ws_x_margin();
    d.activation_margin = psx_ws_activation_margin();
    d.xnum = ws_xnum;
    d.xden = ws_xden;
    d.mode = ws_mode;
    d.nw_offset_x2 = ws_nw_extra();
    d.frame_count = s_frame_count;
    d.last_tag_stamp = int(ws_last_tag_stamp);
    d.last_3d_stamp = int(ws_last_3d_stamp);
    d.gte_prev_verts = int(ws_gte_prev_verts);
    d.sust_world3d_stamp = int(ws_sust_world3d_stamp);
    d.ovh_prev = int(ws_ovh_prev);
    d.sust_ovh_stamp = int(ws_sust_ovh_stamp);
    d.auto_ui_squash = ws_auto_ui_squash;
    d.auto_ui_dense = gpu_ws_auto_ui_dense();
    d.ui_prepass_rank = gpu_ws_ui_prepass_rank();
    d.auto_ui_candidates = gpu_ws_auto_ui_candidate_count();
    d.auto_ui_transforms = gpu_ws_auto_ui_transform_count();
    ws_aspect_cone_global_debug(d.cone_counters, d.cone_queue_peaks);
    d.angle_calls = ws_angle_calls;
    d.angle_43_identity = ws_angle_43_identity;
    d.angle_max_vanilla = ws_angle_max_vanilla;
    d.angle_max_widened = ws_angle_max_widened;
    *out = d;
}
