// The debug server's function-entry and function-exit trace: two rings indexed by sequence number
// modulo their size, with the call-stack counters and an address filter. The server's start-up
// allocates the rings; no code of this program records into them yet, so their totals stay 0
// until a recorder is added. Emulation thread (the debug commands read it there).
#pragma once

#include <cstdint>

inline constexpr uint32_t kFnTraceRingSize = 262144;  // records per ring, a power of two
inline constexpr uint32_t kFnTraceRingMask = kFnTraceRingSize - 1;

struct FnEntryRecord {
    uint64_t seq;
    uint64_t exit_seq;  // the matching exit's sequence number
    uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3;
    uint32_t depth, frame;
};

struct FnExitRecord {
    uint64_t seq;
    uint64_t entry_seq;  // the matching entry's sequence number
    uint32_t func, v0, v1, depth, frame;
};

struct FnTraceCounters {
    int32_t stack_top;
    uint64_t unmatched_returns, stack_overflows, tail_calls;
    uint64_t direct_seen, direct_no_cpu, direct_filtered;
};

// Start-up: allocates each ring where missing (zero-filled), zeroes the totals and counters, and
// sets the filter from PSX_FN_FILTER (off, window 0 to 0xFFFFFFFF, unless that names a window
// with low < high). False when a ring could not be allocated.
bool fn_trace_start();
// "low SEP high" with SEP one of '-', ':', ';', ',' (blanks and tabs around it and at the ends
// allowed; numbers with C's base prefixes, each at most 32 bits). False for any other text.
bool fn_trace_parse_window(const char* text, uint32_t* lo, uint32_t* hi);

// The rings (null until the start-up allocated them) and the number of records ever written.
const FnEntryRecord* fn_trace_entry_ring();
const FnExitRecord* fn_trace_exit_ring();
uint64_t fn_trace_entry_total();
uint64_t fn_trace_exit_total();
// The entry record of sequence number seq while the ring still holds it, else null.
const FnEntryRecord* fn_trace_entry_at(uint64_t seq);

FnTraceCounters fn_trace_counters();
void fn_trace_filter_set(uint32_t lo, uint32_t hi);  // and switches the filter on
void fn_trace_filter_off();
void fn_trace_filter_get(uint32_t* lo, uint32_t* hi, bool* active);
// Totals, stack top and counters to zero; both rings emptied when allocated.
void fn_trace_clear();

// Tests: the rings' records and totals as a recorder would leave them (records land in slot
// seq mod ring size; the total becomes seq + 1 when it was lower).
void fn_trace_test_put_entry(const FnEntryRecord& record);
void fn_trace_test_put_exit(const FnExitRecord& record);
// Everything back to the state before the start-up (the rings freed).
void fn_trace_reset_for_test();
