// Interpreter state that the core reads, at its initial values; the interpreter module grows here.
#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

int32_t g_ls_replay_active = 0;
int32_t g_ls_mode = 0;
int32_t g_ls_suppress_record = 0;
int32_t g_precise_mode = 0;
uint32_t g_dirty_safe_resume_pc = 0;
int32_t g_dirty_interp_active = 0;
int32_t g_exec_phase = 0;
int32_t g_cosim_dirty_pump_site = 0;

bool dirty_ram_interp_is_active() { return false; }
void dirty_ram_ld_delay_discard() {}
void dirty_ram_irq_ambient_resync_after_restore() {}
void ls_note_exception_entry() {}
