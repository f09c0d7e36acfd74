// VSync-query load acceleration: a native stand-in for the query path of the game's VSync routine
// (called with -1, it only returns the vblank count). While a CD-ROM load is in progress and the
// call comes from a listed call site, guest time first moves on to the next device event, so that
// a polling loop sees the load progress in far fewer passes. Every other effect of the routine,
// its cycle charges included, is reproduced instruction by instruction.
//
// Unarmed until configured with the routine's address; the game's configuration names it in
// [load_accel.vsync_query]. Main thread only.
#pragma once

#include <cstdint>

struct CPUState;

inline constexpr uint32_t VSYNC_QUERY_HLE_SITES_MAX = 48;
// The addresses the routine's two pointer variables must hold: GPU status, root counter 1 value.
inline constexpr uint32_t VSYNC_QUERY_GPUSTAT_REG = 0x1F801814u;
inline constexpr uint32_t VSYNC_QUERY_TIMER1_REG = 0x1F801110u;
// A time skip is taken only within this range of cycles.
inline constexpr uint32_t VSYNC_QUERY_SKIP_MIN = 65;
inline constexpr uint32_t VSYNC_QUERY_SKIP_MAX = 1200000;

// func 0 disarms.
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
// 1 when the call at pc was performed natively (ctx->pc then holds the return address), else 0
// and the compiled routine runs.
int psx_vsync_query_hle_try(CPUState* ctx, uint32_t pc);
// The same without the address match, with the addresses given.
int psx_vsync_query_hle_enter(CPUState* ctx, uint32_t func, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                              uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);

void psx_vsync_query_hle_set_enabled(int on);
void psx_vsync_query_hle_set_horizon_enabled(int on);
void psx_vsync_query_hle_set_extra_horizon_enabled(int on);
void psx_vsync_query_hle_set_horizon_any(int on);
// A call site is the guest return address of the call. 0, a duplicate or a 49th site is ignored.
void psx_vsync_query_hle_add_event_horizon_site(uint32_t site);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t site);

// Fifteen JSON members without braces; the formatter's result.
int psx_vsync_query_hle_stats_json(char* buf, int size);
// Both lists together; null pointers are skipped.
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);

// Tests: the handler reports each instruction step (mask) and each word load (address, target
// register, mask) it charges, in order, before charging it. Null: nothing is reported.
struct VsyncQueryHleCharge {
    uint8_t is_load;
    uint32_t pc;
    uint32_t mask;
    uint32_t reg;   // load target
    uint32_t addr;  // load address
};
void psx_vsync_query_hle_observe(void (*fn)(const VsyncQueryHleCharge& charge));
// Tests: the state of a fresh process.
void psx_vsync_query_hle_reset_for_test();
