// The dirty-RAM interpreter and its load/store shadow grow here; until they do, nothing records,
// replays or executes.
#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"
#include "runtime/recompiled/recompiled_neighbours.h"

int32_t g_ls_mode = 0;
int32_t g_ls_suppress_record = 0;

uint32_t ls_read_hook(uint32_t, uint8_t, uint32_t value) { return value; }
void ls_write_hook(uint32_t, uint8_t, uint32_t) {}

uint32_t g_dirty_ram_exec_page_bitmap[16] = {};
uint8_t g_dirty_ram_dispatch_pc_bitmap[65536] = {};
uint8_t g_dirty_ram_exec_pc_bitmap[65536] = {};

int32_t g_ls_replay_active = 0;
int32_t g_precise_mode = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_dirty_interp_active = 0;
int32_t g_exec_phase = 0;
int32_t g_cosim_dirty_pump_site = 0;

bool dirty_ram_interp_is_active() { return false; }
void dirty_ram_ld_delay_discard() {}
void dirty_ram_irq_ambient_resync_after_restore() {}

int dirty_ram_dispatch(CPUState*, uint32_t, uint32_t) { return 0; }
int32_t g_psx_precise_slice = 0;
int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int) { return 0; }
int32_t g_insn_log_frozen = 0;
void ls_note_exception_entry() {}
