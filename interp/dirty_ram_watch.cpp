// Debug watches on interpreted code (see dirty_ram_watch.h).
#include "interp/dirty_ram_watch.h"

#include "interp/dirty_ram_interp.h"

uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 0;
uint32_t g_insn_freeze_count = 0;

uint32_t g_insn_freeze_on_target = 0;
int32_t g_freeze_snap_valid = 0;
uint32_t g_freeze_snap_pc = 0;
uint32_t g_freeze_snap_insn = 0;
uint32_t g_freeze_snap_tcb = 0;
uint32_t g_freeze_snap_gpr[32] = {};

uint32_t g_insn_gate_lo = 0;
uint32_t g_insn_gate_hi = 0;

uint32_t g_ra_load_watch = 0;
int32_t g_ra_load_snap_valid = 0;
uint32_t g_ra_load_snap_pc = 0;
uint32_t g_ra_load_snap_insn = 0;
uint32_t g_ra_load_snap_before_ra = 0;
uint32_t g_ra_load_snap_srcaddr = 0;
uint32_t g_ra_load_snap_gpr[32] = {};

uint32_t g_s3_smear_lo = 0;
uint32_t g_s3_smear_hi = 0;
uint32_t g_s3_smear_excl = 0;
int32_t g_s3_smear_valid = 0;
uint32_t g_s3_smear_pc = 0;
uint32_t g_s3_smear_insn = 0;
uint32_t g_s3_smear_old = 0;
uint32_t g_s3_smear_new = 0;
uint32_t g_s3_smear_tgt = 0;
uint32_t g_s3_smear_frame = 0;

DirtyFlowLogRecord g_dirty_ram_flow_log = {};
uint64_t g_dirty_ram_flow_log_seq = 0;
DirtyBlockLogRecord g_dirty_ram_block_log = {};
uint64_t g_dirty_ram_block_log_seq = 0;

// The program counter is masked to its physical address before the compare, so the armed address
// must be physical too: code run at 0x80012340 or 0xA0012340 matches 0x00012340. An address armed
// with its segment bits still on would match nothing.
void dirty_ram_insn_freeze_note(uint32_t pc)
{
    if (g_insn_freeze_addr == 0 || (pc & 0x1FFFFFFFu) != g_insn_freeze_addr) {
        return;
    }
    ++g_insn_freeze_count;
    // The test is for equality, so the freeze fires on one hit: with nth 3 the third hit sets the
    // flag. If the flag is then cleared while the count stays, hits 4, 5 and so on do not set it
    // again; zero the count to arm the watch anew.
    if (g_insn_freeze_count == g_insn_freeze_nth) {
        g_insn_log_frozen = 1;
    }
}

// g_insn_log_frozen is not among the values cleared here, so a test that let the freeze fire has
// to clear that flag itself.
void dirty_ram_watch_reset_for_test()
{
    g_insn_freeze_addr = g_insn_freeze_nth = g_insn_freeze_count = 0;
    g_insn_freeze_on_target = 0;
    g_freeze_snap_valid = 0;
    g_freeze_snap_pc = g_freeze_snap_insn = g_freeze_snap_tcb = 0;
    for (uint32_t& r : g_freeze_snap_gpr) {
        r = 0;
    }
    g_insn_gate_lo = g_insn_gate_hi = 0;
    g_ra_load_watch = 0;
    g_ra_load_snap_valid = 0;
    g_ra_load_snap_pc = g_ra_load_snap_insn = g_ra_load_snap_before_ra = g_ra_load_snap_srcaddr = 0;
    for (uint32_t& r : g_ra_load_snap_gpr) {
        r = 0;
    }
    g_s3_smear_lo = g_s3_smear_hi = g_s3_smear_excl = 0;
    g_s3_smear_valid = 0;
    g_s3_smear_pc = g_s3_smear_insn = g_s3_smear_old = g_s3_smear_new = g_s3_smear_tgt = g_s3_smear_frame = 0;
    g_dirty_ram_flow_log = {};
    g_dirty_ram_flow_log_seq = 0;
    g_dirty_ram_block_log = {};
    g_dirty_ram_block_log_seq = 0;
}
