// The receivers of the widescreen launch block, recording their calls.
#include <initializer_list>

#include "coproc/gte_widescreen.h"
#include "gpu/gpu_gl_renderer.h"
#include "gpu/gpu_widescreen.h"
#include "gpu/gpu_ws_backdrop.h"
#include "gpu/gpu_ws_bg2d.h"
#include "gpu/gpu_ws_cull.h"
#include "tests/frontend/launch_widescreen/ws_setter_record.h"

// Nothing in this file empties the list, so it keeps growing for the life of the process. A test
// has to clear it before it acts, or it will count and find calls made by an earlier one.
std::vector<WsSetterCall> g_ws_setter_calls;

namespace {

// Collects one call's arguments through chained members and logs them when it is destroyed. The
// setters below use it as an unnamed temporary, which dies at the end of its full expression, so
// the record is complete and stored before the setter returns.
struct Rec {
    WsSetterCall call;
    explicit Rec(const char* name) { call.name = name; }
    // Widening to 64 bits keeps both kinds of argument intact: a uint32_t address stays positive
    // and a negative int stays negative.
    Rec& v(int64_t x)
    {
        call.args.push_back(x);
        return *this;
    }
    // The count goes in first, so an empty list still leaves a 0 and neighbouring lists stay
    // separable: values 7 and 9 become 2, 7, 9. With n at 0, p is not read and may be null.
    template <class T>
    Rec& list(const T* p, int n)
    {
        call.args.push_back(n);
        for (int i = 0; i < n; ++i) {
            call.args.push_back(int64_t(p[i]));
        }
        return *this;
    }
    ~Rec() { g_ws_setter_calls.push_back(std::move(call)); }
};

}  // namespace

void gpu_ws_set_auto_ui_squash(int on) { Rec("auto_ui_squash").v(on); }
void gpu_ws_set_full_2d(int on) { Rec("full_2d").v(on); }
void gpu_ws_bg2d_configure(int layer_base, int ring_base, int map_size_addr, int layer_stride_addr, int ring_cols,
                           int layer_count, int layer_struct_stride, int packet_cap)
{
    // The four addresses arrive as int, where anything from 0x80000000 up is negative. The cast
    // comes before the widening so that 0x800971F8 is recorded as 2148102648 and not as
    // -2146864648.
    Rec("bg2d")
        .v(uint32_t(layer_base))
        .v(uint32_t(ring_base))
        .v(uint32_t(map_size_addr))
        .v(uint32_t(layer_stride_addr))
        .v(ring_cols)
        .v(layer_count)
        .v(layer_struct_stride)
        .v(packet_cap);
}
void gpu_ws_set_gte_game_mode(int on) { Rec("gte_game_mode").v(on); }
void gpu_ws_set_precise_nclip(int on) { Rec("precise_nclip").v(on); }
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count)
{
    Rec("gameplay_state_gate").v(addr).list(values, count);
}
void gpu_ws_set_nw_hud_corners(int on) { Rec("nw_hud_corners").v(on); }
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) { Rec("nw_left_hud_packet_range").v(lo).v(hi); }
void gpu_ws_set_nw_backdrop(int on) { Rec("nw_backdrop").v(on); }
void gpu_ws_set_nw_flat_backdrop(int on) { Rec("nw_flat_backdrop").v(on); }
void gpu_ws_set_nw_phase_backdrop(int on) { Rec("nw_phase_backdrop").v(on); }
void gpu_ws_set_nw_textured_edges(int on, int scale) { Rec("nw_textured_edges").v(on).v(scale); }
void gl_renderer_set_wide_fast(bool on) { Rec("wide_fast").v(on); }
void gpu_ws_set_signed_x_bound_sites(const uint32_t* a, const uint32_t* e, int n)
{
    // Both arrays have n entries, yet the count is written before each: one site gives 1, address,
    // 1, expected word.
    Rec("signed_x_bound").list(a, n).list(e, n);
}
void gpu_ws_set_clear_reveal(int on) { Rec("clear_reveal").v(on); }
void gpu_ws_set_cull_guard_pixels(int p) { Rec("cull_guard").v(p); }
void gpu_ws_set_activation_guard_pixels(int p) { Rec("activation_guard").v(p); }
void gpu_ws_set_explicit_cull_sites(const uint32_t* b, int nb, const uint32_t* s, int ns, const uint32_t* r, int nr)
{
    // Three lists of independent length, so three empty ones are recorded as 0, 0, 0.
    Rec("explicit_cull").list(b, nb).list(s, ns).list(r, nr);
}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* a, int n) { Rec("slti_lower").list(a, n); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* a, int n) { Rec("negsub").list(a, n); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* a, int n) { Rec("vxrange").list(a, n); }
void gpu_ws_set_depth_cull_sites(const uint32_t* a, int n) { Rec("depth").list(a, n); }
void gpu_ws_set_plane_nx_sites(const uint32_t* a, int n) { Rec("plane_nx").list(a, n); }
void gpu_ws_set_xclip_load_sites(const uint32_t* a, int n) { Rec("xclip_load").list(a, n); }
void gpu_ws_set_cull_keep_sites(const uint32_t* a, const uint32_t* e, const int* r, int n)
{
    Rec("cull_keep").list(a, n).list(e, n).list(r, n);
}
void gpu_ws_set_angle_sites(const uint32_t* a, const uint32_t* e, int n) { Rec("angle").list(a, n).list(e, n); }
void gpu_ws_set_aspect_cone(const uint32_t* a, const uint32_t* e, const int* c, const int* o, const int* x,
                            const int* z, const int* y, const int* g, int n, uint32_t forward, int type_offset,
                            int hysteresis, int reserve, const uint32_t* qa, const int* qc, const uint32_t* qm)
{
    // Eight per-site lists of n, four single values, then three lists with a fixed length of 3.
    // The last three pointers are read even when n is 0, so they must each lead to three values;
    // such a call records 8 + 4 + 12 = 24 numbers.
    Rec("aspect_cone")
        .list(a, n)
        .list(e, n)
        .list(c, n)
        .list(o, n)
        .list(x, n)
        .list(z, n)
        .list(y, n)
        .list(g, n)
        .v(forward)
        .v(type_offset)
        .v(hysteresis)
        .v(reserve)
        .list(qa, 3)
        .list(qc, 3)
        .list(qm, 3);
}
void gte_ws_configure_dome_sites(const uint32_t* a, int32_t n) { Rec("dome").list(a, n); }
void gpu_ws_set_auto_hooks(int c, int b) { Rec("auto_hooks").v(c).v(b); }
void gpu_ws_set_cull_imms(const int* w, int nw, const int* h, int nh) { Rec("cull_imms").list(w, nw).list(h, nh); }
void psx_ws_set_backdrop_sites(const uint32_t* a, int n) { Rec("backdrop_sites").list(a, n); }
