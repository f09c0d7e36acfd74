// Watches on interpreted code that the debug server arms and reads: the instruction-log freeze,
// the capture slots of register watches, the instruction gate, and the one-record flow and block
// logs. Only the freeze is acted on here; the other slots keep what the debug server writes (no
// code of this program captures into them yet). Main thread only.
#pragma once

#include <cstdint>

// Instruction-log freeze: with the fingerprint log on, each interpreter entry into a candidate
// overlay address equal to the freeze address (physical; 0 = off) is counted, and the count
// reaching nth sets g_insn_log_frozen (nth 0 therefore never freezes). While frozen the
// instruction log takes no records.
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;
void dirty_ram_insn_freeze_note(uint32_t pc);

extern uint32_t g_insn_freeze_on_target;
extern int32_t g_freeze_snap_valid;
extern uint32_t g_freeze_snap_pc;
extern uint32_t g_freeze_snap_insn;
extern uint32_t g_freeze_snap_tcb;
extern uint32_t g_freeze_snap_gpr[32];

extern uint32_t g_insn_gate_lo;
extern uint32_t g_insn_gate_hi;

extern uint32_t g_ra_load_watch;
extern int32_t g_ra_load_snap_valid;
extern uint32_t g_ra_load_snap_pc;
extern uint32_t g_ra_load_snap_insn;
extern uint32_t g_ra_load_snap_before_ra;
extern uint32_t g_ra_load_snap_srcaddr;
extern uint32_t g_ra_load_snap_gpr[32];

extern uint32_t g_s3_smear_lo;
extern uint32_t g_s3_smear_hi;
extern uint32_t g_s3_smear_excl;
extern int32_t g_s3_smear_valid;
extern uint32_t g_s3_smear_pc;
extern uint32_t g_s3_smear_insn;
extern uint32_t g_s3_smear_old;
extern uint32_t g_s3_smear_new;
extern uint32_t g_s3_smear_tgt;
extern uint32_t g_s3_smear_frame;

// One-record logs: the latest record and the number ever written.
struct DirtyFlowLogRecord {
    uint64_t seq;
    uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
};
struct DirtyBlockLogRecord {
    uint64_t seq;
    uint32_t target, ra, a0, a1, a2, a3, sp, t0, t1, t2, frame;
};
extern DirtyFlowLogRecord g_dirty_ram_flow_log;
extern uint64_t g_dirty_ram_flow_log_seq;
extern DirtyBlockLogRecord g_dirty_ram_block_log;
extern uint64_t g_dirty_ram_block_log_seq;

// Everything above back to zero (tests).
void dirty_ram_watch_reset_for_test();
