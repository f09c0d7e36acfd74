// The GP0 decoder's diagnostics hooks. They sit on the path of every command, so the common case
// (nothing but the per-opcode count) is inline and the recording lives out of line behind one
// branch on the switches. GPU files only.
#pragma once

#include <cstdint>

namespace gpu_impl {

enum : uint32_t {
    GPU_DIAG_RING = 1,    // the command ring records
    GPU_DIAG_CENSUS = 2,  // the census records drawing commands
};
extern uint32_t gpu_diag_flags;
// Per first-byte opcode; the class counters are sums over these.
extern uint64_t gp0_opcode_counts[256];
extern int sq_cap_armed;

// The ring and census records of one command (count < 0: a polyline's start).
void gp0_diag_record(const uint32_t* words, int count, uint32_t source);
void gp0_diag_capture_shaded_quad(const int xs[4], const int ys[4], const uint32_t colours[4]);

// Every executed command, and every polyline at its start.
inline void gp0_diag_note_command(const uint32_t* words, int count, uint32_t source)
{
    ++gp0_opcode_counts[words[0] >> 24];
    if (__builtin_expect(gpu_diag_flags != 0, 0)) {
        gp0_diag_record(words, count, source);
    }
}

// Each shaded quad once its final coordinates are known (colours 0xBBGGRR).
inline void gp0_diag_shaded_quad(const int xs[4], const int ys[4], const uint32_t colours[4])
{
    if (__builtin_expect(sq_cap_armed != 0, 0)) {
        gp0_diag_capture_shaded_quad(xs, ys, colours);
    }
}

// Transfer histories: a CPU-to-VRAM or VRAM-to-CPU transfer starts (its rectangle already in the
// GPU state), one of its data words passes, it ends. The word hooks run only while the transfer
// is one the history captures.
void a0_history_begin();
void a0_history_word(uint32_t word);
void c0_history_begin();
void c0_history_word(uint32_t word);
extern bool a0_history_open;
extern bool c0_history_open;

}  // namespace gpu_impl
