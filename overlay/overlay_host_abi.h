/* The binary interface between the runtime and a compiled overlay library, in C that both sides
   read: the interface number, the names and forms of a library's exports and the host table, the
   only way a library's code reaches the runtime (it cannot link against the executable). The
   build copies this file and the CPU context record into one header for library builds; every
   slot's position is checked below, so a reordered or retyped slot fails to compile rather than
   calling the wrong service. */
#ifndef KESTRAVIN_OVERLAY_HOST_ABI_H
#define KESTRAVIN_OVERLAY_HOST_ABI_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifndef KESTRAVIN_CPU_STATE_ABI_H
#include "runtime/core/cpu_state_abi.h"
#endif

#define OVERLAY_ABI_VERSION 21u
#define OVERLAY_HOST_SLOT_COUNT 44

/* Export names. A native function is "func_" and its guest entry in KSEG0 form as eight
   upper-case hexadecimal digits. */
#define OVERLAY_EXPORT_ABI "overlay_abi"
#define OVERLAY_EXPORT_PAIR_ID "overlay_pair_id"
#define OVERLAY_EXPORT_INIT "overlay_init"
#define OVERLAY_EXPORT_FLUSH_CYCLES "overlay_flush_cycles"
#define OVERLAY_EXPORT_FUNC_FORMAT "func_%08X"

/* The precise-vertex hooks, one constant table shared by every library. */
typedef struct PgxpHooks {
    void (*psx_pgxp_load)(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
    void (*psx_pgxp_store)(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
    void (*psx_pgxp_alu)(CPUState* ctx, uint32_t word, uint32_t result, uint32_t op1, uint32_t op2);
    void (*psx_pgxp_muldiv)(CPUState* ctx, uint32_t word, uint32_t hi, uint32_t lo);
    void (*psx_pgxp_cop2)(CPUState* ctx, uint32_t word, uint32_t value, uint32_t addr);
} PgxpHooks;

/* Filled once before the first library loads and never changed; every library gets the same
   pointer. Each function slot is the service that compiled game code calls under that name. */
typedef struct OverlayHostCallbacks {
    void (*overlay_dispatch_call_probed)(CPUState* ctx, uint32_t target_pc, uint32_t return_pc);
    void (*overlay_ci_wrapper)(CPUState* ctx);
    void (*overlay_ci_at_wrapper)(CPUState* ctx, uint32_t resume_pc);
    uint64_t (*psx_advance_cycles)(uint32_t cycles);
    uint64_t (*gte_execute)(CPUState* ctx, uint32_t command);
    int (*psx_syscall)(CPUState* ctx, uint32_t ignored);
    void (*psx_unknown_dispatch)(CPUState* ctx, uint32_t addr, uint32_t phys);
    void* reserved_7;
    bool (*psx_restore_state_escape)(void);
    uint32_t* g_psx_call_bail;       /* nonzero: return at once, leaving the context as it is */
    uint64_t* g_psx_bail_first;
    uint64_t* g_psx_bail_resolved;
    int (*psx_ws_backdrop_x)(int x);
    int (*psx_ws_x_margin)(void);
    int (*psx_ws_sprite_tag)(CPUState* ctx);
    int (*psx_ws_backdrop_value)(int value, int upper, int z);
    void (*psx_native_bad_entry)(CPUState* ctx, uint32_t entry, uint32_t requested_pc);
    uint32_t (*psx_cyc_load_word_slow)(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    uint32_t (*psx_cyc_load_half_slow)(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    uint32_t (*psx_cyc_load_byte)(CPUState* ctx, uint32_t addr, uint32_t rt, uint32_t mask);
    uint32_t (*psx_cyc_lwc2_read)(CPUState* ctx, uint32_t addr);
    void (*psx_icache_fetch_fn)(CPUState* ctx, uint32_t pc);
    void (*psx_muldiv_set)(CPUState* ctx, uint32_t latency);
    void (*psx_muldiv_stall)(CPUState* ctx);
    uint32_t (*psx_mult_latency_s)(uint32_t value);
    uint32_t (*psx_mult_latency_u)(uint32_t value);
    void (*psx_gte_stall)(CPUState* ctx);
    void (*psx_gte_read)(CPUState* ctx, uint32_t reg);
    int (*psx_slice_block_impl)(CPUState* ctx, uint32_t block_pc, uint32_t block_cycles, int force);
    uint32_t (*gte_read_data)(const CPUState* ctx, uint32_t reg);
    uint32_t (*gte_read_ctrl)(const CPUState* ctx, uint32_t reg);
    void (*gte_write_data)(CPUState* ctx, uint32_t reg, uint32_t value);
    void (*gte_write_ctrl)(CPUState* ctx, uint32_t reg, uint32_t value);
    int (*psx_rfe_mark_escape)(void);
    int32_t (*psx_ws_player_x_bound)(int32_t value);
    void (*gte_precision_store_word)(uint32_t addr, uint32_t reg);
    int (*psx_ws_depth_bound)(int immediate);
    int (*psx_ws_plane_nx)(int value);
    int (*psx_ws_xclip_bound)(int value);
    int (*psx_ws_cull_keep_result)(int vanilla, int keep);
    int (*psx_ws_aspect_cone_result)(uint32_t pc, int vanilla, uint32_t object, int x, int z, int y);
    int (*psx_ws_angle_widen)(int immediate);
    const PgxpHooks* pgxp_hooks_table;
    void* reserved_43;
} OverlayHostCallbacks;

#define KESTRAVIN_OVERLAY_SLOT(member, index) \
    KESTRAVIN_ABI_ASSERT(offsetof(OverlayHostCallbacks, member) == (index) * sizeof(void*))
KESTRAVIN_OVERLAY_SLOT(overlay_dispatch_call_probed, 0);
KESTRAVIN_OVERLAY_SLOT(overlay_ci_wrapper, 1);
KESTRAVIN_OVERLAY_SLOT(overlay_ci_at_wrapper, 2);
KESTRAVIN_OVERLAY_SLOT(psx_advance_cycles, 3);
KESTRAVIN_OVERLAY_SLOT(gte_execute, 4);
KESTRAVIN_OVERLAY_SLOT(psx_syscall, 5);
KESTRAVIN_OVERLAY_SLOT(psx_unknown_dispatch, 6);
KESTRAVIN_OVERLAY_SLOT(reserved_7, 7);
KESTRAVIN_OVERLAY_SLOT(psx_restore_state_escape, 8);
KESTRAVIN_OVERLAY_SLOT(g_psx_call_bail, 9);
KESTRAVIN_OVERLAY_SLOT(g_psx_bail_first, 10);
KESTRAVIN_OVERLAY_SLOT(g_psx_bail_resolved, 11);
KESTRAVIN_OVERLAY_SLOT(psx_ws_backdrop_x, 12);
KESTRAVIN_OVERLAY_SLOT(psx_ws_x_margin, 13);
KESTRAVIN_OVERLAY_SLOT(psx_ws_sprite_tag, 14);
KESTRAVIN_OVERLAY_SLOT(psx_ws_backdrop_value, 15);
KESTRAVIN_OVERLAY_SLOT(psx_native_bad_entry, 16);
KESTRAVIN_OVERLAY_SLOT(psx_cyc_load_word_slow, 17);
KESTRAVIN_OVERLAY_SLOT(psx_cyc_load_half_slow, 18);
KESTRAVIN_OVERLAY_SLOT(psx_cyc_load_byte, 19);
KESTRAVIN_OVERLAY_SLOT(psx_cyc_lwc2_read, 20);
KESTRAVIN_OVERLAY_SLOT(psx_icache_fetch_fn, 21);
KESTRAVIN_OVERLAY_SLOT(psx_muldiv_set, 22);
KESTRAVIN_OVERLAY_SLOT(psx_muldiv_stall, 23);
KESTRAVIN_OVERLAY_SLOT(psx_mult_latency_s, 24);
KESTRAVIN_OVERLAY_SLOT(psx_mult_latency_u, 25);
KESTRAVIN_OVERLAY_SLOT(psx_gte_stall, 26);
KESTRAVIN_OVERLAY_SLOT(psx_gte_read, 27);
KESTRAVIN_OVERLAY_SLOT(psx_slice_block_impl, 28);
KESTRAVIN_OVERLAY_SLOT(gte_read_data, 29);
KESTRAVIN_OVERLAY_SLOT(gte_read_ctrl, 30);
KESTRAVIN_OVERLAY_SLOT(gte_write_data, 31);
KESTRAVIN_OVERLAY_SLOT(gte_write_ctrl, 32);
KESTRAVIN_OVERLAY_SLOT(psx_rfe_mark_escape, 33);
KESTRAVIN_OVERLAY_SLOT(psx_ws_player_x_bound, 34);
KESTRAVIN_OVERLAY_SLOT(gte_precision_store_word, 35);
KESTRAVIN_OVERLAY_SLOT(psx_ws_depth_bound, 36);
KESTRAVIN_OVERLAY_SLOT(psx_ws_plane_nx, 37);
KESTRAVIN_OVERLAY_SLOT(psx_ws_xclip_bound, 38);
KESTRAVIN_OVERLAY_SLOT(psx_ws_cull_keep_result, 39);
KESTRAVIN_OVERLAY_SLOT(psx_ws_aspect_cone_result, 40);
KESTRAVIN_OVERLAY_SLOT(psx_ws_angle_widen, 41);
KESTRAVIN_OVERLAY_SLOT(pgxp_hooks_table, 42);
KESTRAVIN_OVERLAY_SLOT(reserved_43, 43);
KESTRAVIN_ABI_ASSERT(sizeof(OverlayHostCallbacks) == OVERLAY_HOST_SLOT_COUNT * sizeof(void*));
#undef KESTRAVIN_OVERLAY_SLOT

/* The forms of a library's exports. */
typedef uint32_t (*OverlayAbiFn)(void);
typedef uint64_t (*OverlayPairIdFn)(void);
typedef void (*OverlayInitFn)(const OverlayHostCallbacks* host);
typedef void (*OverlayFlushCyclesFn)(void);
typedef void (*OverlayNativeFn)(CPUState* ctx);

#endif
