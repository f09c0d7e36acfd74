// Determinism self-check. A load leaves through the scheduler's long jump, which skips every frame
// between the host frame (or the interrupt check) and the scheduler: nothing here owns a destructor.
#include "interp/psx_selfcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/savestate_menu_front.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/boot_state.h"
#include "runtime/recompiled/fntrace.h"
#include "debug/debug_server.h"
#include "savestate/psx_netplay.h"
#include "savestate/savestate.h"
#include "savestate/state_digest.h"
#include "sio/sio.h"
#include "spu/spu.h"

namespace {

// Records a digest of the guest's state for a span of frames, then reloads a snapshot from before
// the span and replays it with the same pads to see whether the digests repeat.
// psx_selfcheck_finish_frame counts boundaries and moves a window from phase to phase;
// psx_selfcheck_poll takes the snapshot inside a frame, and psx_selfcheck_flush_load puts it back.
// Warming replays are not compared. Of the three counted ones, the comparison of the third with
// the second decides the verdict. State lives in file-level variables, and range tests depend on
// the numeric order of these phases.
enum Phase : int32_t {
    kOff = 0,
    kIdle = 1,
    kArmedSave = 2,
    kRecording = 3,
    kArmedLoad = 4,
    kResim = 5,
};

// Size of the per-frame arrays. read_settings clamps the span to it, which keeps every frame index
// at 119 or below.
constexpr uint32_t kMaxSpan = 120;
constexpr uint32_t kPadSlots = 8;
constexpr uint32_t kFirstWindow = 900;
// Frames an armed save or load may wait. Armed at boundary 900, the deadline is 910 and the window
// is aborted at 911.
constexpr uint32_t kArmFrames = 10;
constexpr uint32_t kCountedPasses = 3;
constexpr uint32_t kGprListed = 12;
// Pad words are active low, so all bits set means that no button is down.
constexpr uint16_t kPadReleased = 0xFFFF;
constexpr uint16_t kStart = 0x0008;
constexpr uint32_t kMashStartPercent = 8;
constexpr uint32_t kNoBoundary = 0xFFFFFFFFu;
// Room for all fourteen part names: 47 letters, 13 commas and the terminator take 61 bytes.
constexpr size_t kPartsText = 128;

// The pad bits mash chooses from: the four directions, the four face buttons, L1, R1, L2, R2.
constexpr uint16_t kMashButtons[12] = {0x0010, 0x0040, 0x0080, 0x0020, 0x1000, 0x2000,
                                       0x4000, 0x8000, 0x0400, 0x0800, 0x0100, 0x0200};

struct PadSlot {
    uint16_t buttons;  // active low, as sent to the pad
    uint8_t axes[4];   // in the order the stick setter takes them
    uint8_t pad_type;  // analog
    uint8_t valid;
};
// Two bytes of buttons, four axes, the type and the flag leave no padding.
static_assert(sizeof(PadSlot) == 8);

// This order must match kPartNames and the array in FrameRecord::part; a part added in one place
// only would be reported under the wrong name.
enum Part : int {
    kCpu, kClk, kTim, kRam, kDirty, kAv, kAux, kCd, kSpad, kDma, kSioR, kSioP, kSioM, kSioT, kParts
};
const char* const kPartNames[kParts] = {"cpu", "clk", "tim", "ram",  "dirty", "av",   "aux",
                                        "cd",  "spad", "dma", "sioR", "sioP",  "sioM", "sioT"};

// Eight pad slots take 64 bytes and sixteen words the other 64. The combined digest in core is
// there for the log lines; part() leaves it out, so diff_parts names only the individual parts.
struct FrameRecord {
    PadSlot pads[kPadSlots];
    uint32_t cpu, clk, tim, ram, dirty, core;
    uint32_t av, aux, cd, spad, dma;
    uint32_t sio_r, sio_p, sio_m, sio_t;
    uint32_t pad_;  // to 128 bytes

    uint32_t part(int p) const
    {
        const uint32_t v[kParts] = {cpu, clk, tim, ram, dirty, av, aux, cd, spad, dma, sio_r, sio_p, sio_m, sio_t};
        return v[p];
    }
};
static_assert(sizeof(FrameRecord) == 128);

// The registers and clocks beside a record of the previous re-simulation.
struct FrameExtra {
    uint32_t gpr[32];
    uint64_t cyc;
    uint32_t csv;
    // The raw PC, kept here because digest_now zeroes it before hashing; the logs can then still
    // show where two passes differ.
    uint32_t pc;
};

// Settings.
uint32_t s_interval = 600;
uint32_t s_span = 32;
int s_fault = 0;
uint32_t s_prime = 1;
int s_mash = 0;
uint32_t s_mash_rate = 75;
uint32_t s_mash_seed = 0xC0FFEE;

int32_t s_phase = kOff;
uint32_t s_window_no = 0;
// Counts finished host frames while the check is on. It keeps rising through reloads, unlike
// s_frame_count, which each load sets back.
uint32_t s_boundary = 0;
uint32_t s_next_window = kFirstWindow;
uint32_t s_arm_deadline = 0;
uint32_t s_snap_boundary = 0;
// Kept beside the image and put back by hand in load_snapshot.
uint32_t s_snap_csv = 0;
uint64_t s_snap_host_frame = 0;
// Owned here and released with free. It must outlive every replay of the window, since each pass
// loads it again.
uint8_t* s_blob = nullptr;
uint64_t s_blob_len = 0;
CPUState* s_cpu = nullptr;
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;
int s_load_after_present = 0;
uint32_t s_replay_idx = 0;
// Number of the counted replay, 1 to 3; zero until the first counted load.
uint32_t s_pass = 0;
uint32_t s_prime_left = 0;
// Set while the uncounted priming replays run; they load and feed pads like the others but compare
// nothing.
int s_warming = 0;
uint32_t s_windows_pass = 0;
uint32_t s_windows_fail = 0;

FrameRecord s_rec[kMaxSpan];
// Records of the previous counted pass, not always of the first: pass 1 fills them, pass 2
// compares and then overwrites them, pass 3 only compares.
FrameRecord s_r1[kMaxSpan];
FrameExtra s_r1_extra[kMaxSpan];
PadSlot s_staged[kPadSlots];
// The pads last set, whatever the phase, and those in effect when the snapshot was taken: the
// serial port's image does not hold host input, so a reload puts these back itself.
PadSlot s_live[kPadSlots];
PadSlot s_snap_pads[kPadSlots];

FrameRecord s_post_load_r1;
FrameExtra s_post_load_r1_extra;
uint64_t s_post_load_r1_host_frame = 0;
int s_post_load_r1_valid = 0;

uint32_t s_drift = 0;
uint32_t s_drift_first_idx = 0;
char s_drift_parts[kPartsText];
uint32_t s_cold_mismatches = 0;
uint32_t s_cold_first_idx = 0;
uint32_t s_mismatches = 0;
uint32_t s_first_bad_idx = 0;

uint32_t s_mash_rng = 1;
uint16_t s_mash_word = kPadReleased;
uint32_t s_mash_hold_left = 0;
uint32_t s_mash_latched_boundary = kNoBoundary;
uint32_t s_mash_edges = 0;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// A decimal setting, unsigned; `fallback` when unset or empty.
uint32_t setting(const char* name, uint32_t fallback)
{
    const char* v = psx_env_get(name);
    if (v == nullptr || v[0] == '\0') {
        return fallback;
    }
    // Text without digits reads as 0 and a value too large for 32 bits saturates; the clamps in
    // read_settings then apply. An interval of "abc" thus becomes 120, and 5000000 becomes
    // 1000000.
    const unsigned long long n = std::strtoull(v, nullptr, 10);
    return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

uint32_t clamp(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// On when set to a non-zero number.
int number_switch(const char* name)
{
    int64_t n = 0;
    return psx_parse_atoi(psx_env_get(name), &n) && n != 0 ? 1 : 0;
}

void read_settings()
{
    s_interval = clamp(setting("PSX_RB_SELFCHECK_INTERVAL", 600), 120, 1000000);
    s_span = clamp(setting("PSX_RB_SELFCHECK_SPAN", 32), 4, kMaxSpan);
    s_fault = number_switch("PSX_RB_SELFCHECK_FAULT");
    s_prime = clamp(setting("PSX_RB_SELFCHECK_PRIME", 1), 0, 4);
    s_mash = number_switch("PSX_RB_SELFCHECK_MASH");
    s_mash_rate = clamp(setting("PSX_RB_SELFCHECK_MASH_RATE", 75), 1, 100);
    s_mash_seed = setting("PSX_RB_SELFCHECK_MASH_SEED", 0xC0FFEE);
    // The xorshift generator cannot leave zero, so a zero seed is replaced.
    if (s_mash_seed == 0) {
        s_mash_seed = 1;
    }
}

void set_phase(int32_t phase)
{
    s_phase = phase;
    // The core polls only while the check is on: one predictable branch otherwise.
    g_psx_selfcheck_poll_hook = phase != kOff ? psx_selfcheck_poll : nullptr;
}

void free_blob()
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

void clear_pads(PadSlot* slots) { std::memset(slots, 0, sizeof(PadSlot) * kPadSlots); }

// Common end of a window, whether reported or aborted. It frees the image, lifts the overlay load
// freeze set at the start and counts the interval from the current boundary: with an interval of
// 600, a window ending at boundary 1100 lets the next one start at 1700.
void finish_window()
{
    free_blob();
    overlay_loader_set_load_freeze(0);
    s_load_after_present = 0;
    set_phase(kIdle);
    s_next_window = s_boundary + s_interval;
}

// Drops the window without touching the pass or fail count; a caller that regards the cause as a
// failure counts it first, as load_snapshot does.
void abort_window(const char* why)
{
    std::fprintf(stderr, "kestravin: selfcheck win#%u aborted (%s)\n", s_window_no, why);
    std::fflush(stderr);
    s_warming = 0;
    finish_window();
}

// What the host frame does with a noted pad, so that a replay feeds the guest the same input.
void apply_pads(const PadSlot* slots, bool with_type)
{
    for (uint32_t port = 0; port < kPadSlots; ++port) {
        const PadSlot& s = slots[port];
        // No pad was noted for this port, so its present state is left alone rather than
        // overwritten with zeros, which in an active-low word would mean every button held.
        if (!s.valid) {
            continue;
        }
        const int p = static_cast<int>(port);
        if (port >= 2) {
            sio_set_pad_config_capable(p, 0);  // a multitap position
        }
        sio_set_pad_state_slot(p, s.buttons);
        sio_set_pad_sticks(p, s.axes[0], s.axes[1], s.axes[2], s.axes[3]);
        if (with_type) {
            sio_request_pad_type(p, s.pad_type != 0 ? 1 : 0);
        }
    }
}

// Works on a copy of the context, so clearing the PC for the hash does not disturb the running
// guest.
void digest_now(CPUState* ctx, FrameRecord* r)
{
    // The next-PC field is a hand-over value, not machine state.
    CPUState copy = *ctx;
    copy.pc = 0;
    StateDigestParts core{};
    netplay_core_digest_parts(&copy, &core);
    r->cpu = core.cpu;
    r->clk = core.clocks;
    r->tim = core.timers;
    r->ram = core.ram;
    r->dirty = core.dirty;
    r->core = core.combined;
    r->av = netplay_av_digest();
    r->aux = netplay_aux_digest();
    r->cd = netplay_cdrom_digest();
    r->spad = netplay_spad_digest();
    r->dma = netplay_dma_digest();
    SioDigestParts sio{};
    netplay_sio_digest_parts(&sio);
    r->sio_r = sio.header;
    r->sio_p = sio.pads;
    r->sio_m = sio.cards;
    r->sio_t = sio.pacing;
    r->pad_ = 0;
}

// Raw values for the logs. They explain a difference but do not count towards the verdict, which
// rests on the digests.
void extra_now(const CPUState* ctx, FrameExtra* e)
{
    std::memcpy(e->gpr, ctx->gpr, sizeof e->gpr);
    e->cyc = psx_get_cycle_count();
    e->csv = interrupts_get_cycles_since_vblank();
    e->pc = ctx->pc;
}

// The names of the differing parts, joined with ","; 0 when none differ.
int diff_parts(const FrameRecord& a, const FrameRecord& b, char* out, size_t size)
{
    int n = 0;
    size_t used = 0;
    out[0] = '\0';
    for (int p = 0; p < kParts; ++p) {
        if (a.part(p) == b.part(p)) {
            continue;
        }
        const int w = std::snprintf(out + used, size - used, "%s%s", n != 0 ? "," : "", kPartNames[p]);
        if (w > 0) {
            // snprintf returns the length it wanted, not what fitted. Capping at size - 1 keeps
            // size - used at 1 or more: with size 128, used 126 and a wanted length of 5, used
            // becomes 127 and later names are cut without writing past the end.
            used = used + size_t(w) < size ? used + size_t(w) : size - 1;
        }
        ++n;
    }
    return n;
}

// ---------------------------------------------------------------------------------------------
// Loading

void arm_load()
{
    // Only arms; the load itself waits for psx_selfcheck_flush_load. Phase and flag are set
    // together because that function needs both.
    set_phase(kArmedLoad);
    s_load_after_present = 1;
    s_arm_deadline = s_boundary + kArmFrames;
}

// Digests the machine right after a load, before the guest has run. Pass 1 is the reference for
// passes 2 and 3, so a MISMATCH here points at the restore itself, while a difference that first
// shows in compare_frame arose during the replay. The result is logged and leaves the window's
// counters alone.
void post_load_counted(CPUState* ctx)
{
    FrameRecord now{};
    digest_now(ctx, &now);
    FrameExtra extra{};
    extra_now(ctx, &extra);
    const uint64_t host_frame = s_frame_count;
    const int ovl = overlay_loader_registered_count();
    const int freeze = overlay_loader_load_frozen();
    if (s_pass == 1) {
        s_post_load_r1 = now;
        s_post_load_r1_extra = extra;
        s_post_load_r1_host_frame = host_frame;
        s_post_load_r1_valid = 1;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u replay#1 begin pc=0x%08x span=%u post_load core=%08x ram=%08x "
                     "cpu=%08x clk=%08x cyc=%llu host_f=%llu ovl=%d freeze=%d\n",
                     s_window_no, ctx->pc, s_span, now.core, now.ram, now.cpu, now.clk, ull(extra.cyc),
                     ull(host_frame), ovl, freeze);
        return;
    }
    if (!s_post_load_r1_valid) {
        return;
    }
    const FrameRecord& r1 = s_post_load_r1;
    const FrameExtra& x1 = s_post_load_r1_extra;
    char parts[kPartsText];
    const bool differ = diff_parts(r1, now, parts, sizeof parts) != 0;
    std::fprintf(stderr,
                 "kestravin: selfcheck win#%u replay#%d begin pc=0x%08x span=%u post_load %s parts=%s "
                 "core=%08x/%08x ram=%08x/%08x cpu=%08x/%08x clk=%08x/%08x cyc=%llu/%llu host_f=%llu/%llu "
                 "ovl=%d freeze=%d\n",
                 s_window_no, int(s_pass), ctx->pc, s_span, differ ? "MISMATCH" : "MATCH", differ ? parts : "-",
                 r1.core, now.core, r1.ram, now.ram, r1.cpu, now.cpu, r1.clk, now.clk, ull(x1.cyc), ull(extra.cyc),
                 ull(s_post_load_r1_host_frame), ull(host_frame), ovl, freeze);
    char label[48];
    if (differ) {
        std::snprintf(label, sizeof label, "win#%u post_load", s_window_no);
        psx_selfcheck_log_gpr_diff(label, x1.gpr, extra.gpr);
    } else if (std::memcmp(x1.gpr, extra.gpr, sizeof extra.gpr) != 0) {
        std::snprintf(label, sizeof label, "win#%u post_load_gpr", s_window_no);
        psx_selfcheck_log_gpr_diff(label, x1.gpr, extra.gpr);
    }
    if (x1.pc != extra.pc) {
        std::fprintf(stderr, "kestravin: selfcheck win#%u post_load PC 0x%08x vs 0x%08x\n", s_window_no, x1.pc,
                     extra.pc);
    }
}

// Puts the snapshot back and resumes the guest through the scheduler, so on success control does
// not come back to the caller. It returns only when the image is refused, with the window already
// aborted. All bookkeeping for the coming replay, phase included, must therefore be done before
// the last call.
void load_snapshot(CPUState* ctx, const char* via)
{
    s_load_after_present = 0;
    // Logged as the number of the pass about to begin; 0 stands for a priming replay.
    const int next_pass = s_warming ? 0 : int(s_pass + 1);
    PsxKernelBlessStats kb{};
    psx_kernel_bless_stats(&kb);
    std::fprintf(stderr,
                 "kestravin: selfcheck win#%u load ambient pre pass=%d via=%s dirty_resume=%08x irq_resume=%08x "
                 "irq_chk_pc=%08x irq_chk_cyc=%llu tot_chk=%llu fast_m=%u code_gen=%u stores=%llu irqctx=%llu "
                 "ls_sup=%d ls_mode=%d idle_skip=%d ovl=%d txt_div=%u kb_clean=%llu kb_mism=%llu\n",
                 s_window_no, next_pass, via, g_dirty_safe_resume_pc, psx_compiled_irq_resume_pc(),
                 psx_last_irq_check_pc(), ull(psx_last_irq_check_cycle()), ull(psx_interrupt_total_checks()),
                 psx_interrupt_fast_maintenance(), g_dirty_ram_code_gen, ull(g_guest_store_count), ull(g_irqctx_seq),
                 int(g_ls_suppress_record), int(g_ls_mode), g_idle_skip_enabled, overlay_loader_registered_count(),
                 dirty_ram_text_diverged_pages(), ull(kb.blessed), ull(kb.differing));
    if (!boot_state_load_buffer(s_blob, s_blob_len, s_bios_checksum, s_entry_pc, ctx)) {
        // The image was checked whole before any of it was applied and put back when a device
        // refused its block: the game goes on from where the load was tried. Our own snapshot not
        // loading back is a fault of the machine, so the window fails.
        ++s_windows_fail;
        std::fprintf(stderr, "kestravin: selfcheck win#%u FAIL snap load failed (pass=%u fail=%u)\n", s_window_no,
                     s_windows_pass, s_windows_fail);
        abort_window("snap load failed");
        return;
    }

    // The image is in place from here on. The steps below bring back or clear what is handled
    // beside it: clocks, interrupt timing, the host frame number, the overlay miss state, CD
    // audio, presentation and pads.
    psx_cycles_resync_after_restore(ctx);
    interrupts_resync_after_restore();
    // Comes after the resync so that the count noted with the snapshot is the one that stands.
    interrupts_set_cycles_since_vblank(s_snap_csv);
    s_frame_count = s_snap_host_frame;
    overlay_loader_clear_lazy_miss();
    spu_cd_audio_reset();
    psx_frontend_on_rb_snap_loaded();
    gpu_vblank_release_present_flush_guard();
    gpu_vblank_clear_deferred_present();
    apply_pads(s_snap_pads, false);
    s_replay_idx = 0;
    // Digests are taken from the context that was restored, which in general need not be the one
    // given at start-up.
    s_cpu = ctx;

    if (s_warming) {
        set_phase(kResim);
        std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime begin pc=0x%08x span=%u via=%s\n",
                     s_window_no, ctx->pc, s_span, via);
    } else {
        // First counted load of the window: the results of the window before are cleared here,
        // before s_pass becomes 1.
        if (s_pass == 0) {
            s_drift = s_drift_first_idx = 0;
            s_drift_parts[0] = '\0';
            s_cold_mismatches = s_cold_first_idx = 0;
            s_mismatches = s_first_bad_idx = 0;
            s_post_load_r1_valid = 0;
        }
        ++s_pass;
        set_phase(kResim);
        // Needs s_pass already raised, since pass 1 stores the reference and later passes compare
        // with it.
        post_load_counted(ctx);
    }
    // Flushed now because the next call jumps away.
    std::fflush(stderr);
    psx_scheduler_resume_at(ctx->pc);
}

// ---------------------------------------------------------------------------------------------
// Re-simulation

void compare_frame(uint32_t i, CPUState* ctx, const FrameRecord& now)
{
    FrameExtra extra{};
    extra_now(ctx, &extra);
    char parts[kPartsText];
    char label[48];
    // Each pass answers another question. Pass 1 against the recording shows drift caused by
    // restoring at all; pass 2 against pass 1 shows differences of a first, cold replay; pass 3
    // against pass 2 compares two replays that both followed a counted one, and only this raises
    // s_mismatches.
    switch (s_pass) {
    case 1:
        if (diff_parts(s_rec[i], now, parts, sizeof parts) != 0) {
            if (s_drift++ == 0) {
                s_drift_first_idx = i;
                std::memcpy(s_drift_parts, parts, sizeof s_drift_parts);
            }
        }
        s_r1[i] = now;
        s_r1_extra[i] = extra;
        break;
    case 2:
        // The count rises only for frames that differ, because the second operand is skipped
        // otherwise. Details are printed for the first such frame alone.
        if (diff_parts(s_r1[i], now, parts, sizeof parts) != 0 && s_cold_mismatches++ == 0) {
            s_cold_first_idx = i;
            std::fprintf(stderr, "kestravin: selfcheck win#%u COLD idx=%u parts=%s raw_pc=%08x/%08x\n", s_window_no, i,
                         parts, s_r1_extra[i].pc, extra.pc);
            std::snprintf(label, sizeof label, "win#%u cold idx=%u", s_window_no, i);
            psx_selfcheck_log_gpr_diff(label, s_r1_extra[i].gpr, extra.gpr);
            interrupts_log_last_vblank_irqctx(label);
        }
        // Pass 2 replaces pass 1 here, giving pass 3 its reference.
        s_r1[i] = now;
        s_r1_extra[i] = extra;
        break;
    case 3:
        // Every differing frame gets a DIVERGE line, but the register list and interrupt log come
        // only with the first, as later frames usually inherit its difference.
        if (diff_parts(s_r1[i], now, parts, sizeof parts) != 0) {
            const bool first = s_mismatches++ == 0;
            if (first) {
                s_first_bad_idx = i;
            }
            const FrameRecord& a = s_r1[i];
            // The cycle delta below is an unsigned subtraction read as signed: 1000 in the earlier
            // pass and 990 now gives -10.
            const FrameExtra& x = s_r1_extra[i];
            std::fprintf(stderr,
                         "kestravin: selfcheck win#%u DIVERGE idx=%u parts=%s core=%08x/%08x ram=%08x/%08x "
                         "cpu=%08x/%08x clk=%08x/%08x av=%08x/%08x cd=%08x/%08x sioT=%08x/%08x cyc=%llu/%llu "
                         "d_cyc=%lld csv=%u/%u host_f=%llu raw_pc=%08x/%08x\n",
                         s_window_no, i, parts, a.core, now.core, a.ram, now.ram, a.cpu, now.cpu, a.clk, now.clk,
                         a.av, now.av, a.cd, now.cd, a.sio_t, now.sio_t, ull(x.cyc), ull(extra.cyc),
                         static_cast<long long>(extra.cyc - x.cyc), x.csv, extra.csv, ull(s_frame_count), x.pc,
                         extra.pc);
            if (first) {
                std::snprintf(label, sizeof label, "win#%u idx=%u", s_window_no, i);
                psx_selfcheck_log_gpr_diff(label, x.gpr, extra.gpr);
                interrupts_log_last_vblank_irqctx(label);
            }
        }
        break;
    default:
        break;
    }
}

// The verdict depends on s_mismatches alone. Drift from the recording and cold mismatches are
// printed with it but do not fail a window; the pass or fail counter is raised before printing, so
// the totals include this window.
void report_window()
{
    char drift[kPartsText + 64];
    if (s_drift != 0) {
        std::snprintf(drift, sizeof drift, "restore-drift %u/%u (first idx=%u parts=%s)", s_drift, s_span,
                      s_drift_first_idx, s_drift_parts);
    } else {
        std::snprintf(drift, sizeof drift, "restore-drift 0/%u", s_span);
    }
    if (s_mismatches != 0) {
        ++s_windows_fail;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u FAIL warm-resim(#2vs#3) mismatched=%u/%u first_idx=%u; "
                     "cold(#1vs#2) mismatched=%u/%u first_idx=%u; %s (pass=%u fail=%u)",
                     s_window_no, s_mismatches, s_span, s_first_bad_idx, s_cold_mismatches, s_span, s_cold_first_idx,
                     drift, s_windows_pass, s_windows_fail);
    } else {
        ++s_windows_pass;
        std::fprintf(stderr,
                     "kestravin: selfcheck win#%u PASS warm-resim(#2vs#3) %u/%u; cold(#1vs#2) mismatched=%u/%u; %s "
                     "(pass=%u fail=%u)",
                     s_window_no, s_span, s_span, s_cold_mismatches, s_span, drift, s_windows_pass, s_windows_fail);
    }
    if (s_mash) {
        std::fprintf(stderr, " mash_edges=%u", s_mash_edges);
    }
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Chooses what follows a completed replay. With two priming replays, the first lowers s_prime_left
// to 1, the second ends warming, and three counted passes follow: five loads in all. With none,
// record_frame leaves warming off and counting starts at once.
void end_of_resim()
{
    if (s_warming) {
        if (s_prime_left > 1) {
            --s_prime_left;
            std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime pass done (%u left)\n", s_window_no,
                         s_prime_left);
        } else {
            std::fprintf(stderr, "kestravin: selfcheck win#%u ambient-prime done — starting counted resims\n",
                         s_window_no);
            s_warming = 0;
            s_pass = 0;
        }
        arm_load();
        return;
    }
    if (s_pass == 1) {
        if (s_fault) {
            const uint32_t idx = s_span / 2;
            s_r1[idx].ram ^= 1u;
            std::fprintf(stderr, "kestravin: selfcheck win#%u fault injected idx=%u\n", s_window_no, idx);
        }
        arm_load();
        return;
    }
    if (s_pass < kCountedPasses) {
        arm_load();
        return;
    }
    report_window();
    finish_window();
}

// Runs once per boundary of a replay. The pads of record i go in before the digest, in the same
// order on every pass, so the passes can be held against each other. With a span of 32, the call
// that handles index 31 also goes on to end_of_resim; s_replay_idx returns to 0 at the next load.
void resim_frame()
{
    if (s_replay_idx < s_span) {
        const uint32_t i = s_replay_idx;
        apply_pads(s_rec[i].pads, true);
        if (s_cpu != nullptr && !s_warming) {
            FrameRecord now{};
            // Copied so that a record kept in s_r1 carries the input that led to it; diff_parts
            // does not look at the pads.
            std::memcpy(now.pads, s_rec[i].pads, sizeof now.pads);
            digest_now(s_cpu, &now);
            compare_frame(i, s_cpu, now);
        }
        ++s_replay_idx;
        if (s_replay_idx < s_span) {
            return;
        }
    }
    end_of_resim();
}

// ---------------------------------------------------------------------------------------------
// Mash

uint32_t mash_draw()
{
    // Xorshift over 32 bits: the same seed gives the same sequence of presses from run to run. The
    // zero test keeps the state out of the one value that would repeat forever.
    uint32_t x = s_mash_rng;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (x == 0) {
        x = 0xA5A5A5A5u;
    }
    s_mash_rng = x;
    return x;
}

// Picks the pad word for one boundary. A word stays for its first boundary plus the hold count:
// released for 1 to 3 boundaries, pressed for 2 to 4. Changing the number or order of draws
// changes the whole later sequence for a given seed.
void mash_decide()
{
    const uint16_t before = s_mash_word;
    if (s_mash_hold_left > 0) {
        --s_mash_hold_left;
        return;
    }
    const uint32_t r1 = mash_draw();
    const uint32_t r2 = mash_draw();
    if (r1 % 100 >= s_mash_rate) {
        s_mash_word = kPadReleased;
        s_mash_hold_left = r2 % 3;
    } else {
        const uint32_t extra = r2 % 3;
        // One to three picks are combined; the same button may come up twice, and then fewer are
        // down.
        uint16_t b = kMashButtons[mash_draw() % 12];
        for (uint32_t k = 0; k < extra; ++k) {
            b |= kMashButtons[mash_draw() % 12];
        }
        if (mash_draw() % 100 < kMashStartPercent) {
            b |= kStart;
        }
        // Inverted to active low: buttons 0x4000 and 0x0010 give 0x4010, which is stored as
        // 0xBFEF.
        s_mash_word = static_cast<uint16_t>(~b);
        s_mash_hold_left = mash_draw() % 3 + 1;
    }
    // Counts changes of the word, not draws, so picking the same word again is no edge.
    if (s_mash_word != before) {
        ++s_mash_edges;
    }
}

// ---------------------------------------------------------------------------------------------
// Snapshot

constexpr uint32_t kPhysMask = 0x1FFFFFFFu;
constexpr uint32_t kRomPhys = 0x1FC00000u;
constexpr uint32_t kRomWindow = 1u << 20;
constexpr uint32_t kRamFrom = 0x1000u;
constexpr uint32_t kRamTo = 0x1FFFFFu;

// Accepts word-aligned, dispatchable addresses in the ROM window or in main RAM above the first 4
// KiB. The three literal addresses are MIPS exception vectors, where the guest is in the middle of
// an exception.
bool snapshot_pc_ok(uint32_t pc)
{
    if ((pc & 3) != 0 || pc == 0x80000000u || pc == 0x80000080u || pc == 0xBFC00180u) {
        return false;
    }
    const uint32_t phys = pc & kPhysMask;
    // Unsigned wrap makes one comparison serve both bounds. For 0x80010000 the physical address is
    // 0x00010000; subtracting the ROM base gives 0xE0410000, far beyond the window, so it is
    // judged as RAM.
    const bool rom = phys - kRomPhys < kRomWindow;
    const bool ram = phys >= kRamFrom && phys <= kRamTo;
    return (rom || ram) && psx_is_dispatchable(pc);
}

// The PC at which a reload resumes the guest. Only where the guest really goes on (the poll's own
// PC, or the one the context holds) and where the interrupt check says a resume is safe: a guess
// such as the return address would resume the replays, and after them the game, somewhere else.
bool pick_resume_pc(const CPUState* ctx, uint32_t pc, uint32_t* out)
{
    // In order of preference, the first that passes wins. The return address is listed too, but
    // the test below admits it only when the guest really continues there.
    const uint32_t candidates[5] = {pc, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc(), ctx->gpr[31], ctx->pc};
    for (uint32_t c : candidates) {
        if (!snapshot_pc_ok(c)) {
            continue;
        }
        // The context's PC is compared by physical address, so 0x80010000 and 0x00010000 count as
        // the same place.
        const bool continues_there = c == pc || ((c ^ ctx->pc) & kPhysMask) == 0;
        if (continues_there && psx_irq_resume_context_snapshot_safe_at(c)) {
            *out = c;
            return true;
        }
    }
    return false;
}

// Called at each poll while a save is armed, until one poll offers a PC that can be resumed.
// Success moves the window to recording; a failed save ends it.
void take_snapshot(CPUState* ctx, uint32_t pc)
{
    uint32_t pick = 0;
    if (!pick_resume_pc(ctx, pc, &pick)) {
        return;  // tried again at the next poll, until the deadline
    }
    // The chosen PC goes into a copy, so the saved image resumes there while the running guest
    // keeps its own context.
    CPUState copy = *ctx;
    copy.pc = pick;
    free_blob();
    void* blob = nullptr;
    uint64_t len = 0;
    if (!boot_state_save_buffer_raw(&copy, s_bios_checksum, s_entry_pc, &blob, &len)) {
        abort_window("snap save failed");
        return;
    }
    s_blob = static_cast<uint8_t*>(blob);
    s_blob_len = len;
    s_snap_boundary = s_boundary;
    s_snap_csv = interrupts_get_cycles_since_vblank();
    s_snap_host_frame = s_frame_count;
    // The pads in force now, not those staged for the frame: a port that was last set long ago
    // must be restored as well.
    std::memcpy(s_snap_pads, s_live, sizeof s_snap_pads);
    set_phase(kRecording);
    std::fprintf(stderr, "kestravin: selfcheck win#%u snap boundary=%u pc=0x%08x bytes=%zu span=%u csv=%u host_f=%llu%s\n",
                 s_window_no, s_snap_boundary, pick, static_cast<size_t>(len), s_span, s_snap_csv,
                 ull(s_snap_host_frame), pick != pc ? " (picked)" : "");
    std::fflush(stderr);
}

// Stores the frame just finished. With the snapshot at boundary 900 and a span of 32, boundary 901
// fills record 0 and boundary 932 fills record 31, then arms the first load.
void record_frame()
{
    const uint32_t n = s_boundary - s_snap_boundary;
    if (n >= 1 && n <= s_span && s_cpu != nullptr) {
        FrameRecord& r = s_rec[n - 1];
        std::memcpy(r.pads, s_staged, sizeof r.pads);
        digest_now(s_cpu, &r);
    }
    // Each record gets only the pads noted in its own frame; a port not set in a frame stays
    // invalid there and the replay leaves it alone.
    clear_pads(s_staged);
    if (n >= s_span) {
        s_pass = 0;
        s_prime_left = s_prime;
        s_warming = s_prime != 0 ? 1 : 0;
        arm_load();
    }
}

// A window opens only when it is due, the caller holds nothing back, the game has started, the
// display is not in 24-bit mode and no savestate is pending. When any of these fails, the test is
// repeated at the next boundary.
bool window_may_start(int hold)
{
    return s_boundary >= s_next_window && hold == 0 && fntrace_is_game_started() != 0 &&
           gpu_display_is_depth24() == 0 && savestate_pending() == 0;
}

}  // namespace

void psx_selfcheck_init(CPUState* cpu, uint32_t bios_checksum, uint32_t entry_pc)
{
    if (!psx_switch_decide(psx_env_get("PSX_RB_SELFCHECK"), PsxSwitchRule::OnWhenSet)) {
        return;
    }
    // A load resumes the guest through this scheduler, so without it the check stays off.
    if (!psx_hle_scheduler_enabled()) {
        std::fputs("kestravin: selfcheck disabled — requires the HLE scheduler (rewind longjmp)\n", stderr);
        std::fflush(stderr);
        return;
    }
    s_cpu = cpu;
    s_bios_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    read_settings();
    // Must follow read_settings, which supplies the seed.
    s_mash_rng = s_mash_seed;
    s_mash_word = kPadReleased;
    s_mash_hold_left = 0;
    s_mash_latched_boundary = kNoBoundary;
    s_mash_edges = 0;
    set_phase(kIdle);
    s_next_window = kFirstWindow;
    if (psx_idle_skip_is_enabled()) {
        // Skipped idle loops follow the host's pacing, not the guest's: a replay could not repeat them.
        g_idle_skip_enabled = 0;
        std::fputs("kestravin: selfcheck — idle_skip forced off\n", stderr);
    }
    std::fprintf(stderr, "kestravin: selfcheck enabled interval=%u span=%u fault=%d prime=%u mash=%d rate=%u seed=%u\n",
                 s_interval, s_span, s_fault, s_prime, s_mash, s_mash_rate, s_mash_seed);
    std::fflush(stderr);
}

// Host-frame step of the state machine. The boundary is counted before the phase is handled, so
// deadlines and frame numbers refer to the frame that has just ended.
void psx_selfcheck_finish_frame(int hold)
{
    if (s_phase == kOff) {
        return;
    }
    // Netplay ends the check altogether, including an open window: image and overlay freeze are
    // released, and only a new psx_selfcheck_init turns it on again.
    if (psx_netplay_active()) {
        std::fputs("kestravin: selfcheck off (netplay active)\n", stderr);
        std::fflush(stderr);
        free_blob();
        overlay_loader_set_load_freeze(0);
        set_phase(kOff);
        return;
    }
    if (s_phase == kResim) {
        psx_scheduler_top_level_resume_clear();
    }
    ++s_boundary;
    switch (s_phase) {
    case kIdle:
        if (window_may_start(hold)) {
            ++s_window_no;
            clear_pads(s_staged);
            // Holds for the whole window, recording and replays alike, and is lifted by
            // finish_window or when netplay switches the check off.
            overlay_loader_set_load_freeze(1);
            set_phase(kArmedSave);
            s_arm_deadline = s_boundary + kArmFrames;
        }
        break;
    case kArmedSave:
        // The snapshot has not been taken yet, so pads from this frame must not leak into record
        // 0.
        clear_pads(s_staged);
        if (s_boundary > s_arm_deadline) {
            abort_window("no BB-edge save opportunity");
        }
        break;
    case kRecording:
        // Checked before the frame is recorded, so that no record is made of a frame with a user
        // savestate waiting.
        if (savestate_pending()) {
            abort_window("user savestate during record");
        } else {
            record_frame();
        }
        break;
    case kArmedLoad:
        if (s_boundary > s_arm_deadline) {
            abort_window("no BB-edge load opportunity");
        }
        break;
    case kResim:
        if (savestate_pending()) {
            abort_window("user savestate during replay");
        } else {
            resim_frame();
        }
        break;
    default:
        break;
    }
}

// Meant to be called once the frame has been presented. It does nothing unless a load is armed;
// otherwise it either aborts the window or jumps into the replay and does not return.
void psx_selfcheck_flush_load()
{
    if (s_phase != kArmedLoad || !s_load_after_present || psx_netplay_active()) {
        return;
    }
    if (s_blob == nullptr) {
        abort_window("no snap blob");
    } else if (s_cpu == nullptr) {
        abort_window("load with null cpu");
    } else {
        load_snapshot(s_cpu, "present");
    }
}

// Reached from the core through the hook that set_phase installs, with the PC at which the core
// polled. It returns at once outside the two armed phases, so in the other phases a poll costs
// little.
void psx_selfcheck_poll(CPUState* ctx, uint32_t pc)
{
    if ((s_phase != kArmedSave && s_phase != kArmedLoad) || ctx == nullptr || psx_netplay_active()) {
        return;
    }
    if (s_phase == kArmedSave) {
        take_snapshot(ctx, pc);
        return;
    }
    if (s_load_after_present) {
        return;  // the load follows the present
    }
    if (s_blob != nullptr) {
        load_snapshot(ctx, "poll");
    } else {
        abort_window("no snap blob");
    }
}

void psx_selfcheck_note_pad(uint32_t port, uint16_t buttons, uint8_t a1, uint8_t a2, uint8_t a3, uint8_t a4,
                            uint8_t pad_type)
{
    if (s_phase == kOff || port >= kPadSlots) {
        return;
    }
    const PadSlot slot{buttons, {a1, a2, a3, a4}, pad_type, 1};
    // Kept up to date in every active phase, since the next snapshot needs the last known state of
    // each port. The snapshot has its own copy, so input noted during a replay cannot alter it.
    s_live[port] = slot;
    // Staging starts while the save is still armed, because the snapshot may fall in the middle of
    // a frame whose pads were already noted. A second note for a port replaces the first.
    if (s_phase == kArmedSave || s_phase == kRecording) {
        s_staged[port] = slot;
    }
}

// Supplies generated input from idle through recording. During loads and replays it returns 0 and
// makes no draw, so the generator waits and the replay uses the recorded pads.
int psx_selfcheck_mash_override(uint16_t* word)
{
    if (!s_mash || word == nullptr || s_phase < kIdle || s_phase > kRecording) {
        return 0;
    }
    // One decision per boundary: further calls in the same frame get the same word and do not
    // advance the generator.
    if (s_boundary != s_mash_latched_boundary) {
        s_mash_latched_boundary = s_boundary;
        mash_decide();
    }
    *word = s_mash_word;
    return 1;
}

bool psx_selfcheck_enabled() { return s_phase != kOff; }
bool psx_selfcheck_defer_present() { return s_phase >= kArmedSave && s_phase <= kResim; }
// Despite its name this also covers recording and the armed load, the same range as the input lock
// below; only replay_input is limited to the two phases after recording.
bool psx_selfcheck_resim_active() { return s_phase >= kRecording && s_phase <= kResim; }
bool psx_selfcheck_input_locked() { return s_phase >= kRecording && s_phase <= kResim; }
bool psx_selfcheck_replay_input() { return s_phase == kArmedLoad || s_phase == kResim; }

void psx_selfcheck_log_gpr_diff(const char* label, const uint32_t* a, const uint32_t* b)
{
    // An entry takes at most 22 characters, such as a space, r31= and two hex words with a slash.
    // Twelve entries come to 264 and fit in these 288 bytes.
    char list[kGprListed * 24] = "";
    size_t used = 0;
    int listed = 0;
    int differ = 0;
    for (int r = 0; r < 32; ++r) {
        if (a[r] == b[r]) {
            continue;
        }
        ++differ;
        // Registers past the twelfth are only counted, and the line then ends in dots.
        if (listed < int(kGprListed)) {
            const int w = std::snprintf(list + used, sizeof list - used, "%sr%d=%08x/%08x", listed != 0 ? " " : "", r,
                                        a[r], b[r]);
            used += w > 0 ? size_t(w) : 0;
            ++listed;
        }
    }
    std::fprintf(stderr, "kestravin: selfcheck %s gpr_diff n=%d %s%s\n", label, listed, listed != 0 ? list : "(none)",
                 differ > listed ? " ..." : "");
}

uint32_t psx_selfcheck_windows_passed() { return s_windows_pass; }
uint32_t psx_selfcheck_windows_failed() { return s_windows_fail; }

// Returns the state to its start-up defaults with the check off. The frame records need no
// clearing: recording refills s_rec, and pass 1 refills s_r1 before pass 2 reads it.
void psx_selfcheck_reset_for_test()
{
    free_blob();
    set_phase(kOff);
    s_interval = 600;
    s_span = 32;
    s_fault = 0;
    s_prime = 1;
    s_mash = 0;
    s_mash_rate = 75;
    s_mash_seed = 0xC0FFEE;
    s_window_no = s_boundary = 0;
    s_next_window = kFirstWindow;
    s_arm_deadline = s_snap_boundary = s_snap_csv = 0;
    s_snap_host_frame = 0;
    s_cpu = nullptr;
    s_bios_checksum = s_entry_pc = 0;
    s_load_after_present = 0;
    s_replay_idx = s_pass = s_prime_left = 0;
    s_warming = 0;
    s_windows_pass = s_windows_fail = 0;
    clear_pads(s_staged);
    clear_pads(s_live);
    clear_pads(s_snap_pads);
    s_post_load_r1_valid = 0;
    s_drift = s_drift_first_idx = s_cold_mismatches = s_cold_first_idx = s_mismatches = s_first_bad_idx = 0;
    s_drift_parts[0] = '\0';
    s_mash_rng = 1;
    s_mash_word = kPadReleased;
    s_mash_hold_left = 0;
    s_mash_latched_boundary = kNoBoundary;
    s_mash_edges = 0;
}
