// The post-load probe (PSX_POST_LOAD_PROBE=1): after each load of state, one line per vblank on
// standard error for 300 vblanks that tells a healthy resume from a stalled one: where the guest
// runs, what the interrupt path, the overlay loader, the CD-ROM and the presenter did, and the
// counters since the vblank before. A run of vblanks in which the GPU received nothing is a stall;
// its end prints the addresses the guest was seen at. Main thread only.
#pragma once

#include <cstdint>

inline constexpr int POST_LOAD_PROBE_VBLANKS = 300;
inline constexpr int POST_LOAD_PROBE_PCS = 8;  // distinct addresses per table

// What the probe reads at arming and once per vblank. Counters are running totals (the probe
// reports their growth); the rest is the value now.
struct PostLoadProbeSample {
    // Running totals.
    uint64_t gp0_words;
    uint64_t vb_raised, vb_delivered, vb_acked;
    uint64_t chk[6];  // interrupt check: entry, fast SR, fast none, middle, evaluated, delivered
    uint64_t ci[6];   // overlay call skips: unit, suppressed, none, SR, delivered, entered
    uint64_t cycles;
    uint64_t adv_calls, adv_sum, svc_calls;
    uint64_t dirty_blocks, dirty_instructions, dirty_pumps, stores;
    uint64_t idle_skips, idle_skip_cycles, horizon_hits, horizon_cycles;
    double host_ms;
    // This vblank's presenter activity (already per vblank).
    uint64_t swaps, skips, dirty_marks;
    int force;
    // Values now.
    uint32_t adv_max_chunk;
    uint32_t live, ra, sr, cause, tcb;
    int32_t gp9f8, gpA48;
    uint32_t irq_pc, resume_pc, func, store_pc, idle_pc;
    int unit_depth, dispatch_depth;
    int rect_dirty;
    uint32_t fb_w, fb_h, fb_x, fb_y;
    int disabled, depth24;
    int cd_pending, cd_cmd, cd_delay, cd_reading, cd_read_delay, cd_xa, cd_wait, cd_boost;
    int in_exception, cooldown;
    uint32_t istat, imask;
};

// Fills a sample from the running system (at arming, with reset_presenter, the presenter's own
// probe counters start over). A separate file, so tests can script the samples.
void post_load_probe_sample(PostLoadProbeSample* out, int reset_presenter);

// From the post-load hook: reads the switch once; arms the probe (and the scheduler's cycle
// counting) when it is on, else disarms both.
void post_load_probe_on_savestate_loaded();
// At the end of every host frame: turbo is the frame's load acceleration, reached whether the
// present step was reached.
void post_load_probe_on_vblank(int turbo, int reached);
int post_load_probe_left();
void post_load_probe_reset_for_test();
