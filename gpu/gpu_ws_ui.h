// Automatic UI recognition under the mode-1 squash: before DMA feeds an ordering table to GP0 the
// GPU reads it once, collects the axis-aligned textured quads and rectangles of the table's last
// occupied depth slot, groups neighbours into UI elements and anchors each element at the left
// edge, centre or right edge of the display; the decoder then squashes each collected command
// about its element's anchor. Main thread only.
#pragma once

#include <cstdint>

// One UI element candidate as grouping sees it: in, key and bounding box; out, anchor and root.
struct WsUiGroupRecord {
    int32_t key, x, w, y, h, anchor, root;
};

// Most nodes the prepass follows before it gives a list up as circular or over-long.
inline constexpr uint32_t WS_UI_PREPASS_MAX_NODES = 262144;
inline constexpr int WS_UI_PREPASS_CAPACITY = 2048;
// Horizontal distance within which neighbours join one element.
inline constexpr int WS_UI_JOIN_GAP = 24;

// The prepass over the list that begins at guest address `start` (DMA channel 2, list mode).
void gpu_ws_prepass_linked_list(uint32_t start);
// Groups the records; writes each one's anchor (0, W/2 or W) and root index. A dense screen
// anchors every record at W/2 without pairing.
void ws_ui_group_assign(WsUiGroupRecord* records, int count, int W, int dense);
// 0, W/2 or W by the third of a W-wide viewport in which [x, x + w) lies.
int ws_ui_anchor_for_bounds(int x, int w, int W);

// Depth slots of the list being walked, for the diagnostics: 0xFFFF outside a list, 0 at the first
// payload-free node, one more at each further one.
void gpu_ws_begin_linked_list();
void gpu_set_gp0_linked_list_node(uint32_t address, uint32_t words);
void gpu_ws_end_linked_list();
void gpu_ws_restore_linked_list_rank(uint16_t rank);
uint16_t gpu_ws_ot_rank();

// JSON body (no braces) describing the last prepass; -> its length.
int psx_ws_ui_groups_json(char* buf, int size);

// Read-outs for the widescreen debug record and tests.
int gpu_ws_ui_prepass_count();
int gpu_ws_ui_prepass_rank();  // -1 for none
int gpu_ws_auto_ui_dense();
uint64_t gpu_ws_auto_ui_candidate_count();
uint64_t gpu_ws_auto_ui_transform_count();
// Counts of commands the last prepass refused, in the order opcode, not_axis, degenerate,
// too_big, cap, rank.
uint32_t gpu_ws_ui_reject_count(int reason);
// Anchor of the kept entry whose command starts at `src` (RAM address); 0 when there is none.
int gpu_ws_ui_entry_anchor(uint32_t src, int* anchor);

namespace gpu_impl {
// The prepass, its counters and the depth-slot counter back to their start (tests).
void ws_ui_reset_for_tests();
}  // namespace gpu_impl
