// The guest thread-switch trace and the exception-restore trace: rings of 65,536 records each,
// read by the debug commands and the freeze dump. The hooks that would feed them record nothing
// in this program, so both stay empty; a ring's storage is taken at its first record. Emulation
// thread.
#pragma once

#include <cstdint>

struct ThreadTraceRecord {
    uint64_t seq;
    uint32_t kind;
    uint32_t current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc;
    uint32_t func, store_pc, ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
    uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3;
    uint32_t saved_sp, saved_ra, saved_pc, saved_sr;
    uint32_t task_ptr, task_state, task_mode, task_submode;
    uint32_t istat, imask;
    uint32_t frame;  // host frame, low 32 bits
    uint8_t in_exc;
};

struct RestoreTraceRecord {
    uint64_t seq;
    uint32_t kind;  // 1 restore_escape, 2 rfe_escape, 3 restore_resume, 4 rfe_resume
    uint32_t jmp, target, cpu_pc, func, store_pc, byte_seq;
    uint32_t ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc, istat, imask;
    uint32_t frame;  // host frame, low 32 bits
    uint8_t in_exc;
};

inline constexpr uint32_t kThreadTraceSize = 65536;
inline constexpr uint32_t kRestoreTraceSize = 65536;

// The names the replies and dumps print for the record kinds ("unknown" for others).
const char* thread_kind_name(uint32_t kind);
const char* restore_kind_name(uint32_t kind);

// Appends a record; its seq becomes the running total. Without storage the record is lost.
void thread_trace_append(const ThreadTraceRecord& record);
void restore_trace_append(const RestoreTraceRecord& record);
// Records ever appended (the newest min(total, size) are held).
uint64_t thread_trace_total();
uint64_t restore_trace_total();
// The record in slot seq mod the size; null while the ring has no storage.
const ThreadTraceRecord* thread_trace_at(uint64_t seq);
const RestoreTraceRecord* restore_trace_at(uint64_t seq);
// Zero-fills the ring and restarts its count (the storage stays).
void thread_trace_clear();
void restore_trace_clear();
