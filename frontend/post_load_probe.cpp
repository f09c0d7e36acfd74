/*
 * Follows the guest for a fixed number of vblanks after a load of state and reports on standard
 * error whether drawing resumed. The load hook arms it by taking a baseline sample; each vblank
 * then takes a new sample, compares it with the baseline and moves the baseline on. A vblank
 * without GP0 growth extends a stall and adds its addresses to two tables, which are printed when
 * drawing returns or the run ends. The state is file-wide and unlocked, so the calls must come
 * from one thread.
 */
#include "frontend/post_load_probe.h"

#include <cstdio>
#include <cstring>

#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"

namespace {

// -1 means the switch has not been read yet.
int s_post_load_probe_enabled = -1;
int s_post_load_probe_left = 0;
int s_post_load_probe_i = 0;
// The sample of the vblank before, or of the arming; growth is measured against it.
PostLoadProbeSample s_base{};
uint64_t s_tot_swaps = 0, s_tot_skips = 0, s_tot_dirty = 0, s_tot_gp0 = 0;

// Parallel arrays in order of first sighting; only the first `used` entries count, so a zeroed
// table is empty.
struct PcTable {
    uint32_t pc[POST_LOAD_PROBE_PCS];
    uint32_t n[POST_LOAD_PROBE_PCS];
    int used;
};
int s_in_stall = 0;
int s_stall_run = 0;
PcTable s_stall_pc{};
PcTable s_live_pc{};

// A ninth distinct address is not recorded; 0 never is.
void count(PcTable& t, uint32_t pc)
{
    if (pc == 0) {
        return;
    }
    for (int k = 0; k < t.used; ++k) {
        if (t.pc[k] == pc) {
            // The count stops at its maximum instead of wrapping to 0.
            if (t.n[k] != 0xFFFFFFFFu) {
                ++t.n[k];
            }
            return;
        }
    }
    if (t.used < POST_LOAD_PROBE_PCS) {
        t.pc[t.used] = pc;
        t.n[t.used] = 1;
        ++t.used;
    }
}

void print_table(const char* name, const PcTable& t, const char* when)
{
    std::fprintf(stderr, "post_load_probe %s (%s):", name, when);
    for (int k = 0; k < t.used; ++k) {
        std::fprintf(stderr, " 0x%08X\xC3\x97%u", t.pc[k], t.n[k]);  // U+00D7 multiplication sign
    }
    std::fputc('\n', stderr);
}

void clear_stall()
{
    s_in_stall = 0;
    s_stall_run = 0;
    s_stall_pc = PcTable{};
    s_live_pc = PcTable{};
}

using ull = unsigned long long;

// Growth of a running total since the last vblank; the baseline moves on.
ull delta(uint64_t now, uint64_t& base)
{
    const uint64_t d = now - base;
    base = now;
    return ull(d);
}

// Prints one sample and moves the baseline of each running total as it goes, so a second call with
// the same sample would show no growth. Since skipped vblanks move the baseline too, line #45
// covers vblank 45 alone, not everything since line #32.
void print_line(int i, const PostLoadProbeSample& s, int turbo, int reached)
{
    PostLoadProbeSample& b = s_base;
    const ull gp0 = ull(s.gp0_words - b.gp0_words);
    b.gp0_words = s.gp0_words;
    const ull vr = delta(s.vb_raised, b.vb_raised), vd = delta(s.vb_delivered, b.vb_delivered),
              va = delta(s.vb_acked, b.vb_acked);
    const ull blks = delta(s.dirty_blocks, b.dirty_blocks), dins = delta(s.dirty_instructions, b.dirty_instructions),
              dpump = delta(s.dirty_pumps, b.dirty_pumps), stores = delta(s.stores, b.stores);
    const ull cyc = delta(s.cycles, b.cycles);
    ull chk[6], ci[6];
    for (int k = 0; k < 6; ++k) {
        chk[k] = delta(s.chk[k], b.chk[k]);
        ci[k] = delta(s.ci[k], b.ci[k]);
    }
    const ull adv_n = delta(s.adv_calls, b.adv_calls), adv_sum = delta(s.adv_sum, b.adv_sum),
              svc = delta(s.svc_calls, b.svc_calls);
    const ull is_n = delta(s.idle_skips, b.idle_skips), is_c = delta(s.idle_skip_cycles, b.idle_skip_cycles);
    const ull hz_n = delta(s.horizon_hits, b.horizon_hits), hz_c = delta(s.horizon_cycles, b.horizon_cycles);
    // Host time is a double, so it cannot go through delta and its baseline is moved by hand.
    const double host_ms = s.host_ms - b.host_ms;
    b.host_ms = s.host_ms;
    // The arguments must stay in the order and types of the format. iec and im2 are bits 0 and 10
    // of SR: 0x401 prints both as 1. The mask on cd_cmd keeps a negative value to two digits, -1
    // printing as 0xFF.
    std::fprintf(
        stderr,
        "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
        "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
        "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
        "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
        "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
        "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
        "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u svc=%llu) "
        "idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
        i, s.live, s.ra, s.irq_pc, s.resume_pc, s.func, s.store_pc, s.idle_pc, s.unit_depth, s.dispatch_depth, turbo,
        reached, ull(s.swaps), ull(s.skips), ull(s.dirty_marks), s.force, s.rect_dirty, s.fb_w, s.fb_h, s.fb_x,
        s.fb_y, s.disabled, s.depth24, gp0, s.cd_pending, unsigned(s.cd_cmd) & 0xFFu, s.cd_delay, s.cd_reading,
        s.cd_read_delay, s.cd_xa, s.cd_wait, s.cd_boost, s.in_exception, s.cooldown, s.istat, s.imask, vr, vd, va,
        s.tcb, s.gp9f8, s.gpA48, blks, dins, dpump, stores, s.sr, int(s.sr & 1u), int(s.sr >> 10 & 1u), s.cause, cyc,
        host_ms, chk[0], chk[1], chk[2], chk[3], chk[4], chk[5], ci[0], ci[1], ci[2], ci[3], ci[4], ci[5], adv_n,
        adv_sum, s.adv_max_chunk, svc, is_n, is_c, hz_n, hz_c);
}

// Baselines of every counter move on even for vblanks that print no line.
void move_baselines(const PostLoadProbeSample& s) { s_base = s; }

}  // namespace

void post_load_probe_on_savestate_loaded()
{
    // With the switch off, a load also ends a run still in progress.
    if (!psx_env_switch(&s_post_load_probe_enabled, "PSX_POST_LOAD_PROBE", PsxSwitchRule::OnlyWhenOne)) {
        s_post_load_probe_left = 0;
        g_plp_cycle_diag = 0;
        return;
    }
    // Taken at the load, so the first vblank's GP0 growth does not include words sent before it.
    post_load_probe_sample(&s_base, 1);
    // A load during a run starts the count again from the full number.
    s_post_load_probe_left = POST_LOAD_PROBE_VBLANKS;
    s_post_load_probe_i = 0;
    g_plp_cycle_diag = 1;
    g_plp_svc_calls = 0;
    s_tot_swaps = s_tot_skips = s_tot_dirty = s_tot_gp0 = 0;
    clear_stall();
    std::fprintf(stderr,
                 "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

void post_load_probe_on_vblank(int turbo, int reached)
{
    if (s_post_load_probe_left < 1) {
        return;
    }
    const int i = ++s_post_load_probe_i;
    --s_post_load_probe_left;
    PostLoadProbeSample s{};
    post_load_probe_sample(&s, 0);
    // Must be computed before print_line or move_baselines runs, as both overwrite the baseline.
    const uint64_t gp0 = s.gp0_words - s_base.gp0_words;
    // These three are already per vblank, so they are added as they stand, without a baseline.
    s_tot_swaps += s.swaps;
    s_tot_skips += s.skips;
    s_tot_dirty += s.dirty_marks;
    s_tot_gp0 += gp0;
    const bool last = s_post_load_probe_left == 0;

    bool print = true;
    if (gp0 == 0) {
        ++s_stall_run;
        s_in_stall = 1;
        // The interrupt address, or the resume address when that is 0, shares a table with the
        // function address. One vblank can thus count twice: if both are the same address, a stall
        // of 10 vblanks shows it with a count of 20.
        count(s_stall_pc, s.irq_pc != 0 ? s.irq_pc : s.resume_pc);
        count(s_stall_pc, s.func);
        count(s_live_pc, s.live);
    } else {
        // The first vblank with GP0 words closes the stall. Its own registers go on the STALL_END
        // line, while the tables hold only what was seen during the stall, and they are cleared
        // for the next one.
        if (s_in_stall) {
            std::fprintf(stderr,
                         "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                         "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                         i, s_stall_run, s.irq_pc, s.resume_pc, s.func, s.live, s.ra, s.unit_depth, s.dispatch_depth);
            if (s_stall_pc.used > 0) {
                print_table("stall_pcs", s_stall_pc, "end");
            }
            if (s_live_pc.used > 0) {
                print_table("live_pcs", s_live_pc, "end");
            }
            clear_stall();
        }
        // Stalled vblanks always print. Others print up to #32, then at #45, #60 and so on, so a
        // run without a stall gives 50 lines instead of 300.
        print = i <= 32 || i % 15 == 0 || last;
    }
    if (print) {
        print_line(i, s, turbo, reached);
    } else {
        move_baselines(s);
    }
    if (last) {
        // A stall that reaches the last vblank never gets a STALL_END line, so its tables are
        // printed here.
        if (s_in_stall) {
            print_table("stall_pcs", s_stall_pc, "done-still-stalled");
            print_table("live_pcs", s_live_pc, "done-still-stalled");
        }
        g_plp_cycle_diag = 0;
        std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n", i,
                     ull(s_tot_swaps), ull(s_tot_skips), ull(s_tot_dirty), ull(s_tot_gp0));
    }
}

int post_load_probe_left() { return s_post_load_probe_left; }

// Returns the file's own state to its starting values, including the unread switch, so a test can
// change the environment and arm again. The g_plp_ globals are left alone.
void post_load_probe_reset_for_test()
{
    s_post_load_probe_enabled = -1;
    s_post_load_probe_left = 0;
    s_post_load_probe_i = 0;
    s_base = PostLoadProbeSample{};
    s_tot_swaps = s_tot_skips = s_tot_dirty = s_tot_gp0 = 0;
    clear_stall();
}
