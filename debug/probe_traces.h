// The probe ring and the register-save ring of the debug commands, and the capture freeze frame.
// Both rings are static (they exist from process start) and have no recorder in this program:
// only the test seams below put records into them. Emulation thread.
#pragma once

#include <cstdint>

struct ProbeTraceRecord {
    uint64_t seq;
    uint32_t pc, func, store_pc, byte_seq, ra, sp, v0, v1, a0, a1, a2, a3, sr, epc, istat, imask, frame;
    uint8_t in_exc;
};

struct SregTraceRecord {
    uint64_t seq;
    uint32_t tcb, func, ra, sp;
    uint32_t s[8];
    uint32_t prev_s[4];
    uint32_t a[4];
    uint32_t stk10, stk14, stk18, stk1c, stk20, stk28, stk40;
    uint32_t task_ptr, task_state, task_mode, task_submode, frame;
    uint8_t reason;
};

inline constexpr uint32_t kProbeTraceCapacity = 65536;   // slot = seq & 0xFFFF
inline constexpr uint32_t kSregTraceCapacity = 262144;   // slot = seq & 0x3FFFF

// Records ever written, and the record of sequence seq when its slot still holds it (else null).
uint64_t probe_trace_total();
const ProbeTraceRecord* probe_trace_get(uint64_t seq);
void probe_trace_clear();
uint64_t sreg_trace_total();
const SregTraceRecord* sreg_trace_get(uint64_t seq);
// Also forgets the recorder's previous register values.
void sreg_trace_clear();

// The frame a capture should freeze at (0: none); the capture_freeze command sets it, nothing
// reads it in this program.
extern uint32_t g_capture_freeze_frame;

// --- Test seams. ---
// Append a record as a recorder would; seq is set here.
void probe_trace_test_push(const ProbeTraceRecord& r);
void sreg_trace_test_push(const SregTraceRecord& r);
// Both rings empty, the freeze frame 0.
void probe_traces_reset_for_test();
