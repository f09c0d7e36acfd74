// Running native overlay functions: the host services a library calls back (guest calls and
// interrupt checks), the switches that keep code in the interpreter (native switch, blocklist,
// interrupt-check suppression, the shadow diff against the interpreter), the fingerprint log and
// the loader's read-only diagnostics. Dispatch itself is overlay_loader_dispatch
// (overlay_loader.h). Main thread only; other threads read the counters with plain loads.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

// ---- host services of the library table (slots 0 to 2) ----
// A guest call from native code: runs the callee until it returns to return_pc.
void overlay_dispatch_call_probed(CPUState* ctx, uint32_t target_pc, uint32_t return_pc);
// Interrupt checks at a native block exit, under the suppression rules.
void overlay_ci_wrapper(CPUState* ctx);
void overlay_ci_at_wrapper(CPUState* ctx, uint32_t resume_pc);
// The optional check after each native call (PSX_OVERLAY_IRQ_POST_PUMP).
void overlay_post_dispatch_irq_pump(CPUState* ctx);

// ---- switches ----
// The new count; the old count when present (29 bits); 0xFFFFFFFF when 64 entries exist.
uint32_t overlay_loader_native_block_add(uint32_t address);
void overlay_loader_native_block_clear();
int overlay_loader_native_block_list(uint32_t* out, int max);
uint64_t overlay_loader_native_block_hits();
int overlay_loader_set_native_exec(int flag);
int overlay_loader_get_native_exec();
void overlay_loader_set_irq_suppress(int flag, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int* flag, uint32_t* rate_limit, uint64_t* suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* status_register,
                                     uint64_t* not_needed, uint64_t* entered);
// Entry of the innermost native function in progress, 0 outside.
uint32_t overlay_loader_native_inprogress();
uint32_t overlay_loader_get_inprogress();
int32_t overlay_loader_call_unit_depth();
int overlay_unit_defer_enabled();

// ---- range-entry probe (diagnostic) ----
struct OverlayCpsProbe {
    uint32_t pc;
    uint64_t count;
    uint32_t found;
    int32_t ci;
    int32_t nrange;
    int32_t matched;
    int32_t outcome;  // 0 none, 1 stale, 2 called, 3 device, 4 native off or blocked, 5 diff gate
    int32_t ncand_inrange;
};
void overlay_loader_cps_probe_set(uint32_t pc);
OverlayCpsProbe overlay_loader_cps_probe_get();

// ---- fingerprint log (PSX_OVERLAY_FP_LOG) ----
struct OverlayRegsSnap {
    uint32_t r[34];  // r0..r31, HI, LO
};
extern int g_overlay_fp_switch;  // -1 unread, then 0 or 1
int overlay_fp_read_switch();
inline int overlay_fp_enabled()
{
    return g_overlay_fp_switch >= 0 ? g_overlay_fp_switch : overlay_fp_read_switch();
}
void overlay_regs_snap(OverlayRegsSnap* out, const CPUState* ctx);
void overlay_fp_log(uint32_t entry, const OverlayRegsSnap* before, const CPUState* ctx, int native);
// The records as a JSON array, oldest first; their number, or 0xFFFFFFFF when the file cannot be
// written.
uint32_t overlay_loader_write_fp_file(const char* path);

// ---- shadow diff ----
int overlay_loader_set_diff_mode(int flag);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* first_entry);
int overlay_loader_dump_shadow(char* buf, int size);
int overlay_loader_dump_shadow_detail(char* buf, int size);
uint32_t overlay_regs_crc(const CPUState* ctx);
// Long jumps out of guest code: an exception escape with its set-jump epoch, a jump into the
// scheduler. Both run the pending cycle flush, forget the native calls they skip and end a diff
// they interrupt.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup();
// True while a diff's native replay runs: the caller must not switch guest threads (the replay
// is failed instead).
bool overlay_loader_shadow_native_thread_switch_bail();

// ---- diagnostics ----
struct OverlayLoaderStatus {
    int active;
    int valid;
    int checked_regions;
    int checked_copied;  // bases copied into the caller's array
    uint32_t last_crc;
    int last_file_found;
};
// Cache folder and game id are copied (cut to fit) when buffers are given; up to max_checked
// checked region bases into `checked`.
OverlayLoaderStatus overlay_loader_get_status(char* cache_dir, size_t cache_dir_size, char* game_id,
                                              size_t game_id_size, uint32_t* checked, int max_checked);
struct OverlayLoaderCounters {
    int owners;
    int invalidations;
    int no_manifest;
    uint64_t native_dispatches;
    uint64_t interp_dispatches;
    uint64_t stale_blocked;
    uint32_t selfmod_pc;
    uint32_t selfmod_addr;
    uint32_t selfmod_size;
    int owners_again;
    int revalidations;
};
OverlayLoaderCounters overlay_loader_get_counters();
void overlay_loader_get_load_timing(uint64_t* total_us, uint64_t* max_us, uint64_t* last_us);
// The hottest entry and its count, then every count starts again; 0 and 0 while the table is off.
void overlay_loader_take_hot_native(uint32_t* entry, uint64_t* count);
struct OverlayReloadDebug {
    int valid;
    int selfmod_blacklisted;
    int candidates;
    int owners;
    uint32_t last_crc;
    int rehashes;
    int rehash_misses;
    uint32_t last_crc_again;
};
OverlayReloadDebug overlay_loader_get_reload_debug();
// The architecture tag is overlay_loader_arch_abi (overlay_cache_format.h).
// JSON dumps; each returns the number of characters written.
int overlay_loader_dump_native_ring(char* buf, int size);
int overlay_loader_dump_candidates(char* buf, int size);
int overlay_loader_dump_candidates_at(uint32_t address, char* buf, int size);
int overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int size);

// Counters of dispatch (read by diagnostics and tests).
struct OverlayDispatchCounters {
    uint64_t native;
    uint64_t interp;
    uint64_t would_run_native;
    uint64_t native_calls_total;
    uint64_t diffgate_interp;
};
OverlayDispatchCounters overlay_dispatch_counters();
