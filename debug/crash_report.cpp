// The last-run report, the fatal halt and the process's crash and exit handlers.
//
// The report is built in one static buffer with a formatter that needs no locale, allocation or
// lock, and written with write(2), so the same code runs inside a fatal-signal handler. A guard
// taken with an atomic exchange keeps two reports (two crashing threads, or a crash while the exit
// handler writes) from sharing the buffer.
#include "debug/crash_report.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "debug/freeze_watch.h"
#include "frontend/runtime_perf.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "platform/crash_signals.h"
#include "platform/process_map.h"
#include "platform/signal_safe.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "savestate/psx_netplay.h"

#ifndef KESTRAVIN_REVISION
#define KESTRAVIN_REVISION "unknown"
#endif

#if defined(__clang__) || defined(__GNUC__)
// Stack words are read wherever they lie, including bytes the address sanitizer has marked as off
// limits, so the functions that carry this are left uninstrumented.
#define KV_RAW_MEMORY_READS __attribute__((no_sanitize("address")))
#else
#define KV_RAW_MEMORY_READS
#endif

namespace {

constexpr uint64_t kBufBytes = CRASH_REPORT_BUFFER_BYTES;
constexpr uint32_t kRamBytes = 0x200000;
// With 8-byte slots the scan in append_exception covers at most 512 * 8 = 4096 bytes above rsp,
// and ends sooner once kStackScanEntries code addresses are listed.
constexpr int kStackScanSlots = 512;
constexpr int kStackScanEntries = 24;
constexpr int kNativeMatchesMax = 300000;
constexpr int kNativeRunsMax = 256;
constexpr int kHistogramSlots = 24;
constexpr long kGuardWaitMs = 2000;

char s_buf[kBufBytes];
// Bytes of finished text in s_buf, without the terminator. It stays below kBufBytes, so the room
// computed in append_fmt is at least 1 and never wraps.
uint64_t s_pos = 0;
// Kernel thread id of the report's writer, 0 when free.
std::atomic<long> s_owner{0};
// Set by the first psx_fatal_halt and not cleared again; a later call sees it and leaves through
// _Exit.
std::atomic<int> s_halted{0};
// Kernel thread id of the thread that is ending the process (fatal halt or first crash), 0 before.
std::atomic<long> s_ending_thread{0};
// How long a second crashing thread sleeps, leaving the first one time to finish its report and
// end the process.
constexpr long kOtherThreadEndsMs = 10000;
// Static, so the text outlives the signal handler's frame.
char s_signal_reason[64];
int s_fault_in_walk = 0;
bool s_in_signal = false;
// Where an abort was raised: the native stack is walked there, not on the handler's own stack.
uintptr_t s_interrupted_sp = 0;

void append_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Adds the whole piece or nothing. When the result and its terminator don't fit, s_pos stays put
// and the next append overwrites the partial text. With room 10, a result of 9 characters is taken
// and one of 10 is dropped.
void append_fmt(const char* fmt, ...)
{
    const uint64_t room = kBufBytes - s_pos;
    va_list ap;
    va_start(ap, fmt);
    const int n = safe_vsnprintf(s_buf + s_pos, room, fmt, ap);
    va_end(ap);
    if (n >= 0 && uint64_t(n) < room) {
        s_pos += uint64_t(n);
    }
}

void append_text(const char* text)
{
    const size_t n = std::strlen(text);
    if (s_pos + n <= kBufBytes - 1) {
        std::memcpy(s_buf + s_pos, text, n);
        s_pos += n;
        s_buf[s_pos] = '\0';
    }
}

// Works in place: "/usr/lib/libm.so" gives a pointer to "libm.so", and a path with no slash comes
// back whole.
const char* base_name(const char* path)
{
    const char* last = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/') {
            last = p + 1;
        }
    }
    return last;
}

// False means the report must be skipped: either another thread held the buffer for the whole
// wait, or this same thread holds it already because the report itself crashed.
bool take_guard() { return crash_take_owner(s_owner, kGuardWaitMs); }

void release_guard() { s_owner.store(0); }

// len is only a request. The printed length is what crash_peek_guest could supply, so an
// unreadable address still gives a valid entry with len 0 and empty hex. first leaves out the
// separating comma.
void append_peek(bool first, const char* name, uint32_t addr, int len)
{
    const uint8_t* bytes = nullptr;
    const int n = crash_peek_guest(addr, len, &bytes);
    append_fmt("%s\"%s\":{\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", first ? "" : ",", name, addr, n);
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        const char pair[3] = {kHex[bytes[i] >> 4], kHex[bytes[i] & 15], '\0'};
        append_text(pair);
    }
    append_text("\"}");
}

void append_header(const char* reason)
{
    // The scratch arrays here are static to spare the stack of a signal handler; the report guard
    // keeps two threads from filling them together.
    static char escaped[384];
    crash_escape_text(reason, escaped, sizeof escaped, false);
    static char degraded[640];
    const char* why = autocompile_degraded_reason();
    crash_escape_text(why, degraded, sizeof degraded, true);
    timespec now{};
    char stamp[21] = "";
    // If the clock can't be read the stamp stays an empty string and the report goes on.
    if (clock_gettime(CLOCK_REALTIME, &now) == 0) {
        safe_format_utc(int64_t(now.tv_sec), stamp);
    }
    // Opens the JSON object that append_tails closes. Each block in between ends with a comma of
    // its own, so blocks can be left out without breaking the syntax.
    append_fmt("{\n  \"reason\": \"%s\",\n  \"exit_origin\": \"%s\",\n  \"autocompile_degraded\": %d,\n"
               "  \"autocompile_degraded_reason\": \"%s\",\n  \"build\": \"%s\",\n  \"timestamp\": \"%s\",\n"
               "  \"frame\": %llu,\n  \"dispatch_depth\": %d,\n  \"last_func_addr\": \"0x%08X\",\n"
               "  \"last_store_pc\": \"0x%08X\",\n  \"interp_unsupported\": {\n    \"midblock_count\": %llu,\n"
               "    \"pc\": \"0x%08X\",\n    \"insn\": \"0x%08X\",\n    \"reason\": \"%s\",\n"
               "    \"block_entry\": \"0x%08X\",\n    \"entry_ra\": \"0x%08X\",\n    \"entry_sp\": \"0x%08X\",\n"
               "    \"insns_into_block\": %u\n  },\n",
               escaped[0] != '\0' ? escaped : "(unknown)", psx_crash_trace_exit_origin(), why != nullptr ? 1 : 0,
               degraded, KESTRAVIN_REVISION " (" __DATE__ " " __TIME__ ")", stamp, (unsigned long long)s_frame_count,
               int(g_psx_dispatch_depth), g_debug_current_func_addr, g_debug_last_store_pc,
               (unsigned long long)g_dirty_ram_unsupported_midblock, g_dirty_ram_last_unsupported_pc,
               g_dirty_ram_last_unsupported_insn,
               g_dirty_ram_last_unsupported_reason ? g_dirty_ram_last_unsupported_reason : "(none)",
               g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
               g_dirty_ram_last_unsupported_entry_sp, unsigned(g_dirty_ram_last_unsupported_insns));
}

// Bounds of the stack that holds sp: the main thread's (cached) when sp lies in it, else the
// mapping around sp (another thread's stack, or an alternate signal stack).
void thread_stack_bounds(uintptr_t sp, uintptr_t* lo, uintptr_t* hi)
{
    *lo = 0;
    *hi = 0;
    if (crash_signals_on_main_thread()) {
        crash_signals_main_stack(lo, hi);
        // On the main thread sp can still lie elsewhere, for instance on an alternate signal
        // stack; the bounds are then cleared and the mapping lookup below decides.
        if (sp >= *lo && sp < *hi) {
            return;
        }
        *lo = 0;
        *hi = 0;
    }
    // With no mapping around sp both bounds stay 0, which append_native_stack takes as nothing to
    // walk.
    if (const ProcessRegion* r = process_map_find(sp)) {
        *lo = r->start;
        *hi = r->end;
    }
}

// The caller must already know that the 8 bytes are mapped and readable; nothing is checked here.
KV_RAW_MEMORY_READS uint64_t read_slot(uintptr_t at)
{
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const void*>(at), sizeof v);
    return v;
}

KV_RAW_MEMORY_READS uint8_t read_byte(uintptr_t at) { return *reinterpret_cast<const volatile uint8_t*>(at); }

// Describes the interrupted thread from the registers the kernel saved, not from the handler's
// own. It needs the snapshot taken by process_map_read for the stack bounds, the module and the
// scan.
void append_exception(const CrashSignalContext& c)
{
    const auto* uc = static_cast<const ucontext_t*>(c.ucontext);
    const greg_t* g = uc->uc_mcontext.gregs;
    const uintptr_t rip = uintptr_t(g[REG_RIP]);
    const uintptr_t rsp = uintptr_t(g[REG_RSP]);
    const char* access = "?";
    uintptr_t fault = 0;
    // Only these two signals fill in the fault address. For the others it stays 0 and the access
    // "?", and SIGBUS keeps "?" as well because the error code is decoded for SIGSEGV alone.
    if (c.sig == SIGSEGV || c.sig == SIGBUS) {
        fault = c.info ? uintptr_t(c.info->si_addr) : 0;
        if (c.sig == SIGSEGV) {
            // The page-fault error code: bit 1 a write, bit 4 an instruction fetch.
            const greg_t err = g[REG_ERR];
            // The fetch bit is tested first, so it wins over the write bit. An error code of 0x6
            // gives "write", 0x14 gives "execute" and 0x4 gives "read".
            access = (err & 0x10) ? "execute" : (err & 0x2) ? "write" : "read";
        }
    }
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    thread_stack_bounds(rsp, &lo, &hi);
    // The stack grows down, so stack_base is the high bound and stack_limit the low one.
    append_fmt("  \"seh\": {\n    \"code\": \"0x%08lX\",\n    \"address\": \"%p\",\n    \"access\": \"%s\",\n"
               "    \"fault_addr\": \"0x%llX\",\n    \"rip\": \"0x%llX\",\n    \"rsp\": \"0x%llX\",\n"
               "    \"stack_base\": \"0x%llX\",\n    \"stack_limit\": \"0x%llX\",\n",
               (unsigned long)c.sig, reinterpret_cast<void*>(rip), access, (unsigned long long)fault,
               (unsigned long long)rip, (unsigned long long)rsp, (unsigned long long)hi, (unsigned long long)lo);
    append_fmt("    \"thread_id\": %lu,\n    \"registers\": {\"rax\":\"0x%llX\",\"rcx\":\"0x%llX\",\"rdx\":\"0x%llX\","
               "\"r8\":\"0x%llX\",\"r9\":\"0x%llX\"},\n",
               (unsigned long)crash_signals_thread_id(), (unsigned long long)g[REG_RAX], (unsigned long long)g[REG_RCX],
               (unsigned long long)g[REG_RDX], (unsigned long long)g[REG_R8], (unsigned long long)g[REG_R9]);

    static char module[520];
    uintptr_t base = 0;
    const ProcessRegion* r = process_map_find(rip);
    // A jump through a bad pointer can leave rip in no mapping. base is then still 0, and the
    // offset printed below equals rip itself.
    if (r == nullptr) {
        std::strcpy(module, "?");
    } else {
        base = process_map_load_base(*r);
        crash_escape_text(r->path[0] ? r->path : "?", module, sizeof module, false);
    }
    append_fmt("    \"module\": \"%s\",\n    \"module_base\": \"%p\",\n    \"module_offset\": \"0x%llX\",\n", module,
               reinterpret_cast<void*>(base), (unsigned long long)(rip - base));

    append_text("    \"stack_scan\": [");
    int listed = 0;
    uintptr_t at = rsp & ~uintptr_t(7);
    // Lists stack words that point into code. They are candidates, not proven callers: a stale
    // return address or a stored function pointer looks the same. rsp is first rounded down to a
    // multiple of 8 so that slots line up.
    for (int i = 0; i < kStackScanSlots && listed < kStackScanEntries; ++i, at += 8) {
        // Checked for each slot, since the scan may run off the end of the stack's mapping and a
        // fault here would cost the rest of the report.
        if (!process_map_readable(at, 8)) {
            break;
        }
        const uint64_t v = read_slot(at);
        // Small integers are dropped before the costlier lookup in the process map.
        if (v <= 0xFFFF) {
            continue;
        }
        const ProcessRegion* code = process_map_find(uintptr_t(v));
        // Only executable mappings backed by a file count; anonymous code and bracketed names such
        // as [vdso] don't start with a slash.
        if (code == nullptr || !code->executable || code->path[0] != '/') {
            continue;
        }
        static char name[520];
        crash_escape_text(base_name(code->path), name, sizeof name, false);
        // The offset is taken from the module's load base, so it stays comparable between runs
        // that load the module at different addresses.
        append_fmt("%s\n      {\"module\": \"%s\", \"offset\": \"0x%llX\"}", listed ? "," : "", name,
                   (unsigned long long)(v - process_map_load_base(*code)));
        ++listed;
    }
    append_text("\n    ]\n  },\n");
}

void append_cpu()
{
    const CPUState* cpu = debug_cpu_ptr;
    // A crash can come before any CPU state is registered; the key is still written, as null.
    if (cpu == nullptr) {
        append_text("  \"cpu\": null,\n");
        return;
    }
    // iec is bit 0 of this register and im2 is bit 10, so a value of 0x00000401 prints 1 for both.
    const uint32_t sr = cpu->cop0[PSX_COP0_SR];
    append_text("  \"cpu\": {\n");
    append_fmt("    \"pc\": \"0x%08X\",\n    \"hi\": \"0x%08X\",\n    \"lo\": \"0x%08X\",\n    \"sr\": \"0x%08X\",\n"
               "    \"cause\": \"0x%08X\",\n    \"epc\": \"0x%08X\",\n    \"iec\": %u,\n    \"im2\": %u,\n"
               "    \"gpr\": [",
               cpu->pc, cpu->hi, cpu->lo, sr, cpu->cop0[PSX_COP0_CAUSE], cpu->cop0[PSX_COP0_EPC], sr & 1u,
               (sr >> 10) & 1u);
    for (int i = 0; i < 32; ++i) {
        append_fmt("%s\"0x%08X\"", i ? "," : "", cpu->gpr[i]);
    }
    append_text("]\n  },\n");
}

void append_peeks()
{
    const CPUState* cpu = debug_cpu_ptr;
    // Both registers are aligned down to a word. Without a CPU they become 0, and the peeks show
    // the start of RAM.
    const uint32_t ra = cpu ? cpu->gpr[31] & ~3u : 0;
    const uint32_t s0 = cpu ? cpu->gpr[16] & ~3u : 0;
    append_text("  \"ram_peeks\": {");
    // Shows 32 bytes on each side of ra: 0x80012344 gives a window from 0x80012324 to 0x80012363.
    // A value below 32 is used as it is, because the subtraction would wrap around.
    append_peek(true, "ra", ra >= 32 ? ra - 32 : ra, 64);
    append_peek(false, "s0", s0 >= 16 ? s0 - 16 : s0, 48);
    uint32_t target = 0;
    if (cpu != nullptr && crash_jal_target(ra, &target)) {
        append_peek(false, "jal_target", target, 64);
    } else {
        // Keeps the key present with an empty value when the word before ra is not a readable
        // jump.
        append_text(",\"jal_target\":{\"addr\":\"0x00000000\",\"len\":0,\"hex\":\"\"}");
    }
    append_peek(false, "overlay_80165000", 0x80165000u, 64);
    const uint8_t* pad = memory_get_scratchpad_ptr();
    append_fmt(",\"scratchpad\":{\"addr\":\"0x1F800000\",\"len\":%d,\"hex\":\"", pad ? int(PSX_SCRATCHPAD_BYTES) : 0);
    if (pad != nullptr) {
        static const char kHex[] = "0123456789abcdef";
        for (uint32_t i = 0; i < PSX_SCRATCHPAD_BYTES; ++i) {
            const char pair[3] = {kHex[pad[i] >> 4], kHex[pad[i] & 15], '\0'};
            append_text(pair);
        }
    }
    append_text("\"}");
    append_text("},\n");
}

void append_overlay_loader()
{
    const uint32_t inprogress = overlay_loader_get_inprogress();
    const int frozen = overlay_loader_load_frozen();
    const int resim = psx_netplay_is_resimulating();
    const OverlayLoaderStatus st = overlay_loader_get_status(nullptr, 0, nullptr, 0, nullptr, 0);
    const OverlayLoaderCounters n = overlay_loader_get_counters();
    // loads_allowed is derived here: 1 only when loading is not frozen and netplay is not
    // resimulating.
    append_fmt("  \"overlay_loader\": {\n    \"inprogress\": \"0x%08X\",\n    \"load_freeze\": %d,\n"
               "    \"resimulating\": %d,\n    \"loads_allowed\": %d,\n    \"active\": %d,\n    \"valid_count\": %d,\n"
               "    \"registered\": %d,\n    \"regions_checked\": %d,\n    \"last_crc\": \"0x%08X\",\n"
               "    \"last_file_found\": %d,\n    \"loads\": %u,\n    \"invalidations\": %u,\n"
               "    \"revalidations\": %u,\n    \"stale_blocked\": %llu,\n    \"disp_native\": %llu,\n"
               "    \"disp_interp\": %llu\n  },\n",
               inprogress, frozen, resim, frozen == 0 && resim == 0 ? 1 : 0, st.active, st.valid,
               overlay_loader_registered_count(), st.checked_regions, st.last_crc, st.last_file_found,
               unsigned(n.owners), unsigned(n.invalidations), unsigned(n.revalidations),
               (unsigned long long)n.stale_blocked, (unsigned long long)n.native_dispatches,
               (unsigned long long)n.interp_dispatches);
}

// Blocks that other modules format with the C library's printf: left out of a report written
// inside a signal handler, where that is not safe.
void append_optional_blocks()
{
    // Too big for a stack, so it is static and shared by the four calls below. append_text copies
    // each result into the report before the next call overwrites it.
    static char block[1048576];
    if (s_in_signal) {
        return;
    }
    // Appended bare, without a key or comma added here, unlike the three blocks that follow. A
    // result of 0 or less leaves the block out.
    int n = dirty_ram_re954_json(block, 8192);
    if (n > 0) {
        append_text(block);
    }
    n = stack_profile_json(block, 24576);
    if (n > 0) {
        append_text("  \"stack_profile\": ");
        append_text(block);
        append_text(",\n");
    }
    n = dirty_ram_xprobe_json(block, int(sizeof block));
    if (n > 0) {
        append_text("  \"xprobe\": ");
        append_text(block);
        append_text(",\n");
    }
    n = ce_profile_json(block, 49152);
    if (n > 0) {
        append_text("  \"ce_profile\": ");
        append_text(block);
        append_text(",\n");
    }
}

void write_report() { safe_write_file(CRASH_REPORT_FILE, s_buf, size_t(s_pos)); }

// A heuristic: it judges from the bytes before v whether v could be a return address, and other
// code or data can match by chance. It reads back as far as v - 6, so the caller must ensure that
// those bytes are in readable code.
bool looks_like_call(uintptr_t v)
{
    // A direct call is opcode E8 and a 32-bit displacement, 5 bytes in all: a call at 0x1000
    // returns to 0x1005.
    if (read_byte(v - 5) == 0xE8) {
        return true;
    }
    // An indirect call through a RIP-relative pointer is FF 15 and a 32-bit displacement, 6 bytes
    // in all.
    if (read_byte(v - 6) == 0xFF && read_byte(v - 5) == 0x15) {
        return true;
    }
    if (read_byte(v - 3) == 0xFF) {
        const uint8_t m = read_byte(v - 2);
        if ((m >= 0xD0 && m <= 0xD7) || (m >= 0x10 && m <= 0x17)) {
            return true;
        }
    }
    if (read_byte(v - 4) == 0xFF) {
        const uint8_t m = read_byte(v - 3);
        if (m >= 0x50 && m <= 0x57) {
            return true;
        }
    }
    return false;
}

// No frames are unwound. Every aligned word from the start address up to the top of the stack is
// tested as a return address into this program's own code, so leftovers of finished calls can
// appear too. Matches are printed in stack order as runs and also counted in a histogram.
KV_RAW_MEMORY_READS void append_native_stack(const CrashSignalContext* c)
{
    const CrashImage image = crash_signals_image();
    append_fmt("  \"native_stack\": {\n    \"module_base\": \"0x%llX\",\n    \"text_lo_rva\": \"0x%llX\",\n"
               "    \"text_hi_rva\": \"0x%llX\",\n    \"frames\": [",
               (unsigned long long)image.base, (unsigned long long)image.text_lo, (unsigned long long)image.text_hi);
    volatile uint64_t local = 0;
    // The start is the saved rsp when there is a signal context, else the stack pointer noted for
    // an abort, else this function's own frame. A handler may run on another stack, where a walk
    // from its own frame would miss the crashing code.
    uintptr_t start = s_interrupted_sp != 0 ? s_interrupted_sp : uintptr_t(&local);
    if (c != nullptr) {
        start = uintptr_t(static_cast<const ucontext_t*>(c->ucontext)->uc_mcontext.gregs[REG_RSP]);
    }
    start &= ~uintptr_t(7);
    uintptr_t lo = 0;
    uintptr_t hi = 0;
    thread_stack_bounds(start, &lo, &hi);
    if (s_fault_in_walk) {
        // An unmapped page (not a null pointer, which the undefined-behaviour checker stops at).
        *reinterpret_cast<volatile int*>(uintptr_t(local) + 8) = 1;
    }
    const uintptr_t text_lo = image.base + image.text_lo;
    const uintptr_t text_hi = image.base + image.text_hi;
    int matches = 0;
    int runs = 0;
    uint32_t run_rva = 0;
    int run_len = 0;
    uint32_t hist_rva[kHistogramSlots];
    uint32_t hist_n[kHistogramSlots];
    int hist_count = 0;
    uintptr_t region_end = 0;
    for (uintptr_t at = start; hi != 0 && at + 8 <= hi && matches < kNativeMatchesMax; at += 8) {
        // The map is looked up only on entering a new mapping. region_end begins at 0, so the
        // first slot always triggers the lookup, and the walk ends at the first unmapped or
        // unreadable gap.
        if (at >= region_end) {
            const ProcessRegion* r = process_map_find(at);
            if (r == nullptr || !r->readable) {
                break;
            }
            region_end = r->end;
        }
        const uintptr_t v = uintptr_t(read_slot(at));
        // An empty text range matches nothing. The margin of 7 keeps the reads in looks_like_call,
        // which go back up to 6 bytes, inside the text.
        if (image.text_hi <= image.text_lo || v < text_lo + 7 || v >= text_hi || !looks_like_call(v)) {
            continue;
        }
        ++matches;
        const uint32_t rva = uint32_t(v - image.base);
        int h = 0;
        // The first 24 distinct addresses get a slot. Later ones still count in matches but not in
        // the histogram, so it is not a list of the most frequent.
        while (h < hist_count && hist_rva[h] != rva) {
            ++h;
        }
        if (h < hist_count) {
            ++hist_n[h];
        } else if (hist_count < kHistogramSlots) {
            hist_rva[hist_count] = rva;
            hist_n[hist_count++] = 1;
        }
        // Deep recursion shrinks to one entry. Matches A A A B A print as A 3, B 1, A 1, while the
        // histogram holds A 4 and B 1. Words that are not return addresses don't break a run.
        if (run_len > 0 && rva == run_rva) {
            ++run_len;
            continue;
        }
        // A run is printed once a different address follows it. Past kNativeRunsMax the printing
        // stops but the walk goes on, so the total and the histogram still grow.
        if (run_len > 0 && runs < kNativeRunsMax) {
            append_fmt("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_len);
            ++runs;
        }
        run_rva = rva;
        run_len = 1;
    }
    // The last run has no successor to print it, so it is written here.
    if (run_len > 0 && runs < kNativeRunsMax) {
        append_fmt("%s{\"rva\":\"0x%X\",\"n\":%d}", runs ? "," : "", run_rva, run_len);
        ++runs;
    }
    append_fmt("],\n    \"total_frames\": %d,\n    \"runs_emitted\": %d,\n    \"histogram\": [", matches, runs);
    for (int h = 0; h < hist_count; ++h) {
        append_fmt("%s{\"rva\":\"0x%X\",\"n\":%u}", h ? "," : "", hist_rva[h], hist_n[h]);
    }
    append_text("]\n  },\n");
}

void append_tails()
{
    const uint64_t dtotal = crash_trace_dispatch_seq_get();
    // The sequence value is the total so far, and the last 256 entries are listed oldest first. A
    // total of 1000 reads 744 to 999; a total of 10 reads 0 to 9.
    uint64_t dcount = dtotal < 256 ? dtotal : 256;
    append_fmt("  \"dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"addrs\": [",
               (unsigned long long)dtotal, int(dcount));
    for (uint64_t k = 0; k < dcount; ++k) {
        append_fmt("%s\"0x%08X\"", k ? "," : "", crash_trace_dispatch_ring_get(dtotal - dcount + k));
    }
    append_text("]\n  },\n");

    const uint64_t utotal = crash_trace_unknown_seq_get();
    // Same scheme with 50 entries: a total of 60 reads 10 to 59.
    const uint64_t ucount = utotal < 50 ? utotal : 50;
    append_fmt("  \"unknown_dispatch_tail\": {\n    \"total\": %llu,\n    \"count\": %d,\n    \"entries\": [",
               (unsigned long long)utotal, int(ucount));
    for (uint64_t k = 0; k < ucount; ++k) {
        UnknownDispatchRecord r{};
        crash_trace_unknown_get(&r, utotal - ucount + k);
        append_fmt("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"phys\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\","
                   "\"a1\":\"0x%08X\",\"frame\":%u}",
                   k ? "," : "", (unsigned long long)r.seq, r.addr, r.phys, r.ra, r.a0, r.a1, r.frame);
    }
    append_text("]\n  },\n");
    // The interpreter keeps no block log in this program: the tail is always empty.
    append_text("  \"dirty_block_tail\": {\n    \"total\": 0,\n    \"count\": 0,\n    \"entries\": [");
    // The last member, so no comma follows, and the next line closes the object opened in
    // append_header.
    append_text("]\n  }\n");
    append_text("}\n");
}

// The caller must hold the report guard, since s_buf and s_pos are rebuilt from the start. The
// steps that can't be redone after a failure come first and the risky stack walk comes late.
void build_and_write(const char* reason, const CrashSignalContext* c)
{
    s_pos = 0;
    s_buf[0] = '\0';
    // Must come before the blocks below, whose address lookups all use this snapshot.
    process_map_read();
    append_header(reason);
    if (c != nullptr) {
        append_exception(*c);
    }
    append_cpu();
    append_peeks();
    append_overlay_loader();
    // Nothing records the recent functions or a recursing function in this program.
    append_text("  \"recursion_func\": \"0x00000000\",\n  \"recent_fn\": {\n    \"total\": 0,\n    \"count\": 0,\n"
                "    \"addrs\": []\n  },\n");
    append_optional_blocks();

    // The safety copy: a whole file exists even if the stack walk below crashes.
    static const char kClose[] = "  \"native_stack\": null\n}\n";
    if (s_pos + sizeof kClose - 1 <= kBufBytes - 1) {
        // s_pos is not advanced, so the real native_stack block overwrites this ending. The copy
        // includes the terminator, but the file gets only the text.
        std::memcpy(s_buf + s_pos, kClose, sizeof kClose);
        safe_write_file(CRASH_REPORT_FILE, s_buf, size_t(s_pos + sizeof kClose - 1));
    }
    // If this faults, the handler runs on the thread that still holds the guard, its own dump is
    // refused, and the safety copy stays on disk.
    append_native_stack(c);
    append_tails();
    write_report();
}

// Only the first thread that ends the process reports: a crash on another thread meanwhile waits
// for the process to end rather than write over a report that is being finished.
bool claim_ending()
{
    const long self = crash_signals_thread_id();
    long expected = 0;
    // A failed exchange loads the current owner into expected. Finding its own id there, a thread
    // that crashes during its own fatal halt may go on.
    if (s_ending_thread.compare_exchange_strong(expected, self) || expected == self) {
        return true;
    }
    return false;
}

void on_fatal_signal(int sig, siginfo_t* info, void* ucontext)
{
    const int saved_errno = errno;
    if (!claim_ending()) {
        crash_sleep_ms(kOtherThreadEndsMs);
        crash_signals_reraise(sig);
    }
    s_in_signal = true;
    // An abort is raised by software, so it is reported without the exception block. With no
    // context passed on, the interrupted stack pointer has to reach the stack walk through
    // s_interrupted_sp.
    if (sig == SIGABRT) {
        s_interrupted_sp = uintptr_t(static_cast<const ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RSP]);
        safe_snprintf(s_signal_reason, sizeof s_signal_reason, "signal_%d", sig);
        psx_crash_trace_dump(s_signal_reason, nullptr);
        psx_fatal_reason_note(s_signal_reason);
        freeze_heartbeat_fatal_dump(s_signal_reason);
    } else {
        // Lives on this frame and is used only while the dump runs.
        const CrashSignalContext c{sig, info, ucontext};
        psx_crash_trace_dump("seh", &c);
        psx_fatal_reason_note("seh");
        freeze_heartbeat_fatal_dump("seh");
    }
    errno = saved_errno;
    crash_signals_reraise(sig);
}

}  // namespace

int crash_peek_guest(uint32_t addr, int len, const uint8_t** out)
{
    *out = nullptr;
    if (len <= 0) {
        return 0;
    }
    // The mask removes the segment bits, so 0x9F800010 gives offset 0x10. Addresses below the
    // scratchpad wrap to huge unsigned values, which lets one comparison check both ends.
    const uint32_t pad_off = (addr & 0x1FFFFFFFu) - 0x1F800000u;
    if (pad_off < PSX_SCRATCHPAD_BYTES) {
        const uint8_t* pad = memory_get_scratchpad_ptr();
        if (pad == nullptr) {
            return 0;
        }
        *out = pad + pad_off;
        const uint32_t left = PSX_SCRATCHPAD_BYTES - pad_off;
        return int(uint32_t(len) < left ? uint32_t(len) : left);
    }
    // Accepts physical addresses below 8 MiB, where the 2 MiB of RAM repeats: 0x80200010 reads
    // offset 0x10. A peek doesn't run on into the next repeat, so 64 bytes asked at 0x801FFFF0
    // give 16.
    if ((addr & 0x1F800000u) == 0) {
        if (g_psx_ram == nullptr) {
            return 0;
        }
        const uint32_t off = addr & 0x1FFFFFu;
        *out = g_psx_ram + off;
        const uint32_t left = kRamBytes - off;
        return int(uint32_t(len) < left ? uint32_t(len) : left);
    }
    return 0;
}

void psx_crash_trace_dump(const char* reason, const void* exception_info)
{
    if (!take_guard()) {
        return;
    }
    build_and_write(reason, static_cast<const CrashSignalContext*>(exception_info));
    release_guard();
}

void psx_atexit_handler()
{
    // A fatal stop has already written its report, which this would replace. The atomic load is
    // needed because another thread may be setting the pointer.
    if (__atomic_load_n(&g_psx_fatal_reason, __ATOMIC_ACQUIRE) == nullptr) {
        psx_crash_trace_dump("atexit", nullptr);
    }
}

void psx_crash_trace_install_handlers()
{
    static bool installed = false;
    // A second registration would make the exit handler run twice.
    if (installed) {
        return;
    }
    installed = true;
    crash_signals_install(on_fatal_signal);
    std::atexit(psx_atexit_handler);
}

[[noreturn]] void psx_fatal_halt(const char* reason)
{
    if (s_halted.exchange(1) != 0) {
        // A fatal condition raised while the first is reported (from an exit handler, say).
        std::_Exit(1);
    }
    // Names this thread as the one ending the process, so that a crash on another thread waits
    // instead of reporting.
    claim_ending();
    const char* text = reason ? reason : "(fatal)";
    // Noted before std::exit runs the exit handler, which then finds a reason and leaves this
    // report in place.
    psx_fatal_reason_note(text);
    psx_log_err("%s", text);
    psx_crash_trace_dump(text, nullptr);
    freeze_heartbeat_fatal_dump(text);
    int listening = 0;
    int port = 0;
    debug_server_get_status(&listening, &port, nullptr);
    // With the debug server listening the process does not exit here: this thread keeps serving it
    // so the stopped state can be queried. The 1 ms sleep keeps the loop from using a whole core.
    if (listening) {
        std::fprintf(stderr,
                     "FATAL: %s \xE2\x80\x94 emulation halted; TCP debug server stays live on port %d for "
                     "post-mortem ring queries.\n",
                     text, port);
        std::fflush(stderr);
        for (;;) {
            debug_server_poll();
            crash_sleep_ms(1);
        }
    }
    std::fflush(nullptr);
    // exit, not _Exit: handlers registered at exit flush the user's buffered files.
    std::exit(1);
}

// Stays in effect for later walks until it is called with 0.
void crash_report_fault_in_stack_walk_for_test(int on) { s_fault_in_walk = on; }

bool crash_jal_target(uint32_t ra, uint32_t* target)
{
    // The jump is two words before ra, ahead of its delay slot; a smaller ra would wrap around.
    if (ra < 8) {
        return false;
    }
    const uint8_t* bytes = nullptr;
    if (crash_peek_guest(ra - 8, 4, &bytes) != 4) {
        return false;
    }
    uint32_t word = 0;
    std::memcpy(&word, bytes, 4);
    // The top six bits are the opcode, 2 for J and 3 for JAL. The rest is a word index within the
    // current 256 MiB: with ra 0x80012348, the word 0x0C004000 has opcode 3 and gives target
    // 0x80010000.
    if ((word >> 26) != 2 && (word >> 26) != 3) {
        return false;
    }
    *target = ((word * 4) & 0x0FFFFFFCu) | ((ra - 8) & 0xF0000000u);
    return true;
}

// cap must be at least 1, since the terminator is always written. A null src gives an empty
// string.
void crash_escape_text(const char* src, char* dst, size_t cap, bool controls_to_blank)
{
    size_t n = 0;
    for (const char* p = src ? src : ""; *p; ++p) {
        char c = *p;
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // treated as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            if (!controls_to_blank) {
                continue;
            }
            c = ' ';
        }
        const size_t need = (c == '"' || c == '\\') ? 2 : 1;
        // The backslash and its character are counted together, so an escape is never cut in half.
        // With cap 4, the text ab" stops after ab, because 2 + 2 is more than 3.
        if (n + need > cap - 1) {
            break;
        }
        if (need == 2) {
            dst[n++] = '\\';
        }
        dst[n++] = c;
    }
    dst[n] = '\0';
}

void crash_sleep_ms(long ms)
{
    // 1500 ms becomes 1 s and 500000000 ns. A signal may end the sleep early, and the remainder is
    // not slept.
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

bool crash_take_owner(std::atomic<long>& owner, long wait_ms)
{
    const long self = crash_signals_thread_id();
    for (long waited = 0;; ++waited) {
        long expected = 0;
        if (owner.compare_exchange_strong(expected, self)) {
            return true;
        }
        // expected now holds the current owner. Waiting for oneself would never succeed, so that
        // case returns at once; otherwise each round sleeps 1 ms, and a wait_ms of 0 means a
        // single try.
        if (expected == self || waited >= wait_ms) {
            return false;
        }
        crash_sleep_ms(1);
    }
}
