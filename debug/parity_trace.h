// The parity trace: guest thread and dispatch events of one guest thread, with up to six watched
// guest words and the last writer of each, for comparing a run event by event with a reference
// run. It freezes itself when the guest reaches a trigger address. Emulation thread.
#pragma once

#include <cstdint>

// Reads the 32-bit guest word at a guest address for the parity trace.
using PsxParityReadFn = uint32_t (*)(void* context, uint32_t addr);

enum ParityKind : uint32_t {
    PARITY_DISPATCH = 0,
    PARITY_CHANGETHREAD = 1,
    PARITY_RFE = 2,
    PARITY_YIELD = 3,
    PARITY_SAVE = 4,
    PARITY_RESTORE = 5,
    PARITY_TRIGGER = 6,
};

inline constexpr int kParityWatchSlots = 6;
inline constexpr uint32_t kParityRingSize = 131072;

struct ParityTraceRecord {
    uint64_t seq;
    uint32_t frame;  // host frame, low 32 bits
    uint32_t kind;
    uint64_t cycle;
    uint32_t current_tcb;  // 0 when none was found
    uint32_t pc, ra, sp;
    uint32_t tcb_epc;    // word at the watched TCB + epc offset (0 without a watched TCB)
    uint32_t tcb_state;  // word at the watched TCB + state offset (0 without a watched TCB)
    uint32_t target;
    uint32_t value[kParityWatchSlots];
    uint32_t wpc[kParityWatchSlots];
    uint64_t wcycle[kParityWatchSlots];
    uint32_t wframe[kParityWatchSlots];
    uint32_t wtcb[kParityWatchSlots];
};

struct ParityTraceConfig {
    uint32_t watched_tcb;  // 0: every thread
    uint32_t trigger;      // 0: none
    uint32_t epc_off, state_off;
    uint32_t watch[kParityWatchSlots];  // 0: an empty slot
    int watch_count;
};

const char* parity_kind_str(uint32_t kind);

// The start-up switch: with PSX_PARITY_TRACE on, configures the trace from PSX_PARITY_TCB,
// PSX_PARITY_TRIGGER and PSX_PARITY_WATCH, arms it and says so on standard output.
void parity_trace_setup_from_env();

// Stores the configuration (count clamped to 0..6; slots past it, or all with a null list, are
// empty) and clears the last-writer stamps and the read ring's count; the ring stays.
void parity_trace_config(uint32_t watched_tcb, uint32_t trigger, uint32_t epc_off, uint32_t state_off,
                         const uint32_t* watch_list, int count);
// False when the trace cannot be armed (its ring could not be allocated).
bool parity_trace_arm(int flag);
ParityTraceConfig parity_trace_get_config();
// Tested before every dispatch's record: one load and a branch while the trace is off.
extern bool g_parity_trace_armed;
inline bool parity_trace_is_armed() { return g_parity_trace_armed; }
bool parity_trace_is_frozen();
uint64_t parity_trace_total();
// Empties both rings and unfreezes; arming and configuration stay.
void parity_trace_reset();

// One event, when armed and not frozen (kind 0 = a dispatch); read gives guest words.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         PsxParityReadFn read, void* context);
// A store of width bytes at addr by the instruction at pc. The bus calls it only while
// PSX_STORE_WATCH_PARITY is set (memory_store_watch_set), which the trace keeps set exactly while
// it is armed, not frozen and watching at least one word.
void parity_trace_note_write(uint32_t addr, uint32_t width, uint32_t pc);
// Copies the newest min(total, ring size, max) records, oldest first; returns how many.
int parity_trace_get(ParityTraceRecord* out, int max);

// The read ring: reads that overlap a watched word. Nothing calls the recorder in this program.
void parity_trace_note_read(uint32_t addr, uint32_t value, uint32_t pc);
uint64_t parity_trace_reads_total();
int parity_trace_reads_get(ParityTraceRecord* out, int max);

// Unarmed, default configuration, empty (tests); the rings keep their storage.
void parity_trace_reset_for_test();
