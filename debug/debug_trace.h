// The debug server's memory-access traces: the read, MMIO-write and write rings with their range
// tables, the boot, all-writes, transition and call-focus rings, the byte watchpoints and the cycle
// watch. The rings live on the heap from the server's start-up on and are never freed; recording
// hooks are dormant in this system, so only the test seeders below put records into them.
//
// Each ring counts every record ever written (a record's seq is that total before it was added)
// and keeps the newest of them in a power-of-two array. Emulation thread only.
#pragma once

#include <cstdint>

struct CPUState;

struct TraceRange {
    uint32_t lo;
    uint32_t hi;
};

struct MmioTraceRecord {
    uint64_t seq;
    uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask, frame;
    uint8_t w;
};

struct WriteTraceRecord {
    uint64_t seq;
    uint32_t addr, old_value, new_value, ra, func, pc, cpu_pc, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3,
        s4, s5, frame;
    uint8_t w;
    int8_t dma_ch;
};

struct WriteAllRecord {
    uint64_t seq;
    uint32_t addr, new_value, pc, ra, frame;
    uint8_t w;
};

struct WriteTransRecord {
    uint64_t seq;
    uint32_t addr, old_value, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame;
    uint8_t w;
};

// The 50 values of a call-focus record, in the order its dump names them (func, ra, pc, frame,
// sp, v0 ... objea).
inline constexpr int kCallFocusValues = 50;
struct CallFocusRecord {
    uint64_t seq;
    uint32_t v[kCallFocusValues];
};

struct CycWatchHit {
    uint32_t hit_index;
    uint32_t pc;
    uint64_t cycles;
};

inline constexpr uint32_t kMmioTraceCapacity = 262144;
inline constexpr uint32_t kWriteTraceCapacity = 262144;
inline constexpr uint32_t kBootTraceCapacity = 262144;
inline constexpr uint32_t kWriteAllCapacity = 4194304;
inline constexpr uint32_t kWriteTransCapacity = 1048576;
inline constexpr uint32_t kCallFocusCapacity = 1048576;
inline constexpr int kReadTraceRangeMax = 8;
inline constexpr int kWriteTraceRangeMax = 64;
inline constexpr int kWatchpointSlots = 8;
inline constexpr uint32_t kCycWatchHitMax = 1024;

// The server's start-up: allocates the rings that are missing (zeroed), resets their counters,
// installs the default range tables and clears the watchpoints.
void debug_trace_start();

// Compares every armed watchpoint with guest memory and reports changes to the connected client;
// nothing calls it in this system, and no client is ever connected.
void debug_server_check_watchpoints();
// The cycle watch's recorder, called with every dispatched address by the dispatch break
// (debug_server_dirty_break_maybe_pause).
void debug_trace_cycle_watch_note(uint32_t address);

// --- Test seams. ---
// Append one record as a recording hook would; the seq field is set here. False when the ring is
// not allocated.
bool debug_trace_test_push_rtrace(const MmioTraceRecord& r);
bool debug_trace_test_push_mmio(const MmioTraceRecord& r);
bool debug_trace_test_push_wtrace(const WriteTraceRecord& r);
bool debug_trace_test_push_boot(const WriteTraceRecord& r);  // counted only once the buffer is full
bool debug_trace_test_push_all(const WriteAllRecord& r);
bool debug_trace_test_push_trans(const WriteTransRecord& r);
bool debug_trace_test_push_call_focus(const CallFocusRecord& r);
// Forgets every record and all trace state; the rings stay allocated, as they do for the process.
void debug_trace_test_reset();
// Frees every ring, as if its allocation had failed (the "not initialized" answers).
void debug_trace_test_release();
