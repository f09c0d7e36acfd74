/*
 * Captures the guest's state at a host frame into three rings, which readers query by frame
 * number, slot or age. debug_server_record_frame drives the work: it fills a history slot, copies
 * the displayed picture and the VRAM if the switch allows, then appends a fingerprint of the
 * running hashes and counts. frame_history_start must have allocated the history before anything
 * is recorded, while the other two rings get their storage on first use. History and picture slots
 * follow from the frame number, but fingerprints have a head of their own, so frames that are
 * skipped take no fingerprint slot.
 */
#include "debug/frame_history.h"

#include <cstdlib>
#include <cstring>

#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_gl_renderer.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/fntrace.h"
#include "sio/sio.h"

// FNV-1a's offset basis: where a hash that nothing has fed starts.
uint64_t g_fp_wr_hash = 0xCBF29CE484222325ull;
uint64_t g_fp_pc_hash = 0xCBF29CE484222325ull;
uint64_t g_fp_write_count = 0;
uint64_t g_fp_mmio_hash = 0xCBF29CE484222325ull;
uint64_t g_fp_mmio_count = 0;
uint64_t g_fp_sp_hash = 0xCBF29CE484222325ull;
uint64_t g_fp_sp_count = 0;

namespace {
FrameHistoryRecord* s_frame_history = nullptr;  // ~45 MiB, from the server's start-up
uint64_t s_history_count = 0;
bool s_snapshot_active[kFrameSnapshotSlots] = {};
uint32_t s_snapshot_addrs[kFrameSnapshotSlots] = {};

// -1 stands for a switch not read yet; the test reset restores it.
int s_display_ring_env = -1;  // PSX_DISPLAY_RING
DisplayRingEntry s_disp_ring[kDisplayRingSize] = {};
uint16_t* s_disp_ring_px = nullptr;  // ~86 MiB for all 64 entries, at the first recorded picture

FrameFingerprint* s_fp_ring = nullptr;  // 2.3 MiB, at the first fingerprint
uint32_t s_fp_head = 0;
uint64_t s_fp_total = 0;

constexpr size_t kPicturePixels = size_t(kDisplayRingWidth) * kDisplayRingHeight;
constexpr size_t kVramPixels = size_t(GPU_VRAM_WIDTH) * GPU_VRAM_HEIGHT;

void fill_history(const CPUState* cpu, uint64_t frame)
{
    FrameHistoryRecord& r = s_frame_history[frame % kFrameHistorySize];
    // Clears what an earlier frame left in the slot, and supplies the zero byte that ends
    // last_func, since the strncpy below stops one byte short of the array.
    std::memset(&r, 0, sizeof r);
    r.frame = uint32_t(frame);
    // This also marks the slot as written: frame_history_get asks for -1, so a zeroed slot is not
    // mistaken for frame 0.
    r.verify = -1;
    std::memcpy(r.gpr, cpu->gpr, sizeof r.gpr);
    r.hi = cpu->hi;
    r.lo = cpu->lo;
    r.sr = cpu->cop0[PSX_COP0_SR];
    r.cause = cpu->cop0[PSX_COP0_CAUSE];
    r.epc = cpu->cop0[PSX_COP0_EPC];
    r.i_stat = i_stat;
    r.i_mask = i_mask;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    r.disp_x = uint16_t(d.display_x);
    r.disp_y = uint16_t(d.display_y);
    r.disp_w = uint16_t(d.width);
    r.disp_h = uint16_t(d.height);
    r.disp_off = uint8_t(d.disabled != 0);
    r.pad_buttons = sio_get_pad_buttons();
    r.sio_stat = sio_peek_stat();
    r.sio_ctrl = sio_peek_ctrl();
    r.dispatch_count = 0;
    r.total_dispatches = frame;
    std::strncpy(r.last_func, "(no tracking)", sizeof r.last_func - 1);
    for (int s = 0; s < kFrameSnapshotSlots; ++s) {
        r.snapshot_addrs[s] = s_snapshot_addrs[s];
        // Address 0 counts as no snapshot even when the slot is active. The address is recorded
        // either way, and the bytes then stay zero.
        if (s_snapshot_active[s] && s_snapshot_addrs[s] != 0) {
            for (uint32_t i = 0; i < 128; ++i) {
                // Peeked, not read through the bus: a snapshot of a port must not change the device.
                r.snapshot[s][i] = debug_guest_peek_byte(s_snapshot_addrs[s] + i);
            }
        }
    }
}

void fill_display_ring(uint64_t frame)
{
    if (s_disp_ring_px == nullptr) {
        // One block serves all entries, each a picture followed by its VRAM: 163840 + 524288 =
        // 688128 pixels, so entry 2 starts at pixel 1376256. The entries only point into the block
        // and must not be freed singly.
        s_disp_ring_px =
            static_cast<uint16_t*>(std::malloc((kPicturePixels + kVramPixels) * kDisplayRingSize * sizeof(uint16_t)));
        if (s_disp_ring_px == nullptr) {
            return;  // tried again at the next frame
        }
        for (uint32_t i = 0; i < kDisplayRingSize; ++i) {
            s_disp_ring[i].pixels = s_disp_ring_px + i * (kPicturePixels + kVramPixels);
            s_disp_ring[i].vram = s_disp_ring[i].pixels + kPicturePixels;
        }
    }
    DisplayRingEntry& e = s_disp_ring[frame % kDisplayRingSize];
    e.frame = uint32_t(frame);
    // Stays 0 when the display is off or has no area. Width, height and pixels may then be left
    // from an earlier picture, so readers must test valid first.
    e.valid = 0;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled == 0 && d.width > 0 && d.height > 0) {
        // Larger pictures are cropped, not scaled, to what an entry has room for: 640 x 480 keeps
        // its top 256 rows.
        const int32_t w = d.width < int32_t(kDisplayRingWidth) ? d.width : int32_t(kDisplayRingWidth);
        const int32_t h = d.height < int32_t(kDisplayRingHeight) ? d.height : int32_t(kDisplayRingHeight);
        e.width = uint16_t(w);
        e.height = uint16_t(h);
        e.depth24 = uint8_t(d.depth24 != 0);
        // The renderer is asked only for a rectangle wholly within VRAM; one that crosses an edge
        // is read pixel by pixel below.
        const bool inside = d.display_x >= 0 && d.display_y >= 0 && d.display_x + w <= GPU_VRAM_WIDTH &&
                            d.display_y + h <= GPU_VRAM_HEIGHT;
        // Static to keep 327680 bytes off the stack, which means two threads must not run this
        // function at once.
        static uint16_t rect[kDisplayRingWidth * kDisplayRingHeight];
        if (inside && gl_renderer_fbo_peek(d.display_x, d.display_y, w, h, rect) != 0) {
            // rect is packed at w pixels a row, while the entry's rows lie 640 apart: with w =
            // 320, row 2 moves from offset 640 to offset 1280.
            for (int32_t y = 0; y < h; ++y) {
                std::memcpy(e.pixels + size_t(y) * kDisplayRingWidth, rect + size_t(y) * size_t(w),
                            size_t(w) * sizeof(uint16_t));
            }
        } else {
            for (int32_t y = 0; y < h; ++y) {
                for (int32_t x = 0; x < w; ++x) {
                    e.pixels[size_t(y) * kDisplayRingWidth + size_t(x)] =
                        gpu_vram_peek(uint32_t(d.display_x + x), uint32_t(d.display_y + y));
                }
            }
        }
        // The same fallback as for the picture: a result of 0 means the copy comes from the GPU's
        // own VRAM array.
        if (gl_renderer_fbo_peek(0, 0, GPU_VRAM_WIDTH, GPU_VRAM_HEIGHT, e.vram) == 0) {
            std::memcpy(e.vram, gpu_get_vram(), kVramPixels * sizeof(uint16_t));
        }
        e.valid = 1;
    }
}

void fill_fingerprint(uint64_t frame)
{
    if (s_fp_ring == nullptr) {
        s_fp_ring = static_cast<FrameFingerprint*>(std::calloc(kFingerprintRingSize, sizeof *s_fp_ring));
        if (s_fp_ring == nullptr) {
            return;
        }
    }
    // The hashes and counts are copied without being reset, so what one frame added to a count is
    // the difference between two neighbouring records.
    s_fp_ring[s_fp_head] = FrameFingerprint{uint32_t(frame), g_fp_wr_hash,   g_fp_pc_hash,
                                            g_fp_write_count, g_fp_mmio_hash, g_fp_mmio_count,
                                            g_fp_sp_hash,     g_fp_sp_count,  parity_host_cycle()};
    ++s_fp_total;
    s_fp_head = (s_fp_head + 1) % kFingerprintRingSize;
}
}  // namespace

bool frame_history_start()
{
    if (s_frame_history == nullptr) {
        s_frame_history = static_cast<FrameHistoryRecord*>(std::calloc(kFrameHistorySize, sizeof *s_frame_history));
    }
    return s_frame_history != nullptr;
}

void debug_server_record_frame()
{
    const uint64_t frame = s_frame_count;
    // A quiet frame gets no record, yet the count moves on, so readers walking up to the count
    // must expect gaps.
    if (debug_server_fmv_quiet()) {
        s_history_count = frame + 1;
        return;
    }
    const CPUState* cpu = debug_cpu_ptr;
    if (s_frame_history == nullptr || cpu == nullptr) {
        return;
    }
    fill_history(cpu, frame);
    if (psx_env_switch(&s_display_ring_env, "PSX_DISPLAY_RING", PsxSwitchRule::OnUnlessZero)) {
        fill_display_ring(frame);
    }
    s_history_count = frame + 1;
    fill_fingerprint(frame);
}

void frame_history_set_snapshot(int slot, bool active, uint32_t addr)
{
    if (slot >= 0 && slot < kFrameSnapshotSlots) {
        s_snapshot_active[slot] = active;
        s_snapshot_addrs[slot] = addr;
    }
}

void frame_history_get_snapshot(int slot, bool* active, uint32_t* addr)
{
    const bool valid = slot >= 0 && slot < kFrameSnapshotSlots;
    if (active != nullptr) {
        *active = valid && s_snapshot_active[slot];
    }
    if (addr != nullptr) {
        *addr = valid ? s_snapshot_addrs[slot] : 0;
    }
}

bool frame_history_allocated() { return s_frame_history != nullptr; }

uint64_t frame_history_count() { return s_history_count; }

const FrameHistoryRecord* frame_history_get(uint64_t frame)
{
    if (s_frame_history == nullptr) {
        return nullptr;
    }
    const FrameHistoryRecord& r = s_frame_history[frame % kFrameHistorySize];
    // Frames 5 and 36005 share slot 5; once the later one is stored, asking for frame 5 returns
    // null.
    return r.frame == uint32_t(frame) && r.verify == -1 ? &r : nullptr;
}

const DisplayRingEntry* display_ring_get(uint32_t i)
{
    // The index is a slot, not an age, and the entry may still be invalid.
    return s_disp_ring_px != nullptr && i < kDisplayRingSize ? &s_disp_ring[i] : nullptr;
}

uint64_t fingerprint_total() { return s_fp_total; }

FrameFingerprint fingerprint_get_back(uint32_t n)
{
    if (s_fp_ring == nullptr || n >= s_fp_total || n >= kFingerprintRingSize) {
        return FrameFingerprint{};
    }
    // The head is the next slot to write, so the newest record lies just behind it. Adding the
    // size first keeps the sum from going below zero: head 0 with n = 0 gives slot 32767, head 5
    // with n = 2 gives slot 2.
    return s_fp_ring[(s_fp_head + kFingerprintRingSize - 1 - n) % kFingerprintRingSize];
}

void frame_history_reset_for_test()
{
    if (s_frame_history != nullptr) {
        std::memset(s_frame_history, 0, size_t(kFrameHistorySize) * sizeof *s_frame_history);
    }
    s_history_count = 0;
    std::memset(s_snapshot_active, 0, sizeof s_snapshot_active);
    std::memset(s_snapshot_addrs, 0, sizeof s_snapshot_addrs);
    s_display_ring_env = -1;
    // The pixel pointers are left alone: they are set only when the block is allocated, so
    // clearing them would make the next recording write through null.
    for (DisplayRingEntry& e : s_disp_ring) {
        e.valid = 0;
        e.frame = 0;
    }
    if (s_fp_ring != nullptr) {
        std::memset(s_fp_ring, 0, size_t(kFingerprintRingSize) * sizeof *s_fp_ring);
    }
    s_fp_head = 0;
    s_fp_total = 0;
}
