// Two-dimensional elements under widescreen: the sprite tags that the game's own sprite functions
// leave (through compiled overlays), the squash of sprites about an anchor in mode 1, and the
// native-wide shift of HUD elements out to the edges of the wide picture.
#include <cstring>

#include "gpu/gpu_internal.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws.h"
#include "runtime/core/cpu_state.h"

namespace gpu_impl {

int ws_nw_hud_corners = 0, ws_nw_hud_tag_rects = 0;
// Half-open range of physical packet addresses; lo equal to or above hi, as in the initial 0 and
// 0, means no range.
uint32_t ws_nw_left_hud_packet_lo = 0, ws_nw_left_hud_packet_hi = 0;

namespace {

// An open-addressed table keyed by the packet's RAM address: a key lives in one of the PROBES
// slots from its home slot on. Entries age out; the table is never cleared.
constexpr int TAG_SLOTS = 4096;
constexpr int TAG_PROBES = 8;
// Drops segment bits and the byte offset, so 0x80012344 and 0x00012344 give the same key,
// 0x012344.
constexpr uint32_t TAG_KEY_MASK = 0x1FFFFC;
constexpr uint32_t TAG_FRESH_FRAMES = 2;

struct WsTag {
    uint32_t key;  // 0: empty
    uint32_t stamp;
    int32_t anchor;
};
WsTag ws_tags[TAG_SLOTS];

// Keys 0x4000 bytes apart share a home slot: 0x012344 and 0x016344 both start at 0x8D1.
inline int home_slot(uint32_t key) { return static_cast<int>(key >> 2 & (TAG_SLOTS - 1)); }
inline int probe_slot(int home, int i) { return (home + i) & (TAG_SLOTS - 1); }
inline bool fresh(const WsTag& t) { return ws_age(t.stamp) <= TAG_FRESH_FRAMES; }

// Tries all the probe slots without stopping at an empty one. A stale entry counts as missing, and
// *anchor is written only on success.
bool find_fresh(uint32_t key, int32_t* anchor)
{
    if (key == 0) {
        return false;
    }
    const int home = home_slot(key);
    for (int i = 0; i < TAG_PROBES; ++i) {
        const WsTag& t = ws_tags[probe_slot(home, i)];
        if (t.key == key && fresh(t)) {
            *anchor = t.anchor;
            return true;
        }
    }
    return false;
}

// The tag of the current command's packet: its header word comes first, else the command word.
bool lookup(int32_t* anchor)
{
    if (ws_mode == 0) {
        return false;
    }
    const uint32_t source = g_gpu.gp0_cmd_source_addr;
    if (!ws_source_in_ram(source)) {
        return false;
    }
    return find_fresh((source - 4) & TAG_KEY_MASK, anchor) || find_fresh(source & TAG_KEY_MASK, anchor);
}

}  // namespace

int psx_ws_prim_is_tagged()
{
    int32_t anchor;
    return lookup(&anchor) ? 1 : 0;
}

// The ratio terms are equal outside mode 1 and at 4:3, where there is nothing to squash, so a live
// tag is ignored then, as it is in a frame shown at 4:3.
int ws_tagged_anchor(int* anchor)
{
    int32_t a;
    if (ws_xnum == ws_xden || gpu_ws_present_native_43() != 0 || !lookup(&a)) {
        return 0;
    }
    *anchor = a;
    return 1;
}

// Returns the new width, or 0 with *x untouched when the sprite stays as it is. A tag wins, then
// the recognised UI element, then the plain split of the screen into thirds. The one size serves
// as width and height in the UI test.
int ws_sprt_fixed_transform(int* x, int y, int size)
{
    if (ws_xnum == ws_xden || gpu_ws_present_native_43() != 0) {
        return 0;
    }
    int anchor;
    if (ws_tagged_anchor(&anchor)) {
        *x = ws_squash_x(anchor, *x);
        return ws_squash_w(size);
    }
    int tx = *x, tw = size;
    if (ws_auto_ui_transform_rect(&tx, y, &tw, size)) {
        *x = tx;
        return tw;
    }
    if (!ws_hud_sprt) {
        return 0;
    }
    int base = 0;
    // The layout call can fill in base and still return 0, when the split is in use but gains no
    // width, so base has to be set back to 0.
    if (!ws_local_viewport_layout(&base, nullptr, nullptr, nullptr)) {
        base = 0;
    }
    const int W = ws_disp_w();
    const int third = ws_third(*x - base, size, W);
    const int at = base + (third == 0 ? 0 : (third == 1 ? W / 2 : W));
    *x = ws_squash_x(at, *x);
    return ws_squash_w(size);
}

int ws_nw_hud_shift(int x, int w)
{
    if (ws_mode != 2) {
        return 0;
    }
    const int g = ws_nw_offset();  // 0 unless the gate is open and the target is wider than 4:3
    if (g <= 0) {
        return 0;
    }
    const uint32_t source = g_gpu.gp0_cmd_source_addr & 0x1FFFFFFF;
    // Addresses in the range qualify by themselves; the corner switch lets in packets from
    // anywhere else.
    const bool in_range = ws_nw_left_hud_packet_lo < ws_nw_left_hud_packet_hi &&
                          source >= ws_nw_left_hud_packet_lo && source < ws_nw_left_hud_packet_hi;
    if (!in_range && !ws_nw_hud_corners) {
        return 0;
    }
    if (ws_anchor_addr != 0 && !ws_nw_hud_tag_rects && psx_ws_prim_is_tagged()) {
        return 0;
    }
    int origin = 0, half = 0, W;
    if (ws_local_viewport_layout(&origin, &half, nullptr, nullptr)) {
        GpuDisplayInfo info;
        gpu_get_display_info(&info);
        // Makes x relative to this machine's half before the thirds are taken. With a 320-pixel
        // display at 0 and slot 1, x = 170 becomes 10 in a width of 160.
        x -= info.display_x + (ws_local_viewport_slot ? half : 0);
        W = half;
    } else {
        GpuDisplayInfo info;
        gpu_get_display_info(&info);
        W = info.width != 0 ? info.width : 320;
    }
    const int third = ws_third(x, w, W);
    // For 16:9 on a 320-pixel display the result is -53, 0 or 53.
    return third == 0 ? -g : (third == 2 ? g : 0);
}

int ws_axis_aligned_quad(const int xs[4], const int ys[4])
{
    int x_lo = xs[0], x_hi = xs[0], y_lo = ys[0], y_hi = ys[0];
    for (int i = 1; i < 4; ++i) {
        x_lo = xs[i] < x_lo ? xs[i] : x_lo;
        x_hi = xs[i] > x_hi ? xs[i] : x_hi;
        y_lo = ys[i] < y_lo ? ys[i] : y_lo;
        y_hi = ys[i] > y_hi ? ys[i] : y_hi;
    }
    if (x_lo == x_hi || y_lo == y_hi) {
        return 0;
    }
    // Vertex order does not matter, but each corner must occur once. (0,0), (8,0), (0,8), (8,8)
    // set bits 1, 2, 4 and 8, giving 0xF; a repeated corner leaves a bit clear and fails.
    int corners = 0;  // one bit per corner: bit 0 = right, bit 1 = bottom
    for (int i = 0; i < 4; ++i) {
        const bool on_x = xs[i] == x_lo || xs[i] == x_hi, on_y = ys[i] == y_lo || ys[i] == y_hi;
        if (!on_x || !on_y) {
            return 0;
        }
        corners |= 1 << ((xs[i] == x_hi ? 1 : 0) | (ys[i] == y_hi ? 2 : 0));
    }
    return corners == 0xF ? 1 : 0;
}

void ws_sprite_reset_for_tests()
{
    std::memset(ws_tags, 0, sizeof ws_tags);
    ws_nw_hud_corners = ws_nw_hud_tag_rects = 0;
    ws_nw_left_hud_packet_lo = ws_nw_left_hud_packet_hi = 0;
}

}  // namespace gpu_impl

using namespace gpu_impl;

int psx_ws_sprite_tag(CPUState* ctx)
{
    // A null context yields key 0, so the test below returns before it can dereference ctx.
    // Register 4 is the first argument, here the packet pointer.
    const uint32_t key = ctx != nullptr ? ctx->gpr[4] & TAG_KEY_MASK : 0;
    if (ws_mode == 0 || ws_anchor_addr == 0 || key == 0 || ctx->read_word == nullptr) {
        return 0;
    }
    // The anchor is a signed halfword: 0xFFF0 is read as -16.
    const int32_t anchor = static_cast<int16_t>(ctx->read_word(ws_anchor_addr) & 0xFFFF);
    const int home = home_slot(key);
    // Slots do not become empty again outside the test reset, so the first empty or matching slot
    // is the right one and a key holds one slot at most. With neither, the last stale slot after
    // home is reused; if there is none, home is overwritten even when fresh.
    int chosen = -1, last_stale = -1;
    for (int i = 0; i < TAG_PROBES && chosen < 0; ++i) {
        const int slot = probe_slot(home, i);
        const WsTag& t = ws_tags[slot];
        if (t.key == 0 || t.key == key) {
            chosen = slot;
        } else if (i > 0 && !fresh(t)) {
            last_stale = slot;
        }
    }
    if (chosen < 0) {
        chosen = last_stale >= 0 ? last_stale : home;
    }
    const uint32_t f = ws_frame_stamp();
    ws_tags[chosen] = {key, f, anchor};
    // The gate and ws_evidence read this stamp as a sign of gameplay, so tagging a sprite also
    // helps to keep the picture wide.
    ws_last_tag_stamp = f;
    return 1;
}

void gpu_ws_set_nw_hud_corners(int on) { ws_nw_hud_corners = on != 0; }

int gpu_ws_set_nw_hud_tag_rects(int on)
{
    ws_nw_hud_tag_rects = on != 0;
    return ws_nw_hud_tag_rects;
}

// Both ends lose their segment bits because ws_nw_hud_shift compares them with a source address
// masked the same way.
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi)
{
    ws_nw_left_hud_packet_lo = lo & 0x1FFFFFFF;
    ws_nw_left_hud_packet_hi = hi & 0x1FFFFFFF;
}
