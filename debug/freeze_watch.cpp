// The freeze heartbeat thread, its classification and dump policy, and the freeze dumps.
//
// The heartbeat reads the emulator's counters with plain loads from its own thread: values may be
// a moment apart from each other, which a diagnostic can live with. Dumps are written through a
// static buffer with write(2) and the signal-safe formatter, because the fatal dump may run inside
// a crash handler; one atomic owner keeps two dumps from sharing that buffer.
#include "debug/freeze_watch.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "debug/crash_report.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/dump_sink.h"
#include "debug/freeze_sections.h"
#include "frontend/frame_pacing.h"
#include "frontend/present.h"
#include "interp/dirty_ram_interp.h"
#include "platform/crash_signals.h"
#include "platform/signal_safe.h"
#include "platform/thread_sampler.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/timers.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "sio/sio.h"

namespace {

constexpr size_t kTextBytes = 64 * 1024;
constexpr int kBeatMs = 100;
constexpr long kFatalWaitMs = 2000;
constexpr int kSampleTimeoutMs = 500;
constexpr int kSpinSamples = 8;
// Failed writes after which a class of dumps counts as done, so a folder that cannot be written
// does not cause a new attempt on every beat of a freeze.
constexpr uint32_t kDumpClassMaxFailures = 3;
// Shown in the heartbeat file only. The limit itself comes from the hard_done and other_done flags
// of the policy, one dump each, so the two have to change together.
constexpr uint32_t kAutomaticDumpLimit = 2;

char s_backend[32] = "psx-runtime";
std::atomic<int> s_started{0};

// The head is the slot the next beat overwrites; the count grows to FREEZE_RING_SIZE and stays
// there. Together they tell for_each_sample where the oldest sample lies.
HeartbeatSample s_ring[FREEZE_RING_SIZE];
int s_ring_head = 0;
int s_ring_count = 0;
FreezeDumpPolicy s_dump_policy{};
uint32_t s_last_wedge_kind = WEDGE_NONE;

// Kernel thread id of the dump's writer, 0 when free.
std::atomic<long> s_dump_owner{0};
std::atomic<uint32_t> s_dump_sequence{0};
std::atomic<int> s_fatal_dumped{0};

char s_text[kTextBytes];
char s_dump_buf[kTextBytes];
// Used only while the dump owner is held. It has to take the whole scratchpad at two hex digits a
// byte, the 32 registers and up to 240 peeked bytes (480 digits).
char s_cpu_block[6144];

// Everything a beat gathers, and the dump's header values.
struct Live {
    int64_t wall;
    uint64_t frame;
    uint64_t cycles;
    uint32_t cur_fn;
    uint32_t store_pc;
    uint64_t checks;
    uint32_t dispatch_count;
    uint32_t in_exception;
    uint64_t cooldown;
    uint64_t exc_entries;
    uint64_t reentry_blocks;
    int32_t sio_irq_pending;
    int32_t sio_irq_countdown;
    uint16_t sio_stat;
    uint16_t sio_ctrl;
    int32_t sio_card_active;
    int32_t mc_max_state;
    int32_t tx_writes;
    uint32_t i_stat;
    uint32_t i_mask;
};

int64_t wall_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return int64_t(t.tv_sec);
}

// One snapshot feeds the ring sample, the dump header and the heartbeat file of a beat, so those
// agree. Counters outside Live, such as the bail counts, are read when the text is made and may be
// slightly newer.
Live gather()
{
    Live v{};
    v.cycles = psx_get_cycle_count();
    v.frame = s_frame_count;
    v.cur_fn = g_debug_current_func_addr;
    v.store_pc = g_debug_last_store_pc;
    psx_get_freeze_diag(&v.checks, &v.dispatch_count, &v.in_exception, &v.cooldown, &v.exc_entries,
                        &v.reentry_blocks);
    sio_get_freeze_diag(&v.sio_irq_pending, &v.sio_irq_countdown, &v.sio_stat, &v.sio_ctrl, &v.sio_card_active);
    v.mc_max_state = sio_get_mc_max_state();
    v.tx_writes = int32_t(sio_get_tx_writes());
    v.i_stat = i_stat;
    v.i_mask = i_mask;
    v.wall = wall_seconds();
    return v;
}

// Text built in a fixed buffer: a fragment that does not fit is dropped.
struct Text {
    char* buf;
    size_t cap;
    // Length without the terminator. buf[len] is kept '\0' and len stays below cap, so whoever
    // builds a Text passes a cap of at least 1 and clears buf[0].
    size_t len;
    void fmt(const char* f, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, f);
        const int n = safe_vsnprintf(buf + len, cap - len, f, ap);
        va_end(ap);
        // The fragment counts only if its terminator fits too: with 10 bytes left, 9 characters
        // are kept and 10 are dropped. On a drop the terminator goes back to the old end, which
        // hides the cut piece, and a later, shorter fragment can still be added.
        if (n >= 0 && size_t(n) < cap - len) {
            len += size_t(n);
        } else {
            buf[len] = '\0';
        }
    }
};

// Unlike fmt, this keeps as many bytes as fit, in whole pairs of digits. At cap 10 a byte is added
// at len 7, leaving index 9 for the terminator, but not at len 8.
void hex_bytes(Text& t, const uint8_t* bytes, int n)
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < n && t.len + 2 < t.cap; ++i) {
        t.buf[t.len++] = kHex[bytes[i] >> 4];
        t.buf[t.len++] = kHex[bytes[i] & 15];
    }
    t.buf[t.len] = '\0';
}

void hb_append_ram_peek(Text& t, uint32_t addr, int len)
{
    const uint8_t* bytes = nullptr;
    const int n = crash_peek_guest(addr, len, &bytes);
    t.fmt("{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", addr, n);
    hex_bytes(t, bytes, n);
    t.fmt("\"}");
}

// The CPU, scratchpad and peek block shared by the heartbeat file and the dumps.
size_t hb_format_cpu_scratchpad(char* buf, size_t cap)
{
    Text t{buf, cap, 0};
    buf[0] = '\0';
    const CPUState* cpu = debug_cpu_ptr;
    static const CPUState kNone{};
    const CPUState& c = cpu ? *cpu : kNone;
    const uint32_t sr = c.cop0[PSX_COP0_SR];
    t.fmt("  \"cpu\":{\"pc\":\"0x%08X\",\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"sr\":\"0x%08X\",\"cause\":\"0x%08X\","
          "\"epc\":\"0x%08X\",\"iec\":%u,\"im2\":%u,\"gpr\":[",
          c.pc, c.hi, c.lo, sr, c.cop0[PSX_COP0_CAUSE], c.cop0[PSX_COP0_EPC], sr & 1u, (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) {
        t.fmt("%s\"0x%08X\"", i ? "," : "", c.gpr[i]);
    }
    t.fmt("]},\n  \"scratchpad\":\"");
    if (const uint8_t* pad = memory_get_scratchpad_ptr()) {
        hex_bytes(t, pad, int(PSX_SCRATCHPAD_BYTES));
    }
    t.fmt("\"");
    // By MIPS convention register 31 is the return address and 16 is s0. The first peek has 32
    // bytes on either side of ra: for 0x80010020 it covers 0x80010000 to 0x8001003F. The second
    // has 16 bytes before s0 and 32 from it on.
    const uint32_t ra = c.gpr[31];
    const uint32_t s0 = c.gpr[16];
    t.fmt(",\n  \"ram_peeks\":{\"ra\":");
    hb_append_ram_peek(t, ra - 32, 64);
    t.fmt(",\"s0\":");
    hb_append_ram_peek(t, s0 - 16, 48);
    t.fmt(",\"jal_target\":");
    uint32_t target = 0;
    const bool have_target = cpu != nullptr && crash_jal_target(ra, &target);
    hb_append_ram_peek(t, have_target ? target : 0, have_target ? 64 : 0);
    t.fmt(",\"overlay_80165000\":");
    hb_append_ram_peek(t, 0x80165000u, 64);
    t.fmt("}");
    return t.len;
}

void ring_line(Text& t, const HeartbeatSample& s, bool last)
{
    t.fmt("    {\"wall\":%lld,\"frame\":%llu,\"cyc\":%llu,\"exc_re\":%llu,\"dirty_insns\":%llu,\"cur_fn\":\"0x%08X\","
          "\"store_pc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"in_exc\":%u,"
          "\"mc_max\":%u,\"t1_count\":%u,\"t1_irq_fired\":%llu,\"tcp_ms\":%llu}%s\n",
          (long long)s.wall, (unsigned long long)s.frame, (unsigned long long)s.cyc, (unsigned long long)s.exc_re,
          (unsigned long long)s.dirty_insns, s.cur_fn, s.store_pc, s.i_stat, unsigned(s.sio_stat),
          unsigned(s.sio_ctrl), unsigned(s.in_exc), unsigned(s.mc_max), unsigned(s.t1_count),
          (unsigned long long)s.t1_irq_fired, (unsigned long long)s.tcp_ms, last ? "" : ",");
}

// The stored samples, oldest first.
template <typename Fn>
void for_each_sample(Fn fn)
{
    const int count = s_ring_count;
    // A ring that is not full starts at slot 0. In a full one the head points at the oldest
    // sample: with head 5 the order is 5 to 63, then 0 to 4.
    const int first = count == FREEZE_RING_SIZE ? s_ring_head : 0;
    for (int i = 0; i < count; ++i) {
        fn(s_ring[(first + i) % FREEZE_RING_SIZE], i == count - 1);
    }
}

// --- the main thread's stack -------------------------------------------------------------------

void symbol_text(const char* src, char* dst, size_t cap)
{
    size_t n = 0;
    for (const char* p = src; *p && n + 1 < cap && n < 510; ++p) {
        const char c = *p;
        dst[n++] = (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) ? '_' : c;
    }
    dst[n] = '\0';
}

// Samples the thread that freeze_heartbeat_start registered and writes its stack as one JSON
// array, empty if the sample brings no frames. The static locals hold one caller's data at a time,
// so the dump owner must be held.
void freeze_dump_main_stack_json(DumpSink* out)
{
    uintptr_t frames[THREAD_SAMPLE_MAX_FRAMES];
    const int n = thread_sampler_take(frames, THREAD_SAMPLE_MAX_FRAMES, kSampleTimeoutMs);
    dump_sink_text(out, "[");
    for (int i = 0; i < n && frames[i] != 0; ++i) {
        dump_sink_fmt(out, "%s{\"depth\":%d,\"addr\":\"0x%016llX\"", i ? "," : "", i, (unsigned long long)frames[i]);
        static SampledFrame f;
        thread_sampler_describe(frames[i], &f);
        if (f.symbol[0] != '\0') {
            static char name[512];
            symbol_text(f.symbol, name, sizeof name);
            dump_sink_fmt(out, ",\"symbol\":\"%s\",\"displacement\":%llu", name, (unsigned long long)f.displacement);
        }
        if (f.module[0] != '\0') {
            static char module[520];
            symbol_text(f.module, module, sizeof module);
            dump_sink_fmt(out, ",\"module\":\"%s\",\"rva\":\"0x%llX\"", module,
                          (unsigned long long)(frames[i] - f.module_base));
        }
        dump_sink_text(out, "}");
    }
    dump_sink_text(out, "]");
}

// --- dumps -------------------------------------------------------------------------------------

bool take_dump_owner(long wait_ms) { return crash_take_owner(s_dump_owner, wait_ms); }

// The caller owns the dump buffer.
int write_dump_owned(const Live& v)
{
    const uint32_t sequence = s_dump_sequence.fetch_add(1);
    char path[128];
    if (!freeze_dump_format_path(path, sizeof path, s_backend, (long long)v.wall, sequence)) {
        return 0;
    }
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return 0;
    }
    DumpSink out{fd, s_dump_buf, sizeof s_dump_buf, 0, false};
    const uint32_t kind = s_last_wedge_kind;
    uint32_t bail_site_ra = 0;
    uint32_t bail_wild_pc = 0;
    uint32_t bail_site_sp = 0;
    uint32_t bail_guest_sp = 0;
    uint64_t bail_count = 0;
    uint32_t bail_unique = 0;
    psx_bail_ledger_top(&bail_site_ra, &bail_wild_pc, &bail_site_sp, &bail_guest_sp, &bail_count, &bail_unique);
    dump_sink_fmt(&out,
                  "{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n"
                  "  \"psx_cycle_count\":%llu,\n  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n"
                  "  \"total_checks\":%llu,\n  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n",
                  s_backend, (long long)v.wall, (unsigned long long)v.frame, (unsigned long long)v.cycles, v.cur_fn,
                  v.store_pc, (unsigned long long)v.checks, v.dispatch_count, int(v.in_exception));
    dump_sink_fmt(&out,
                  "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n  \"sio_stat\":\"0x%04X\",\n"
                  "  \"sio_ctrl\":\"0x%04X\",\n  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n"
                  "  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n  \"tx_writes\":%d,\n",
                  (unsigned long long)v.exc_entries, (unsigned long long)v.reentry_blocks, unsigned(v.sio_stat),
                  unsigned(v.sio_ctrl), int(v.sio_card_active), v.i_stat, v.i_mask, int(v.mc_max_state),
                  int(v.tx_writes));
    dump_sink_fmt(&out,
                  "  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
                  "  \"dirty_pump_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n",
                  (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
                  (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count,
                  (unsigned long long)debug_server_get_tcp_stall_ms(), 0u);
    dump_sink_fmt(&out,
                  "  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n"
                  "  \"bail_anomaly\":%llu,\n  \"present_slow_count\":%u,\n  \"present_vsync_disabled\":%d,\n"
                  "  \"wedge_kind\":%u,\n  \"wedge_kind_name\":\"%s\",\n",
                  (unsigned long long)g_psx_bail_first, (unsigned long long)g_psx_bail_resolved,
                  (unsigned long long)g_psx_bail_flattened, 0ull, g_present_slow_count, g_present_vsync_disabled, kind,
                  wedge_kind_name(kind));
    // These limits repeat the cap column of kSections by hand, and have to be changed along with
    // it.
    dump_sink_text(&out,
                   "  \"caps\":{\"wtrace_all\":262144,\"wtrace\":65536,\"frames\":3600,\"sio_pc\":65536,"
                   "\"thread\":65536,\"restore\":65536,\"fn_entry\":65536,\"dirty_block\":262144},\n");
    dump_sink_text(&out, "  \"heartbeat_ring\":[\n");
    for_each_sample([&](const HeartbeatSample& s, bool last) {
        char line[512];
        Text t{line, sizeof line, 0};
        line[0] = '\0';
        ring_line(t, s, last);
        dump_sink_put(&out, line, t.len);
    });
    dump_sink_text(&out, "  ],\n");

    struct Section {
        const char* key;
        void (*write)(DumpSink*, uint32_t);
        uint32_t cap;
    };
    static const Section kSections[] = {
        {"  \"wtrace_all\":", debug_server_freeze_dump_wtrace_all_json, 262144},
        {"  \"wtrace\":", debug_server_freeze_dump_wtrace_json, 65536},
        {"  \"frame_history\":", debug_server_freeze_dump_frame_history_json, 3600},
        {"  \"sio_pc_trace\":", debug_server_freeze_dump_sio_pc_json, 65536},
        {"  \"thread_trace\":", debug_server_freeze_dump_thread_trace_json, 65536},
        {"  \"restore_trace\":", debug_server_freeze_dump_restore_trace_json, 65536},
        {"  \"fn_entry\":", debug_server_freeze_dump_fn_entry_json, 65536},
        {"  \"dirty_block\":", debug_server_freeze_dump_dirty_block_json, 262144},
    };
    for (const Section& s : kSections) {
        dump_sink_text(&out, s.key);
        s.write(&out, s.cap);
        dump_sink_text(&out, ",\n");
    }

    dump_sink_text(&out, "  \"main_stack\":");
    // Both stack keys are written in every case. A hard freeze gets one stack in main_stack. The
    // other kinds seen by the heartbeat get eight in main_stack_samples, because a running thread
    // needs several to show where it spends its time. A fatal dump, or one written on the main
    // thread itself, leaves both empty.
    const bool off_main = crash_signals_on_main_thread() == 0;
    if (kind == WEDGE_HARD_FREEZE && off_main) {
        freeze_dump_main_stack_json(&out);
        dump_sink_text(&out, ",\n  \"main_stack_samples\":[]");
    } else if (kind != WEDGE_FATAL && kind != WEDGE_HARD_FREEZE && off_main) {
        dump_sink_text(&out, "[],\n  \"main_stack_samples\":[");
        for (int i = 0; i < kSpinSamples; ++i) {
            if (i > 0) {
                dump_sink_text(&out, ",");
            }
            freeze_dump_main_stack_json(&out);
            crash_sleep_ms(2);
        }
        dump_sink_text(&out, "]");
    } else {
        dump_sink_text(&out, "[],\n  \"main_stack_samples\":[]");
    }
    dump_sink_text(&out, "\n,\n");
    const size_t cpu_len = hb_format_cpu_scratchpad(s_cpu_block, sizeof s_cpu_block);
    dump_sink_put(&out, s_cpu_block, cpu_len);
    dump_sink_text(&out, "\n}\n");

    const bool ok = dump_sink_flush(&out);
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        ::unlink(path);
        return 0;
    }
    return 1;
}

// Does not wait for the owner. A busy buffer returns 0, which the policy records as a failed dump
// and tries again on a later beat while the class has failures left.
int freeze_dump_write(const Live& v)
{
    if (!take_dump_owner(0)) {
        return 0;
    }
    const int ok = write_dump_owned(v);
    s_dump_owner.store(0);
    return ok;
}

// --- the heartbeat -----------------------------------------------------------------------------

void write_heartbeat_file(const Live& v)
{
    uint16_t t1_count = 0;
    uint16_t t1_target = 0;
    uint32_t t1_mode = 0;
    uint64_t t1_fired = 0;
    timers_get_debug(1, &t1_count, &t1_target, &t1_mode, &t1_fired);
    uint32_t top_ra = 0;
    uint32_t top_pc = 0;
    uint32_t top_sp = 0;
    uint32_t top_guest_sp = 0;
    uint64_t top_count = 0;
    uint32_t unique = 0;
    psx_bail_ledger_top(&top_ra, &top_pc, &top_sp, &top_guest_sp, &top_count, &unique);
    // Loaded once with acquire order, so that a reason published with release is seen with its
    // full text, and the null tests below agree with each other.
    const char* fatal = __atomic_load_n(&g_psx_fatal_reason, __ATOMIC_ACQUIRE);
    static char fatal_text[384];
    if (fatal != nullptr) {
        crash_escape_text(fatal, fatal_text, sizeof fatal_text, true);
    }
    const FreezeDumpPolicy p = s_dump_policy;

    Text t{s_text, sizeof s_text, 0};
    s_text[0] = '\0';
    t.fmt("{\n  \"backend\":\"%s\",\n  \"wall_clock_epoch\":%lld,\n  \"frame_count\":%llu,\n  \"psx_cycle_count\":%llu,\n"
          "  \"current_func\":\"0x%08X\",\n  \"last_store_pc\":\"0x%08X\",\n  \"total_checks\":%llu,\n"
          "  \"dispatch_count\":%u,\n  \"in_exception\":%d,\n  \"post_exception_cooldown\":%d,\n"
          "  \"exception_entries\":%llu,\n  \"exception_reentry_blocks\":%llu,\n",
          s_backend, (long long)v.wall, (unsigned long long)v.frame, (unsigned long long)v.cycles, v.cur_fn, v.store_pc,
          (unsigned long long)v.checks, v.dispatch_count, int(v.in_exception), int(v.cooldown),
          (unsigned long long)v.exc_entries, (unsigned long long)v.reentry_blocks);
    t.fmt("  \"sio_irq_pending\":%d,\n  \"sio_irq_countdown\":%d,\n  \"sio_stat\":\"0x%04X\",\n  \"sio_ctrl\":\"0x%04X\",\n"
          "  \"sio_card_active\":%d,\n  \"i_stat\":\"0x%08X\",\n  \"i_mask\":\"0x%08X\",\n  \"mc_max_state\":%d,\n"
          "  \"tx_writes\":%d,\n",
          int(v.sio_irq_pending), int(v.sio_irq_countdown), unsigned(v.sio_stat), unsigned(v.sio_ctrl),
          int(v.sio_card_active), v.i_stat, v.i_mask, int(v.mc_max_state), int(v.tx_writes));
    // The clock source is bits 8 and 9 of the timer mode and the interrupt on target is bit 4:
    // mode 0x0158 prints 1 for both.
    t.fmt("  \"dirty_ram_blocks\":%llu,\n  \"dirty_ram_insns\":%llu,\n  \"dirty_pump_max_gap_insns\":%llu,\n"
          "  \"dirty_pump_count\":%llu,\n  \"t1_count\":%u,\n  \"t1_target\":%u,\n  \"t1_mode\":\"0x%04X\",\n"
          "  \"t1_clock_src\":%u,\n  \"t1_irq_on_target\":%u,\n  \"t1_irq_fired\":%llu,\n",
          (unsigned long long)g_dirty_ram_blocks_run, (unsigned long long)g_dirty_ram_insns_run,
          (unsigned long long)g_dirty_pump_max_gap_insns, (unsigned long long)g_dirty_pump_count, unsigned(t1_count),
          unsigned(t1_target), t1_mode, (t1_mode >> 8) & 3u, (t1_mode >> 4) & 1u, (unsigned long long)t1_fired);
    t.fmt("  \"bail_top_site_ra\":\"0x%08X\",\n  \"bail_top_wild_pc\":\"0x%08X\",\n  \"bail_top_site_sp\":\"0x%08X\",\n"
          "  \"bail_top_guest_sp\":\"0x%08X\",\n  \"bail_top_count\":%llu,\n  \"bail_unique_keys\":%u,\n"
          "  \"bail_first_site_ra\":\"0x%08X\",\n  \"bail_first_wild_pc\":\"0x%08X\",\n  \"bail_first_frame\":%u,\n"
          "  \"bail_first_in_exc\":%u,\n",
          top_ra, top_pc, top_sp, top_guest_sp, (unsigned long long)top_count, unique, g_bail_first_site_ra,
          g_bail_first_wild_pc, g_bail_first_frame, g_bail_first_in_exc);
    t.fmt("  \"ra_tw_latched\":%u,\n  \"ra_tw_site\":%u,\n  \"ra_tw_pc\":\"0x%08X\",\n  \"ra_tw_prev_ra\":\"0x%08X\",\n"
          "  \"ra_tw_frame\":%u,\n  \"ra_tw_in_exc\":%u,\n  \"ra_tw_sp\":\"0x%08X\",\n",
          g_ra_tw_latched, g_ra_tw_site, g_ra_tw_pc, g_ra_tw_prev_ra, g_ra_tw_frame, g_ra_tw_in_exc, g_ra_tw_sp);
    t.fmt("  \"vblank_raise_count\":%llu,\n  \"vblank_deliver_count\":%llu,\n  \"vblank_ack_count\":%llu,\n"
          "  \"irq_deliver_count\":%llu,\n  \"tcp_send_stall_ms\":%llu,\n  \"tcp_clients_dropped\":%u,\n",
          (unsigned long long)g_vblank_raise_count, (unsigned long long)g_vblank_deliver_count,
          (unsigned long long)g_vblank_ack_count, (unsigned long long)g_irq_deliver_count,
          (unsigned long long)debug_server_get_tcp_stall_ms(), 0u);
    t.fmt("  \"bail_first\":%llu,\n  \"bail_resolved\":%llu,\n  \"bail_flattened\":%llu,\n  \"bail_anomaly\":%llu,\n"
          "  \"automatic_freeze_dumps\":%u,\n  \"failed_freeze_dumps\":%u,\n  \"suppressed_freeze_events\":%u,\n"
          "  \"automatic_freeze_dump_limit\":%u,\n  \"fatal\":%s%s%s",
          (unsigned long long)g_psx_bail_first, (unsigned long long)g_psx_bail_resolved,
          (unsigned long long)g_psx_bail_flattened, 0ull, p.dumps_written, p.dumps_failed, p.events_suppressed,
          kAutomaticDumpLimit, fatal ? "\"" : "", fatal ? fatal_text : "null", fatal ? "\"" : "");
    t.fmt(",\n  \"ring\":[\n");
    for_each_sample([&](const HeartbeatSample& s, bool last) { ring_line(t, s, last); });
    t.fmt("  ],\n");
    // The block is built by a second Text on the free tail, so its length has to be added here.
    // With under 64 bytes left it is not attempted.
    if (t.cap - t.len >= 64) {
        t.len += hb_format_cpu_scratchpad(t.buf + t.len, t.cap - t.len);
    }
    t.fmt("\n}\n");

    // If the open or the write fails, the previous heartbeat file stays as it was and the next
    // beat starts over. The temporary name is in the same folder because rename cannot cross file
    // systems.
    const int fd = ::open(FREEZE_HEARTBEAT_TEMP, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    const bool ok = safe_write_all(fd, s_text, t.len);
    if (::close(fd) == 0 && ok) {
        // rename(2) replaces the old file in one step: a reader sees the old or the new file whole.
        ::rename(FREEZE_HEARTBEAT_TEMP, FREEZE_HEARTBEAT_FILE);
    }
}

// The pause comes on top of the time a beat takes, so beats drift further apart when one writes a
// dump, and the window that freeze_classify compares stretches with them.
void* heartbeat_thread(void*)
{
    crash_signals_prepare_thread();
    for (;;) {
        heartbeat_write();
        crash_sleep_ms(kBeatMs);
    }
    return nullptr;
}

}  // namespace

const char* wedge_kind_name(uint32_t kind)
{
    switch (kind) {
    case WEDGE_HARD_FREEZE: return "hard_freeze";
    case WEDGE_REENTRY_STORM: return "reentry_storm";
    case WEDGE_SLOW_FRAMES: return "slow_frames";
    case WEDGE_FATAL: return "fatal";
    case WEDGE_SPIN_FREEZE: return "spin_freeze";
    default: return "unknown";
    }
}

// Compares only the two ends of the window, and the first test that matches wins, so the order
// ranks the kinds: a storm that also slows the frames is reported as a storm.
uint32_t freeze_classify(const HeartbeatSample& o, const HeartbeatSample& n)
{
    // A counter that went backwards counts as stopped too. Returning here also makes frames at
    // least 1, which the division below relies on.
    if (n.frame < o.frame || n.frame == o.frame) {
        return WEDGE_HARD_FREEZE;
    }
    const uint64_t frames = n.frame - o.frame;
    // Re-entries per frame, in whole numbers: 1,200,060 over 60 frames give 20001 and match, while
    // 1,200,000 give 20000 and do not. The first test keeps a counter that was reset from wrapping
    // to a huge difference.
    if (n.exc_re >= o.exc_re && (n.exc_re - o.exc_re) / frames > 20000) {
        return WEDGE_REENTRY_STORM;
    }
    if (frames < 10) {
        return WEDGE_SLOW_FRAMES;
    }
    // Frames still advance, yet the current function, the last store and the dirty RAM instruction
    // count are the same at both ends. A change in one of them is enough to count as progress.
    if (n.cur_fn == o.cur_fn && n.store_pc == o.store_pc && n.dirty_insns == o.dirty_insns) {
        return WEDGE_SPIN_FREEZE;
    }
    return WEDGE_NONE;
}

// An episode starts at the first bad beat, lasts through repeats, and ends after
// FREEZE_QUIET_TO_CLOSE quiet beats. After a return of 1 the caller has to report the outcome with
// freeze_dump_policy_record_result, which settles the pending kind.
int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int suppress)
{
    if (suppress) {
        return 0;
    }
    if (kind == WEDGE_NONE) {
        // The && keeps the count at rest outside an episode. A counted bad beat sets it back to 0,
        // so 19 quiet beats and one bad one leave the episode open.
        if (p->in_episode && ++p->quiet_samples >= FREEZE_QUIET_TO_CLOSE) {
            p->quiet_samples = 0;
            p->episode_kind = 0;
            p->in_episode = 0;
        }
        return 0;
    }
    // Indexed by kind - 1, which cannot go below 0 since WEDGE_NONE has returned. Only zero or not
    // matters: the zero turns away WEDGE_FATAL, whose dump freeze_heartbeat_fatal_dump makes
    // without this policy.
    static const uint32_t kClass[5] = {4, 3, 2, 0, 1};
    if (kind > 5 || kClass[kind - 1] == 0) {
        return 0;
    }
    p->quiet_samples = 0;
    if (p->in_episode) {
        // Inside an episode the one step that passes is from another kind to a hard freeze: slow
        // frames that end in a stopped counter can get a second dump, but a hard freeze that turns
        // slow gets none.
        if (kind != WEDGE_HARD_FREEZE || p->episode_kind == WEDGE_HARD_FREEZE) {
            return 0;
        }
        p->episode_kind = WEDGE_HARD_FREEZE;
    } else {
        p->in_episode = 1;
        p->episode_kind = kind;
    }
    // These flags last for the run. Repeats within an episode left above, so events_suppressed
    // counts episodes and escalations, not beats.
    const uint32_t done = kind == WEDGE_HARD_FREEZE ? p->hard_done : p->other_done;
    if (done) {
        ++p->events_suppressed;
        return 0;
    }
    p->pending_kind = kind;
    return 1;
}

void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok)
{
    if (p->pending_kind == 0) {
        return;
    }
    const bool hard = p->pending_kind == WEDGE_HARD_FREEZE;
    if (ok) {
        (hard ? p->hard_done : p->other_done) = 1;
        ++p->dumps_written;
    } else {
        ++p->dumps_failed;
        uint32_t& failures = hard ? p->hard_failures : p->other_failures;
        // A failure closes the episode, so the next bad beat opens a new one and asks again. With
        // a folder that cannot be written, three beats in a row fail, the third marks the class
        // done, and the fourth opens an episode that is counted as suppressed.
        if (++failures >= kDumpClassMaxFailures) {
            (hard ? p->hard_done : p->other_done) = 1;
        }
        p->in_episode = 0;
        p->episode_kind = 0;
        p->quiet_samples = 0;
    }
    p->pending_kind = 0;
}

// Backend "psx-runtime", 1000 seconds and number 3 give "psx_freeze_dump_psx-runtime_1000_3.json".
// The name has no folder, so the file lands in the working folder. A result of exactly size
// characters is refused, as the terminator would have cut it.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch, uint32_t sequence)
{
    const int n = safe_snprintf(buf, size, "psx_freeze_dump_%s_%lld_%u.json", backend, epoch, sequence);
    return n > 0 && size_t(n) < size ? 1 : 0;
}

// The order matters: the sample is stored first, so that a dump includes it, and the heartbeat
// file comes last, so that it shows the policy counters after this beat's dump.
void heartbeat_write()
{
    const Live v = gather();
    uint64_t t1_fired = 0;
    uint16_t t1_count = 0;
    timers_get_debug(1, &t1_count, nullptr, nullptr, &t1_fired);
    HeartbeatSample& s = s_ring[s_ring_head];
    s.frame = v.frame;
    s.cyc = v.cycles;
    s.exc_re = v.reentry_blocks;
    s.dirty_insns = g_dirty_ram_insns_run;
    s.cur_fn = v.cur_fn;
    s.store_pc = v.store_pc;
    s.i_stat = v.i_stat;
    s.sio_stat = v.sio_stat;
    s.sio_ctrl = v.sio_ctrl;
    s.in_exc = uint8_t(v.in_exception);
    s.mc_max = uint8_t(v.mc_max_state);
    s.wall = v.wall;
    s.tcp_ms = debug_server_get_tcp_stall_ms();
    s.t1_count = t1_count;
    s.t1_irq_fired = t1_fired;
    s_ring_head = (s_ring_head + 1) % FREEZE_RING_SIZE;
    if (s_ring_count < FREEZE_RING_SIZE) {
        ++s_ring_count;
    }

    uint32_t kind = WEDGE_NONE;
    if (s_ring_count > FREEZE_WINDOW) {
        // The head has already moved on, so the newest sample is one behind it. Adding the ring
        // size keeps the left side of % from going negative: with head 5 the newest is 4 and the
        // oldest 49.
        const int newest = (s_ring_head + FREEZE_RING_SIZE - 1) % FREEZE_RING_SIZE;
        const int oldest = (newest + FREEZE_RING_SIZE - FREEZE_WINDOW) % FREEZE_RING_SIZE;
        kind = freeze_classify(s_ring[oldest], s_ring[newest]);
    }
    // After a fatal halt the frame counter stands still, which would pass for a hard freeze; the
    // fatal dump covers that case.
    const int fatal = __atomic_load_n(&g_psx_fatal_reason, __ATOMIC_ACQUIRE) != nullptr ? 1 : 0;
    if (freeze_dump_policy_observe(&s_dump_policy, kind, fatal)) {
        s_last_wedge_kind = kind;
        freeze_dump_policy_record_result(&s_dump_policy, freeze_dump_write(v));
    }
    write_heartbeat_file(v);
}

int freeze_heartbeat_start(const char* name)
{
    if (s_started.load()) {
        return 1;
    }
    if (name != nullptr && name[0] != '\0') {
        std::strncpy(s_backend, name, sizeof s_backend - 1);
        s_backend[sizeof s_backend - 1] = '\0';
    }
    // Runs on the calling thread and before the new one exists, so the main stack is the target
    // from the first beat and the name is complete when it is read.
    thread_sampler_target_self();
    pthread_t thread;
    if (pthread_create(&thread, nullptr, heartbeat_thread, nullptr) != 0) {
        return 0;
    }
    pthread_detach(thread);
    s_started.store(1);
    return 1;
}

void freeze_heartbeat_fatal_dump(const char*)
{
    // Set before any work, so a second crash, even one raised by this dump, leaves at once. A dump
    // that is then skipped or fails is not tried again.
    if (s_fatal_dumped.exchange(1) != 0) {
        return;
    }
    // Taken before the wait, so the numbers are from the moment of the crash and not up to two
    // seconds later.
    const Live v = gather();
    // A heartbeat dump being written on another thread finishes first; one being written by this
    // thread (a crash inside it) cannot, and the fatal dump is skipped.
    if (!take_dump_owner(kFatalWaitMs)) {
        return;
    }
    s_last_wedge_kind = WEDGE_FATAL;
    write_dump_owned(v);
    s_dump_owner.store(0);
}

FreezeDumpPolicy freeze_dump_policy_snapshot() { return s_dump_policy; }

void freeze_watch_hold_dump_for_test(int held)
{
    if (held) {
        take_dump_owner(kFatalWaitMs);
    } else {
        s_dump_owner.store(0);
    }
}

// No beat or dump may run meanwhile, since the ring and policy are plain data and the owner is
// cleared whoever holds it.
void freeze_watch_reset_for_test()
{
    std::memset(s_ring, 0, sizeof s_ring);
    s_ring_head = 0;
    s_ring_count = 0;
    s_dump_policy = FreezeDumpPolicy{};
    s_last_wedge_kind = WEDGE_NONE;
    s_dump_owner.store(0);
    s_dump_sequence.store(0);
    s_fatal_dumped.store(0);
    std::strcpy(s_backend, "psx-runtime");
}
