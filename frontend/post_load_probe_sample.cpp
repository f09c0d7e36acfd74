// What the post-load probe reads of the running system. Sources that this build does not have (the
// overlay loader's call skips and unit depth, the OpenGL presenter's probe counters and dirty
// rectangle, the scheduler's cycle-advance counts) read as 0.
#include "frontend/post_load_probe.h"

#include "cdrom/cdrom.h"
#include "cdrom/load_accel.h"
#include "debug/debug_server.h"
#include "frontend/host_frame_pending.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "platform/host_time.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_cps.h"

// Collects the sample in a local and copies it to *out at the end. The reset argument is unused,
// as no presenter counters are read here.
void post_load_probe_sample(PostLoadProbeSample* out, int /*reset_presenter*/)
{
    // Fields not assigned below stay 0. Among them are swaps, skips and dirty_marks, so the
    // probe's DONE line also totals them as 0.
    PostLoadProbeSample s{};
    s.gp0_words = gpu_get_gp0_count();
    s.vb_raised = g_vblank_raise_count;
    s.vb_delivered = g_vblank_deliver_count;
    s.vb_acked = g_vblank_ack_count;
    s.dirty_blocks = g_dirty_ram_blocks_run;
    s.dirty_instructions = g_dirty_ram_insns_run;
    s.dirty_pumps = g_dirty_pump_count;
    s.stores = g_guest_store_count;
    s.idle_skips = g_idle_skip_count;
    s.idle_skip_cycles = g_idle_skip_cycles;
    psx_vsync_query_hle_horizon_totals(&s.horizon_hits, &s.horizon_cycles);
    // The order is that of the chk fields, which the probe prints as e, fsr, fn, mid, eval and
    // irq.
    psx_interrupt_check_path_diag(&s.chk[0], &s.chk[1], &s.chk[2], &s.chk[3], &s.chk[4], &s.chk[5]);
    s.cycles = psx_get_cycle_count();
    s.svc_calls = g_plp_svc_calls;
    const uint64_t freq = host_clock_frequency();
    // Converting to double before multiplying avoids integer overflow. A counter of 5,000,000 at
    // 10,000,000 Hz gives 500 ms; a frequency of 0 gives 0 instead of a division by zero.
    s.host_ms = freq != 0 ? double(host_clock_counter()) * 1000.0 / double(freq) : 0.0;

    // Without a CPU state these fields stay 0, and the probe's tables ignore address 0.
    if (CPUState* ctx = debug_cpu_ptr) {
        s.live = ctx->pc;
        s.ra = ctx->gpr[31];
        s.sr = ctx->cop0[PSX_COP0_SR];
        s.cause = ctx->cop0[PSX_COP0_CAUSE];
        s.tcb = psx_sched_current_tcb(ctx);
        // Only main RAM is read: a stray global pointer must not turn into device register reads.
        const auto ram_word = [ctx](uint32_t address) {
            // The mask drops the segment bits, so 0x80100000 becomes 0x00100000 and is read.
            // 0x1F801070 stays above the 2 MiB limit and gives 0.
            return (address & 0x1FFFFFFFu) < 0x200000u ? int32_t(ctx->read_word(address)) : 0;
        };
        // read_word is a pointer that may be unset; the lambda calls it unchecked, so it must be
        // tested first.
        if (ctx->read_word != nullptr) {
            s.gp9f8 = ram_word(ctx->gpr[28] + 0x9F8);
            s.gpA48 = ram_word(ctx->gpr[28] + 0xA48);
        }
    }
    // From here on the values come from globals and other modules, so they are filled even without
    // a CPU state.
    s.irq_pc = psx_last_irq_check_pc();
    s.resume_pc = psx_compiled_irq_resume_pc();
    s.func = g_debug_current_func_addr;
    s.store_pc = g_debug_last_store_pc;
    s.idle_pc = g_idle_skip_last_pc;
    s.dispatch_depth = int(g_psx_dispatch_depth);

    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    s.fb_w = uint32_t(info.width);
    s.fb_h = uint32_t(info.height);
    s.fb_x = uint32_t(info.display_x);
    s.fb_y = uint32_t(info.display_y);
    s.disabled = info.disabled;
    s.depth24 = info.depth24;

    CdromDebugSnapshot cd{};
    cdrom_debug_snapshot(&cd);
    s.cd_pending = cd.pending_active;
    s.cd_cmd = cd.pending_cmd;
    s.cd_delay = cd.pending_due_in;
    s.cd_reading = cd.reading;
    s.cd_read_delay = cd.read_delay;
    s.cd_xa = host_frame_pending::cdrom_xa_stream_active();
    s.cd_wait = host_frame_pending::cdrom_savestate_cd_wait_active();
    s.cd_boost = cdrom_savestate_boost_vblanks_remaining();

    uint64_t checks = 0, cooldown = 0, entries = 0, reentry = 0;
    uint32_t dispatches = 0, in_exception = 0;
    // The call fills six values, of which only in_exception and cooldown are kept.
    psx_get_freeze_diag(&checks, &dispatches, &in_exception, &cooldown, &entries, &reentry);
    s.in_exception = int(in_exception);
    s.cooldown = int(cooldown);
    s.istat = i_stat;
    s.imask = i_mask;
    *out = s;
}
