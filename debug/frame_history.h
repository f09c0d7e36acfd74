// The per-frame recorder behind the frame-history commands: a history of the guest's state at
// each host frame, a ring of the last 64 displayed pictures with their VRAM, and a ring of frame
// fingerprints. The history exists once the debug server has started; no subsystem calls the
// recorder in this program. Emulation thread.
#pragma once

#include <cstdint>

struct FrameHistoryRecord {
    uint32_t frame;  // host frame, low 32 bits
    int32_t verify;  // -1: not verified
    uint32_t zero;
    uint32_t gpr[32];
    uint32_t hi, lo, sr, cause, epc;
    uint32_t i_stat, i_mask;
    uint16_t disp_x, disp_y, disp_w, disp_h;
    uint8_t disp_off;
    uint16_t pad_buttons;
    uint16_t sio_stat;
    uint16_t sio_ctrl;
    uint32_t dispatch_count;
    uint64_t total_dispatches;
    uint8_t reserved_a[32];
    char last_func[32];
    uint32_t snapshot_addrs[4];
    uint8_t snapshot[4][128];
    uint8_t reserved_b[128];
};

struct DisplayRingEntry {
    uint32_t frame;
    uint16_t width, height;
    uint8_t depth24;
    uint8_t valid;
    uint16_t* pixels;  // width x height of the displayed picture, rows of 640
    uint16_t* vram;    // the whole 1024 x 512 VRAM
};

struct FrameFingerprint {
    uint32_t frame;
    uint64_t write_hash, pc_hash, write_count, mmio_hash, mmio_count, stack_hash, stack_count;
    uint64_t cycle;
};

inline constexpr uint32_t kFrameHistorySize = 36000;
inline constexpr uint32_t kDisplayRingSize = 64;
inline constexpr uint32_t kDisplayRingWidth = 640;
inline constexpr uint32_t kDisplayRingHeight = 256;
inline constexpr uint32_t kFingerprintRingSize = 32768;
inline constexpr int kFrameSnapshotSlots = 4;

// What the fingerprints accumulate; nothing in this program feeds them, so the counts stay 0 and
// the hashes at their start value.
extern uint64_t g_fp_wr_hash, g_fp_pc_hash, g_fp_write_count, g_fp_mmio_hash, g_fp_mmio_count, g_fp_sp_hash,
    g_fp_sp_count;

// The server's start-up: the history's storage (zeroed); false when it cannot be had.
bool frame_history_start();
// One host frame's records (the recorder). It records the current host frame and leaves the
// frame counter to the front end, which owns it.
void debug_server_record_frame();
// The slot's snapshot: 128 bytes read from addr at every recorded frame while active.
void frame_history_set_snapshot(int slot, bool active, uint32_t addr);

// The slot's snapshot address and whether it is active (0 and false outside 0..3).
void frame_history_get_snapshot(int slot, bool* active, uint32_t* addr);
// True once the server's start-up has taken the history's storage.
bool frame_history_allocated();

// Host frame counter + 1 after the last recorded frame.
uint64_t frame_history_count();
// The record of host frame f, or null when the history has no storage or the slot holds another
// frame.
const FrameHistoryRecord* frame_history_get(uint64_t frame);
// Entry i of the display ring (null while it has no storage).
const DisplayRingEntry* display_ring_get(uint32_t i);
uint64_t fingerprint_total();
// The fingerprint written n records ago (n = 0: the newest); zeros when there is none.
FrameFingerprint fingerprint_get_back(uint32_t n);

// No records, no snapshots, switch unread (tests); the storage stays.
void frame_history_reset_for_test();
