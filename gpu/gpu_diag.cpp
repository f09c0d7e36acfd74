// GPU diagnostics: the command ring, counters, transfer histories, shaded-quad capture, census,
// texture-correction switch and the split-screen trace. Recording happens inside GP0 processing on
// the main thread; nothing here changes what the GPU draws.
#include "gpu/gpu_diag.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "debug/debug_server.h"
#include "gpu/gpu_diag_internal.h"
#include "gpu/gpu_gp0_internal.h"
#include "gpu/gpu_internal.h"
#include "gpu/gpu_neighbours.h"
#include "gpu/gpu_render.h"
#include "gpu/gpu_sw_renderer.h"
#include "gpu/gpu_ws.h"
#include "gpu/gpu_ws_ui.h"
#include "platform/file_io.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace gpu_impl {

// The ring and the census record from start-up.
uint32_t gpu_diag_flags = GPU_DIAG_RING | GPU_DIAG_CENSUS;
uint64_t gp0_opcode_counts[256] = {};
// Set by arming and cleared by reading the capture. gp0_diag_capture_shaded_quad does not test it,
// so its caller must.
int sq_cap_armed = 0;
// True while the newest A0 entry may take data words. a0_history_word indexes that entry without a
// check, so callers test this flag first; c0_history_open does the same for C0.
bool a0_history_open = false;
bool c0_history_open = false;

}  // namespace gpu_impl

using namespace gpu_impl;

namespace {

enum : uint32_t { R_A0 = 4, R_A1 = 5, R_S1 = 17, R_S2 = 18, R_SP = 29, R_RA = 31 };

constexpr uint32_t RAM_BYTES = 0x200000;
constexpr uint32_t CALLER_SCAN_WORDS = 256;
// Both bounds lie in the 0x80000000 mirror, so a code address in another mirror does not count as
// a caller.
constexpr uint32_t CALLER_LO = 0x80010000u, CALLER_HI = 0x8011FFFFu;
constexpr int CALLERS = 6;
constexpr int STACK_WORDS = 10;
constexpr uint32_t SCRATCH_CAM_X = 0x176, SCRATCH_CAM_Y = 0x186;

// ---- guest context ----

uint32_t guest_reg(uint32_t r) { return debug_cpu_ptr ? debug_cpu_ptr->gpr[r] : 0; }
uint32_t frame_stamp() { return static_cast<uint32_t>(s_frame_count); }

// RAM word at a guest address, when the address lies in RAM (any mirror of the first 2 MB).
bool ram_word(uint32_t addr, uint32_t* out)
{
    const uint8_t* ram = memory_get_ram_ptr();
    // Drops the segment bits and the two low address bits: 0x80012346 reads the word at 0x12344.
    const uint32_t phys = addr & 0x1FFFFFFC;
    if (!ram || phys >= RAM_BYTES) {
        return false;
    }
    std::memcpy(out, ram + phys, 4);
    return true;
}

// ---- big buffers ----

// Zeroed memory that becomes resident as it is written, in large pages where the system offers
// them: a page fault for every few dozen records would cost the first pass through the buffers
// more than the recording itself. Null when it cannot be had.
void* big_buffer(size_t bytes)
{
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

// Accepts null; bytes must equal the size given to big_buffer, or part of the mapping would stay
// behind.
void free_big_buffer(void* p, size_t bytes)
{
    if (p) {
        munmap(p, bytes);
    }
}

// ---- command ring ----

Gp0RingRecord* s_ring = nullptr;  // allocated at the first record: 109 MB
uint32_t s_ring_head = 0;
// Counts the records made since the start or a test reset and runs on past the ring's capacity, so
// it tells whether old slots have been overwritten.
uint64_t s_ring_seq = 0;
uint32_t s_last_copy_sp = 0;

// A return address: the instruction 8 bytes before it is a JAL, or a JALR.
bool is_return_address(uint32_t w)
{
    if ((w & 3) != 0 || w < CALLER_LO || w > CALLER_HI) {
        return false;
    }
    uint32_t insn;
    // A MIPS call returns past its delay slot: a JAL at 0x80010100 leaves 0x80010108 in the
    // register, so the call is two instructions back.
    if (!ram_word(w - 8, &insn)) {
        return false;
    }
    return (insn >> 26) == 3 || ((insn >> 26) == 0 && (insn & 0x3F) == 9);
}

// Walks up the stack from sp, innermost frames first, and stores up to six return addresses;
// unused slots keep the zeros ring_record put there.
void scan_callers(Gp0RingRecord& r)
{
    const uint32_t sp = guest_reg(R_SP);
    r.sp = sp;
    s_last_copy_sp = sp;
    // A stack pointer outside main RAM, such as one in the scratchpad at 0x1F800000, leaves only
    // sp recorded.
    if ((sp & 0x1F800000) != 0) {
        return;
    }
    const uint32_t base = sp & 0x1FFFFC;
    // Stops at the end of RAM: for sp 0x801FFF00 the base is 0x1FFF00 and 64 words remain instead
    // of 256.
    const uint32_t n = std::min(CALLER_SCAN_WORDS, (RAM_BYTES - base) / 4);
    const uint8_t* ram = memory_get_ram_ptr();
    if (!ram) {
        return;
    }
    int found = 0;
    for (uint32_t i = 0; i < n && found < CALLERS; ++i) {
        uint32_t w;
        std::memcpy(&w, ram + base + 4 * i, 4);
        if (is_return_address(w)) {
            r.callers[found++] = w;
        }
    }
    if (found != 0) {
        return;
    }
    // No call site proves itself: the first code-range words are the best guess.
    for (uint32_t i = 0; i < n && found < CALLERS; ++i) {
        uint32_t w;
        std::memcpy(&w, ram + base + 4 * i, 4);
        if ((w & 3) == 0 && w >= CALLER_LO && w <= CALLER_HI) {
            r.callers[found++] = w;
        }
    }
}

bool ring_ready()
{
    if (s_ring) {
        return true;
    }
    s_ring = static_cast<Gp0RingRecord*>(big_buffer(GPU_GP0_RING_CAPACITY * sizeof(Gp0RingRecord)));
    if (!s_ring) {
        // Clearing the flag stops a new attempt and a new message on every command;
        // gpu_gp0_ring_set(1) allows another try.
        gpu_diag_flags &= ~GPU_DIAG_RING;
        psx_log_err("GPU command ring: cannot allocate %zu MB; not recording",
                    GPU_GP0_RING_CAPACITY * sizeof(Gp0RingRecord) >> 20);
        return false;
    }
    return true;
}

uint32_t ring_record(const uint32_t* words, int count, uint32_t source)
{
    // The flag is tested first, so a ring that is off does not allocate its buffer.
    if (!(gpu_diag_flags & GPU_DIAG_RING) || !ring_ready()) {
        return s_ring_head;
    }
    Gp0RingRecord& r = s_ring[s_ring_head];
    // Clears what the slot held before, so a short command does not show the words or callers of
    // an overwritten one.
    r = Gp0RingRecord{};
    r.frame = frame_stamp();
    r.seq = static_cast<uint32_t>(s_ring_seq);
    r.source = source;
    r.store_pc = g_debug_last_store_pc;
    r.func = g_debug_current_func_addr;
    r.ra = guest_reg(R_RA);
    r.opcode = static_cast<uint8_t>(words[0] >> 24);
    // An open-ended polyline arrives with count -1 and is stored as its one command word. The
    // count is capped at 255 and the copied words at GPU_GP0_RING_MAX_WORDS, so count may exceed
    // the words kept.
    r.count = count < 0 ? 1 : static_cast<uint8_t>(std::min(count, 255));
    r.ot_rank = gpu_ws_ot_rank();
    const int n = count < 0 ? 1 : std::min(count, GPU_GP0_RING_MAX_WORDS);
    std::memcpy(r.words, words, static_cast<size_t>(n) * 4);
    // The stack scan can read hundreds of words, so it is kept to opcode 0x80; other commands
    // leave sp and callers at 0.
    if (r.opcode == 0x80) {
        scan_callers(r);
    }
    s_ring_head = (s_ring_head + 1) % GPU_GP0_RING_CAPACITY;
    ++s_ring_seq;
    return s_ring_head;
}

uint64_t ring_held() { return s_ring ? std::min<uint64_t>(s_ring_seq, GPU_GP0_RING_CAPACITY) : 0; }
// Until the ring fills, slot 0 is the oldest. After that the head is, being next to be
// overwritten: three records past the capacity put it at slot 3.
uint32_t ring_oldest() { return s_ring_seq < GPU_GP0_RING_CAPACITY ? 0 : s_ring_head; }

// ---- census ----

WsCensusRecord* s_census = nullptr;  // allocated at the first record: 48 MB
uint64_t s_census_seq = 0;

int16_t i16(int v) { return static_cast<int16_t>(v); }

// Reads words[1], so it needs a command of at least two words; the opcode range tested in
// gp0_diag_record ensures that.
void census_record(const uint32_t* words, uint32_t source)
{
    if (!s_census) {
        s_census = static_cast<WsCensusRecord*>(big_buffer(GPU_WS_CENSUS_CAPACITY * sizeof(WsCensusRecord)));
        if (!s_census) {
            gpu_diag_flags &= ~GPU_DIAG_CENSUS;
            psx_log_err("GPU census: cannot allocate %zu MB; not recording",
                        GPU_WS_CENSUS_CAPACITY * sizeof(WsCensusRecord) >> 20);
            return;
        }
    }
    const uint32_t op = words[0] >> 24;
    // Unlike a ring slot this one is not cleared, so each field the dump prints has to be assigned
    // below.
    WsCensusRecord& r = s_census[s_census_seq % GPU_WS_CENSUS_CAPACITY];
    r.frame = frame_stamp();
    r.source = source;
    const uint8_t* scratch = memory_get_scratchpad_ptr();
    int16_t cam_x = 0, cam_y = 0;
    if (scratch) {
        std::memcpy(&cam_x, scratch + SCRATCH_CAM_X, 2);
        std::memcpy(&cam_y, scratch + SCRATCH_CAM_Y, 2);
    }
    r.cam_x = cam_x;
    r.cam_y = cam_y;
    const int x = vertex_x(words[1]);
    // Lines and rectangles keep this range of one point; the far end of a line and the width of a
    // rectangle are not added.
    int lo = x, hi = x;
    if (op < 0x40) {  // polygons: every vertex
        // Words from one vertex to the next: a shaded, textured quad has a stride of 3, with
        // vertices in words 1, 4, 7 and 10.
        const int stride = 1 + ((op & 0x04) ? 1 : 0) + ((op & 0x10) ? 1 : 0);
        const int n = (op & 0x08) ? 4 : 3;
        for (int i = 1; i < n; ++i) {
            const int vx = vertex_x(words[1 + i * stride]);
            lo = std::min(lo, vx);
            hi = std::max(hi, vx);
        }
    }
    r.x = i16(x);
    r.y = i16(vertex_y(words[1]));
    r.xmin = i16(lo);
    r.xmax = i16(hi);
    r.base_x = i16(g_gpu.draw_area_left);
    r.opcode = static_cast<uint8_t>(op);
    r.tagged = static_cast<uint8_t>(psx_ws_prim_is_tagged() != 0);
    ++s_census_seq;
}

// ---- histories ----

// The first data words of a transfer and how many passed.
struct TransferWords {
    uint32_t data[4];
    uint32_t words;
    void note(uint32_t word)
    {
        if (words < 4) {
            data[words] = word;
        }
        ++words;
    }
};

// The CPU state is taken when the header executes, before pixel data arrives, so it belongs to the
// start of the upload.
struct A0Entry {
    uint16_t x, y, w, h;
    TransferWords data;
    uint32_t func;
    uint32_t sp, ra, s1, s2, a0, a1;
    uint32_t frame;
    uint32_t stack[STACK_WORDS];
};
struct C0Entry {
    uint16_t x, y, w, h;
    uint32_t func;
    uint32_t sp, s1;
    TransferWords data;
};

// Both histories fill once and then stop, keeping the first transfers rather than the latest; a
// test reset empties them.
A0Entry s_a0[GPU_A0_HISTORY_CAPACITY];
int s_a0_count = 0;
C0Entry s_c0[GPU_C0_HISTORY_CAPACITY];
int s_c0_count = 0;

// ---- shaded-quad capture ----

ShadedQuadRecord s_sq[GPU_SHADED_QUAD_CAPACITY];
int s_sq_count = 0;

template <typename T>
void put(T* out, T v)
{
    if (out) {
        *out = v;
    }
}

}  // namespace

namespace gpu_impl {

void gp0_diag_record(const uint32_t* words, int count, uint32_t source)
{
    ring_record(words, count, source);
    const uint32_t op = words[0] >> 24;
    // Polylines are left out of the census: they never reach the decoder as one command.
    if ((gpu_diag_flags & GPU_DIAG_CENSUS) && count > 0 && op >= 0x20 && op < 0x80) {
        census_record(words, source);
    }
}

void gp0_diag_capture_shaded_quad(const int xs[4], const int ys[4], const uint32_t colours[4])
{
    if (s_sq_count >= GPU_SHADED_QUAD_CAPACITY) {
        return;
    }
    ShadedQuadRecord& r = s_sq[s_sq_count++];
    for (int i = 0; i < 4; ++i) {
        r.x[i] = xs[i];
        r.y[i] = ys[i];
        r.colour[i] = colours[i];
    }
}

void a0_history_begin()
{
    // Closed before the capacity test: with a full history the words of this transfer could
    // otherwise be added to an older entry.
    a0_history_open = false;
    if (s_a0_count >= GPU_A0_HISTORY_CAPACITY) {
        return;
    }
    const GpuState& g = g_gpu;
    A0Entry& e = s_a0[s_a0_count++];
    e = A0Entry{};
    e.x = g.vram_write_x;
    e.y = g.vram_write_y;
    e.w = g.vram_write_w;
    e.h = g.vram_write_h;
    e.func = g_debug_current_func_addr;
    e.sp = guest_reg(R_SP);
    e.ra = guest_reg(R_RA);
    e.s1 = guest_reg(R_S1);
    e.s2 = guest_reg(R_S2);
    e.a0 = guest_reg(R_A0);
    e.a1 = guest_reg(R_A1);
    e.frame = frame_stamp();
    // Without a CPU, sp reads as 0 and the loop would copy words from the bottom of RAM.
    if (debug_cpu_ptr) {
        for (int i = 0; i < STACK_WORDS; ++i) {
            // Stops at the end of RAM: sp 0x801FFFF0 gives four words and leaves the other six at
            // 0.
            if (!ram_word(e.sp + 4u * static_cast<uint32_t>(i), &e.stack[i])) {
                break;
            }
        }
    }
    a0_history_open = true;
}

void a0_history_word(uint32_t word) { s_a0[s_a0_count - 1].data.note(word); }

void c0_history_begin()
{
    c0_history_open = false;
    if (s_c0_count >= GPU_C0_HISTORY_CAPACITY) {
        return;
    }
    const GpuState& g = g_gpu;
    C0Entry& e = s_c0[s_c0_count++];
    e = C0Entry{};
    e.x = g.vram_read_x;
    e.y = g.vram_read_y;
    e.w = g.vram_read_w;
    e.h = g.vram_read_h;
    e.func = g_debug_current_func_addr;
    e.sp = guest_reg(R_SP);
    e.s1 = guest_reg(R_S1);
    c0_history_open = true;
}

void c0_history_word(uint32_t word)
{
    s_c0[s_c0_count - 1].data.note(word);
    // gpu_read_gpuread clears vram_read_active before it passes the last word here, so that word
    // is recorded and then the entry closes. Uploads are closed by the commit instead.
    if (!g_gpu.vram_read_active) {
        c0_history_open = false;
    }
}

// ---- split-screen trace ----

void split_trace_note_draw_area()
{
    // Checks whether the current draw area matches the left or right half of the display. The two
    // flags are kept separately in split_trace_this, so draw areas set one after another can mark
    // both.
    const GpuState& g = g_gpu;
    // 1. Display width; the uncapped value decides whether the display is wide enough.
    const int32_t uncapped = display_width_uncapped(g);
    const int32_t w = std::min(uncapped, 640);
    // 2. Display height from the vertical range.
    int32_t h = 240;
    if (g.v_display_y1 < g.v_display_y2) {
        // The limits allow 288 lines with video_mode set and 240 without; clamping both ends makes
        // a range wholly outside them 0 high, which the size test then rejects.
        const int32_t top = g.video_mode ? 20 : 16, bottom = g.video_mode ? 308 : 256;
        h = std::clamp(g.v_display_y2, top, bottom) - std::clamp(g.v_display_y1, top, bottom);
    }
    if (g.vres) {
        h *= 2;
    }
    // 3. Only a 15-bit, enabled, wide enough display inside VRAM, and a real draw area.
    if (g.display_depth != 0 || uncapped <= 255 || h <= 127 || (w & 1) != 0 || g.display_disabled ||
        g.display_area_x + w > GPU_VRAM_WIDTH || g.display_area_y + std::min(h, 512) > GPU_VRAM_HEIGHT ||
        g.draw_area_left >= g.draw_area_right || g.draw_area_top >= g.draw_area_bottom) {
        return;
    }
    // 4. A new display size forgets what was seen under the old one.
    SplitTrace& t = split_trace_this;
    // A stored width of 0 means that no size has been noted yet.
    if (t.display_w != 0 && (t.display_w != w || t.display_h != h)) {
        t.left = t.right = 0;
    }
    t.display_w = static_cast<uint16_t>(w);
    t.display_h = static_cast<uint16_t>(h);
    // 5. A draw area that covers one half, within a band.
    const int32_t dx = g.display_area_x, mid = dx + w / 2, b = uncapped > 287 ? w / 32 : 8;
    // For a 320-pixel display at x 0, mid is 160 and b is 10. The left half needs left <= 10 and
    // right 149 to 169; the right half needs left 150 to 170 and right >= 309.
    const int32_t left = g.draw_area_left, right = g.draw_area_right;
    if (left <= dx + b && right >= mid - 1 - b && right <= mid - 1 + b) {
        t.left = 1;
    }
    if (left >= mid - b && left <= mid + b && right >= dx + w - 1 - b) {
        t.right = 1;
    }
}

}  // namespace gpu_impl

// ---- command ring ----

int gpu_gp0_ring_set(int on)
{
    // Switching off keeps the buffer and its records, so they can still be dumped.
    if (on) {
        gpu_diag_flags |= GPU_DIAG_RING;
    } else {
        gpu_diag_flags &= ~GPU_DIAG_RING;
    }
    return on ? 1 : 0;
}

uint32_t gp0_ring_record(const uint32_t* words, int count)
{
    return ring_record(words, count, g_gpu.gp0_cmd_source_addr);
}

uint64_t gpu_gp0_ring_total() { return s_ring_seq; }
uint32_t gpu_gp0_ring_capacity() { return GPU_GP0_RING_CAPACITY; }
int gpu_gp0_ring_max_words() { return GPU_GP0_RING_MAX_WORDS; }
uint32_t gpu_gp0_last_copy_sp() { return s_last_copy_sp; }

// Copies matches from oldest to newest. A frame with more commands than capacity loses its latest
// ones, so a result equal to capacity may be incomplete.
int gpu_gp0_ring_dump_frame(uint32_t frame, Gp0RingRecord* out, int capacity)
{
    if (!s_ring || !out || capacity <= 0) {
        return 0;
    }
    const uint64_t held = ring_held();
    const uint32_t oldest = ring_oldest();
    int n = 0;
    for (uint64_t i = 0; i < held && n < capacity; ++i) {
        const Gp0RingRecord& r = s_ring[(oldest + i) % GPU_GP0_RING_CAPACITY];
        if (r.frame == frame) {
            out[n++] = r;
        }
    }
    return n;
}

void gpu_gp0_ring_frame_span(uint32_t* out_first, uint32_t* out_last)
{
    uint32_t first = 0, last = 0;
    const uint64_t held = ring_held();
    if (held != 0) {
        const uint32_t oldest = ring_oldest();
        first = s_ring[oldest].frame;
        last = s_ring[(oldest + held - 1) % GPU_GP0_RING_CAPACITY].frame;
    }
    put(out_first, first);
    put(out_last, last);
}

// ---- counters ----

uint32_t gpu_get_opcode_count(uint32_t opcode) { return static_cast<uint32_t>(gp0_opcode_counts[opcode & 0xFF]); }

void gpu_get_gp0_stats(uint64_t* out_nop, uint64_t* out_fill, uint64_t* out_draw, uint64_t* out_env,
                       uint64_t* out_copy)
{
    const auto sum = [](uint32_t first, uint32_t last) {
        uint64_t s = 0;
        for (uint32_t op = first; op <= last; ++op) {
            s += gp0_opcode_counts[op];
        }
        return s;
    };
    // The ranges leave gaps, such as 0x03 to 0x1F and 0xE0, so the five totals need not add up to
    // every command counted. The copy total takes in uploads and downloads as well as VRAM-to-VRAM
    // copies.
    put(out_nop, sum(0x00, 0x01));
    put(out_fill, sum(0x02, 0x02));
    put(out_draw, sum(0x20, 0x7F));
    put(out_env, sum(0xE1, 0xE6));
    put(out_copy, sum(0x80, 0xDF));
}

// ---- histories ----

int gpu_get_a0_count() { return s_a0_count; }

int gpu_get_a0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* word0, uint32_t* word1,
                       uint32_t* words)
{
    // Index 0 is the oldest transfer. A bad index returns 0 and leaves the outputs untouched.
    if (i < 0 || i >= s_a0_count) {
        return 0;
    }
    const A0Entry& e = s_a0[i];
    put(x, e.x);
    put(y, e.y);
    put(w, e.w);
    put(h, e.h);
    // These are 0 when the transfer has not delivered that many words; words tells the cases
    // apart.
    put(word0, e.data.data[0]);
    put(word1, e.data.data[1]);
    put(words, e.data.words);
    return 1;
}

int gpu_get_a0_extra(int i, uint32_t* function, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint32_t* stack)
{
    if (i < 0 || i >= s_a0_count) {
        return 0;
    }
    const A0Entry& e = s_a0[i];
    put(function, e.func);
    put(sp, e.sp);
    put(ra, e.ra);
    put(s1, e.s1);
    // The caller's array must hold STACK_WORDS (10) entries.
    if (stack) {
        std::memcpy(stack, e.stack, sizeof e.stack);
    }
    return 1;
}

int gpu_get_a0_src(int i, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame)
{
    if (i < 0 || i >= s_a0_count) {
        return 0;
    }
    const A0Entry& e = s_a0[i];
    put(s2, e.s2);
    put(a0, e.a0);
    put(a1, e.a1);
    put(frame, e.frame);
    return 1;
}

int gpu_get_c0_count() { return s_c0_count; }

int gpu_get_c0_history(int i, uint16_t* x, uint16_t* y, uint16_t* w, uint16_t* h, uint32_t* function, uint32_t* sp,
                       uint32_t* s1, uint32_t* word0, uint32_t* word1, uint32_t* words)
{
    if (i < 0 || i >= s_c0_count) {
        return 0;
    }
    const C0Entry& e = s_c0[i];
    put(x, e.x);
    put(y, e.y);
    put(w, e.w);
    put(h, e.h);
    put(function, e.func);
    put(sp, e.sp);
    put(s1, e.s1);
    put(word0, e.data.data[0]);
    put(word1, e.data.data[1]);
    put(words, e.data.words);
    return 1;
}

// ---- shaded-quad capture ----

void gpu_arm_shaded_quad_capture()
{
    s_sq_count = 0;
    sq_cap_armed = 1;
}

int gpu_get_shaded_quad_capture(const ShadedQuadRecord** out_buffer)
{
    // Reading ends the capture. The returned pointer is to the static array, so its contents last
    // until quads are captured again.
    sq_cap_armed = 0;
    put(out_buffer, static_cast<const ShadedQuadRecord*>(s_sq));
    return s_sq_count;
}

// The buffers go together with their counters: ring_held and the dumps would otherwise take fresh
// zeroed slots for records.
void gpu_diag_reset_for_tests()
{
    free_big_buffer(s_ring, GPU_GP0_RING_CAPACITY * sizeof(Gp0RingRecord));
    s_ring = nullptr;
    s_ring_head = 0;
    s_ring_seq = 0;
    s_last_copy_sp = 0;
    free_big_buffer(s_census, GPU_WS_CENSUS_CAPACITY * sizeof(WsCensusRecord));
    s_census = nullptr;
    s_census_seq = 0;
    gpu_diag_flags = GPU_DIAG_RING | GPU_DIAG_CENSUS;
    std::memset(gp0_opcode_counts, 0, sizeof gp0_opcode_counts);
    s_a0_count = 0;
    s_c0_count = 0;
    a0_history_open = false;
    c0_history_open = false;
    s_sq_count = 0;
    sq_cap_armed = 0;
    s_texcorr = TexCorrStats{};
}

// ---- census ----

int gpu_ws_census_set(int on)
{
    if (on) {
        gpu_diag_flags |= GPU_DIAG_CENSUS;
    } else {
        gpu_diag_flags &= ~GPU_DIAG_CENSUS;
    }
    return on ? 1 : 0;
}

uint64_t gpu_ws_census_seq() { return s_census_seq; }

int gpu_ws_census_dump(uint32_t first_frame, uint32_t last_frame, const char* path)
{
    // Nothing recorded counts as 0 lines and is checked before the path, so no file is made.
    if (!s_census || s_census_seq == 0) {
        return 0;
    }
    if (!path || !*path) {
        return -1;
    }
    AtomicFileWriter out;
    if (!out.open(path)) {
        return -1;
    }
    out.write("frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
    const uint64_t held = std::min<uint64_t>(s_census_seq, GPU_WS_CENSUS_CAPACITY);
    int lines = 0;
    char line[128];
    // Starts at the oldest record still held; both frame limits are inclusive.
    for (uint64_t seq = s_census_seq - held; seq < s_census_seq; ++seq) {
        const WsCensusRecord& r = s_census[seq % GPU_WS_CENSUS_CAPACITY];
        if (r.frame < first_frame || r.frame > last_frame) {
            continue;
        }
        // The longest line has 78 characters, so n stays below the size of the buffer and can be
        // used as the length to write.
        const int n = std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame,
                                    r.source, r.cam_x, r.cam_y, r.x, r.y, r.xmin, r.xmax, r.base_x,
                                    static_cast<unsigned>(r.opcode), static_cast<unsigned>(r.tagged));
        out.write(line, static_cast<size_t>(n));
        ++lines;
    }
    return out.commit() ? lines : -1;
}

// ---- display and drawing state ----

void gpu_get_crtc_debug(int32_t* x1, int32_t* x2, int32_t* y1, int32_t* y2, int32_t* hres1, int32_t* hres2)
{
    const GpuState& g = g_gpu;
    put(x1, g.h_display_x1);
    put(x2, g.h_display_x2);
    put(y1, g.v_display_y1);
    put(y2, g.v_display_y2);
    put(hres1, g.hres1);
    put(hres2, g.hres2);
}

void gpu_get_draw_area(int32_t out[6])
{
    const GpuState& g = g_gpu;
    out[0] = g.draw_area_left;
    out[1] = g.draw_area_top;
    out[2] = g.draw_area_right;
    out[3] = g.draw_area_bottom;
    out[4] = g.draw_offset_x;
    out[5] = g.draw_offset_y;
}

uint16_t gpu_vram_peek(uint32_t x, uint32_t y)
{
    // Coordinates past the edge give 0 here instead of wrapping as transfers do.
    if (x >= GPU_VRAM_WIDTH || y >= GPU_VRAM_HEIGHT) {
        return 0;
    }
    return gr_vram_read(static_cast<int>(x), static_cast<int>(y));
}

// ---- texture correction ----

void gpu_texture_correction_stats(uint64_t* attempts, uint64_t* applied, uint64_t* off, uint64_t* no_source,
                                  uint64_t* missed)
{
    put(attempts, s_texcorr.calls);
    put(applied, s_texcorr.delivered);
    put(off, s_texcorr.off);
    put(no_source, s_texcorr.no_source);
    put(missed, s_texcorr.depth_missing);
}

uint32_t gpu_texture_correction_hits() { return sw_perspective_triangle_count(); }
int gpu_texture_correction_enabled() { return s_texture_correction_enabled; }

void gpu_pgxp_rederive_enable()
{
    // Three features share PGXP, so switching one off must not stop it while another still needs
    // it.
    const bool needed =
        s_texture_correction_enabled || gte_geometry_correction_enabled() || ws_precise_nclip_configured();
    pgxp_set_enabled(needed ? 1 : 0);
}

void gpu_texture_correction_set(int on)
{
    s_texture_correction_enabled = on ? 1 : 0;
    gpu_pgxp_rederive_enable();
}
