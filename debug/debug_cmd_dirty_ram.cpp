// Debug commands over the dirty-RAM interpreter: its counters and one-record logs, the watches it
// keeps for the debugger (instruction-log freeze, register captures, call/return window, call
// probe), and the text-image guard and kernel bless beside it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/debug_handlers_ovl.h"
#include "debug/debug_output_file.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_trace_state.h"
#include "interp/dirty_ram_interp.h"
#include "interp/dirty_ram_watch.h"
#include "runtime/core/kernel_bless.h"
#include "runtime/core/text_guard.h"

namespace {

using ull = unsigned long long;

// Strips the segment bits from an address: 0x80012340 and 0xA0012340 both become 0x00012340.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// The index is the MIPS register number, so the order must not change: 4 is a0, 29 is sp and 31 is
// ra. add_regs pairs each name with gpr[i].
constexpr const char* kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                       "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                       "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// The 32 registers as members named after them, then the closing "}}".
void add_regs(DebugReplyText& text, const uint32_t (&gpr)[32])
{
    for (int i = 0; i < 32; ++i) {
        text.add("%s\"%s\":\"0x%08X\"", i == 0 ? "" : ",", kRegNames[i], gpr[i]);
    }
    // Closes two objects, the regs one and the reply around it, so a caller must have ended its
    // header with an open "regs":{ and must add nothing afterwards.
    text.add("}}");
}

// Leaves the object open so that each user can append its own members and the closing brace. It is
// a macro because the format has to be a literal to be joined with the text that follows it.
#define INSN_LOG_FORMAT                                                                                          \
    "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"next_pc\":\"0x%08X\",\"target\":\"0x%08X\","        \
    "\"before_s0\":\"0x%08X\",\"after_s0\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"v0\":\"0x%08X\","      \
    "\"v1\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"t0\":\"0x%08X\"," \
    "\"t1\":\"0x%08X\",\"t2\":\"0x%08X\""
// Must list the same 18 values in the same order as INSN_LOG_FORMAT; the separator for the leading
// %s is passed before them. The argument is evaluated once per member, so give it a plain
// reference.
#define INSN_LOG_ARGS(r)                                                                                          \
    ull(r.seq), r.pc, r.insn, r.next_pc, r.target, r.before_s0, r.after_s0, r.sp, r.ra, r.v0, r.v1, r.a0, r.a1,  \
        r.a2, r.a3, r.t0, r.t1, r.t2

// Unlike INSN_LOG_FORMAT, this one closes its object, so nothing can be appended after it.
#define FLOW_LOG_FORMAT                                                                                          \
    "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"," \
    "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}"
#define FLOW_LOG_ARGS(r) ull(r.seq), r.pc, r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.frame

// Closed like the flow format. It has no pc member, but adds t0 to t2.
#define BLOCK_LOG_FORMAT                                                                                       \
    "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\"," \
    "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"t0\":\"0x%08X\",\"t1\":\"0x%08X\",\"t2\":\"0x%08X\",\"frame\":%u}"
#define BLOCK_LOG_ARGS(r) ull(r.seq), r.target, r.ra, r.a0, r.a1, r.a2, r.a3, r.sp, r.t0, r.t1, r.t2, r.frame

// A one-record log filtered on a target window: header, the record when it passes, the count.
template <typename Record, typename Emit>
void send_target_log(int32_t id, const char* line, size_t capacity, uint64_t total, const Record& record,
                     Emit emit)
{
    // The window is half open and compared without masking: 0x80010000 to 0x80010004 takes a
    // target of 0x80010000 but not 0x80010004, nor the same place written as 0x00010000. With the
    // default bounds a target of 0xFFFFFFFF is still left out.
    const uint32_t lo = json_get_addr(line, "target_lo", 0);
    const uint32_t hi = json_get_addr(line, "target_hi", 0xFFFFFFFFu);
    DebugReplyText text;
    if (!text.open(capacity)) {
        debug_reply_error(id, "oom");
        return;
    }
    // One record is kept, so available is 0 or 1 while total goes on counting. A total of 0 means
    // the record has not been filled and must not be shown.
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\","
             "\"entries\":[",
             id, ull(total), ull(total != 0 ? 1 : 0), lo, hi);
    int emitted = 0;
    if (total != 0 && record.target >= lo && record.target < hi) {
        emit(text, record);
        emitted = 1;
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

// The log's file: "[", the record when there is one, "]".
template <typename Emit>
void dump_log_file(int32_t id, const char* line, const char* fallback, uint64_t total, Emit emit)
{
    char name[512];
    // The fallback goes in first, and a path in the request then replaces it. This relies on
    // json_get_str leaving the buffer alone when the member is absent.
    std::snprintf(name, sizeof name, "%s", fallback);
    json_get_str(line, "path", name);
    DebugOutputFile file;
    const char* error = nullptr;
    if (!file.open(name, &error)) {
        // A refused path is reported with its own reason; other open errors are folded into one
        // message.
        debug_reply_error(id, error == kDebugPathRefused ? error : "open failed");
        return;
    }
    std::string body = "[";
    if (total != 0) {
        emit(body);
    }
    body += "]\n";
    // The body is complete before the first write, and the success reply is sent only after both
    // the write and the commit have worked. A failure in either gives the same message as a failed
    // open.
    if (!file.write(body.data(), body.size()) || !file.commit()) {
        debug_reply_error(id, "open failed");
        return;
    }
    char escaped[kJsonEscapeBytes];
    // The name may come from the request, and a quote or backslash in it would break the reply if
    // it were sent unescaped.
    json_escape_string(escaped, name);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, escaped, total != 0 ? 1 : 0);
}

// Gives JSON booleans for a %s, printed without quotes.
const char* yes_no(bool v) { return v ? "true" : "false"; }

}  // namespace

void handle_dirty_ram_stats(int32_t id, const char*)
{
    DebugReplyText text;
    if (!text.open(32768)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The dirty_bitmap member is word 0 of the bitmap alone; the full set follows in
    // dirty_bitmap_words.
    text.add("{\"id\":%d,\"ok\":true,\"blocks_run\":%llu,\"insns_run\":%llu,\"aborts\":%llu,\"guard_yields\":%llu,"
             "\"native_handoffs\":%llu,\"dirty_bitmap\":\"0x%08X\",\"per_pc\":[",
             id, ull(g_dirty_ram_blocks_run), ull(g_dirty_ram_insns_run), ull(g_dirty_ram_aborts),
             ull(g_dirty_ram_guard_yields), ull(g_dirty_ram_native_handoffs), dirty_ram_get_bitmap_word(0));
    // The list leaves room for the bitmaps and the closing members that follow it.
    bool first = true;
    // The table is walked in slot order, so the list is not sorted by hits, and it ends early once
    // fewer than 2049 of the 32768 bytes are free.
    for (uint32_t i = 0; i < DIRTY_RAM_PC_TABLE_SLOTS && text.size() <= 30719; ++i) {
        const DirtyRamPcSlot& s = g_dirty_ram_pc_table[i];
        if (s.pc == 0 || s.entries == 0) {
            continue;
        }
        // The member names do not follow the fields: hits carries s.entries, while entries carries
        // s.unchained.
        text.add("%s{\"pc\":\"0x%08X\",\"hits\":%llu,\"insns\":%llu,\"entries\":%llu}", first ? "" : ",", s.pc,
                 ull(s.entries), ull(s.insns), ull(s.unchained));
        // A flag is needed instead of testing i == 0, because empty slots may be skipped before
        // the first one is written.
        first = false;
    }
    text.add("],\"dirty_bitmap_words\":[");
    for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", dirty_ram_get_bitmap_word(i));
    }
    // Both are zeroed before the call, so the members below print zeros if nothing has been filled
    // in.
    uint64_t mismatches = 0;
    PsxTextExactMismatch last = {};
    dirty_ram_text_exact_mismatch_stats(&mismatches, &last);
    text.add("],\"text_native_blocked\":%llu,\"text_diverged_pages\":%u,\"text_exact_mismatches\":%llu,"
             "\"text_exact_last_range\":\"0x%08X\",\"text_exact_last_len\":%u,\"text_exact_last_mismatch\":\"0x%08X\","
             "\"text_exact_last_live\":%u,\"text_exact_last_ref\":%u,\"text_modified_bitmap_words\":[",
             ull(dirty_ram_text_native_blocked()), dirty_ram_text_diverged_pages(), ull(mismatches), last.range_lo,
             last.range_len, last.mismatch, last.live, last.ref);
    for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", dirty_ram_text_modified_bitmap_word(i));
    }
    text.add("],\"text_diverged_bitmap_words\":[");
    for (uint32_t i = 0; i < PSX_PAGE_BITMAP_WORDS; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", dirty_ram_text_diverged_bitmap_word(i));
    }
    text.add("]}");
    text.send();
}

void handle_dirty_ram_unsupported(int32_t id, const char*)
{
    char reason[kJsonEscapeBytes];
    // The reason is free text placed inside a JSON string, so it is escaped first.
    json_escape_string(reason, g_dirty_ram_last_unsupported_reason);
    // Two running totals, aborts and midblock, followed by the details of the last unsupported
    // case alone. Earlier cases are not listed, and reading does not clear anything.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"aborts\":%llu,\"midblock\":%llu,\"entry\":\"0x%08X\","
                          "\"entry_ra\":\"0x%08X\",\"entry_sp\":\"0x%08X\",\"entry_insns\":%u,\"last_pc\":\"0x%08X\","
                          "\"last_insn\":\"0x%08X\",\"reason\":\"%s\"}",
                          id, ull(g_dirty_ram_aborts), ull(g_dirty_ram_unsupported_midblock),
                          g_dirty_ram_last_unsupported_entry, g_dirty_ram_last_unsupported_entry_ra,
                          g_dirty_ram_last_unsupported_entry_sp, uint32_t(g_dirty_ram_last_unsupported_insns),
                          g_dirty_ram_last_unsupported_pc, g_dirty_ram_last_unsupported_insn, reason);
}

void handle_dirty_insn_log(int32_t id, const char* line)
{
    const uint32_t lo = json_get_addr(line, "pc_lo", 0);
    const uint32_t hi = json_get_addr(line, "pc_hi", 0xFFFFFFFFu);
    const bool changed_only = json_get_int(line, "changed_only", 0) != 0;
    const uint64_t total = g_dirty_ram_insn_log_seq;
    // A reference to the live record, not a copy, so the filter and the formatting below both read
    // the interpreter's own storage.
    const DirtyInsnLogRecord& r = g_dirty_ram_insn_log;
    DebugReplyText text;
    // One record at most: its header and record fit in a few KiB.
    if (!text.open(4096)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
             "\"changed_only\":%d,\"entries\":[",
             id, ull(total), ull(total != 0 ? 1 : 0), lo, hi, changed_only ? 1 : 0);
    int emitted = 0;
    // The pc window is half open, as in send_target_log. The changed_only option looks at s0
    // alone: a step that altered some other register but left s0 as it was is filtered out.
    if (total != 0 && r.pc >= lo && r.pc < hi && (!changed_only || r.after_s0 != r.before_s0)) {
        // Appends the members kept out of the shared format and supplies its closing brace. The
        // leading empty string fills the separator, since there is no earlier entry.
        text.add(INSN_LOG_FORMAT ",\"at\":\"0x%08X\",\"k0\":\"0x%08X\",\"k1\":\"0x%08X\",\"current_tcb\":\"0x%08X\","
                                 "\"task_ptr\":\"0x%08X\",\"task_mode\":\"0x%08X\",\"task_submode\":\"0x%08X\","
                                 "\"frame\":%u,\"transferred\":%u}",
                 "", INSN_LOG_ARGS(r), r.at, r.k0, r.k1, r.current_tcb, r.task_ptr, r.task_mode, r.task_submode,
                 r.frame, unsigned(r.transferred));
        emitted = 1;
    }
    text.add("],\"emitted\":%d}", emitted);
    text.send();
}

void handle_dirty_flow_log(int32_t id, const char* line)
{
    // The sequence number doubles as the total, so 0 means nothing has been logged yet.
    send_target_log(id, line, 4096, g_dirty_ram_flow_log_seq, g_dirty_ram_flow_log,
                    [](DebugReplyText& text, const DirtyFlowLogRecord& r) { text.add(FLOW_LOG_FORMAT, "", FLOW_LOG_ARGS(r)); });
}

void handle_dirty_block_log(int32_t id, const char* line)
{
    send_target_log(id, line, 4096, g_dirty_ram_block_log_seq, g_dirty_ram_block_log,
                    [](DebugReplyText& text, const DirtyBlockLogRecord& r) {
                        text.add(BLOCK_LOG_FORMAT, "", BLOCK_LOG_ARGS(r));
                    });
}

void handle_dirty_insn_dump_file(int32_t id, const char* line)
{
    // The file takes the record as it is, without the pc or changed_only filters of
    // handle_dirty_insn_log, and leaves out members such as at, k0 and task_ptr.
    dump_log_file(id, line, "dirty_insn_log.json", g_dirty_ram_insn_log_seq, [](std::string& body) {
        const DirtyInsnLogRecord& r = g_dirty_ram_insn_log;
        char rec[1024];
        // The widest record comes to roughly 400 characters, so it is not cut at 1024. The brace
        // that INSN_LOG_FORMAT leaves open is closed here after the two extra members.
        std::snprintf(rec, sizeof rec, INSN_LOG_FORMAT ",\"frame\":%u,\"transferred\":%u}", "", INSN_LOG_ARGS(r),
                      r.frame, unsigned(r.transferred));
        body += rec;
    });
}

void handle_dirty_block_dump_file(int32_t id, const char* line)
{
    // As with the instruction log, the target window is not applied to the file.
    dump_log_file(id, line, "dirty_block_log.json", g_dirty_ram_block_log_seq, [](std::string& body) {
        const DirtyBlockLogRecord& r = g_dirty_ram_block_log;
        char rec[1024];
        std::snprintf(rec, sizeof rec, BLOCK_LOG_FORMAT, "", BLOCK_LOG_ARGS(r));
        body += rec;
    });
}

void handle_kernel_bless(int32_t id, const char*)
{
    PsxKernelBlessStats s = {};
    psx_kernel_bless_stats(&s);
    // Three members are renamed on the way out: entries is body_count, clean is blessed and
    // mismatch is differing.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entries\":%llu,\"clean\":%llu,\"mismatch\":%llu,\"native_hits\":%llu,"
                          "\"verifies\":%llu,\"invalidations\":%llu}",
                          id, ull(s.body_count), ull(s.blessed), ull(s.differing), ull(s.native_hits), ull(s.verifies),
                          ull(s.invalidations));
}

// One command, with the cases tried in this order: disarm, then both bounds to arm, then a lone
// nonzero lo, which is refused, then a lone lo of 0, which disarms. Anything else, including hi
// alone, changes nothing and lists the ring.
void handle_callret_watch(int32_t id, const char* line)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    const bool has_lo = trace_arg_addr(line, "lo", &lo);
    const bool has_hi = trace_arg_addr(line, "hi", &hi);
    if (json_get_int(line, "disarm", 0) != 0) {
        // An empty window from 0 to 0 stands for disarmed. Resetting the sequence as well means a
        // later listing shows no entries, though the ring's memory is not wiped.
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}", id);
        return;
    }
    if (has_lo && has_hi) {
        g_callret_lo = lo;
        g_callret_hi = hi;
        // Restarting the sequence drops records of the previous window from later listings, so
        // entries from two windows are not mixed.
        g_callret_seq = 0;
        // A window with hi at or below lo is stored all the same and answered with ok, so the
        // armed member and the note are what tell the client that nothing will be recorded.
        const bool armed = lo < hi;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id, lo, hi,
                              yes_no(armed), armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
        return;
    }
    // Refused before any global is touched, so a window that was already armed keeps recording.
    // The reply reports that window, not the request.
    if (has_lo && lo != 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\","
                              "\"hi\":\"0x%08X\",\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to "
                              "stop; window left unchanged\"}",
                              id, yes_no(callret_armed()), g_callret_lo, g_callret_hi);
        return;
    }
    // Only lo equal to 0 can reach this point, because a nonzero one has returned above.
    if (has_lo) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\","
                              "\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"}",
                              id);
        return;
    }
    const uint64_t total = g_callret_seq;
    // The listing covers what the ring still holds: when the total is 10 past the ring size, it
    // starts at sequence 10 and takes one full ring. As count never exceeds total, total - count
    // below cannot wrap.
    const uint64_t count = total < CALLRET_RING_SIZE ? total : CALLRET_RING_SIZE;
    // One extra 512-byte share is for the header, which also gives an empty listing a buffer.
    const size_t capacity = size_t(count + 1) * 512;
    DebugReplyText text;
    if (!text.open(capacity)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[", id,
             yes_no(callret_armed()), g_callret_lo, g_callret_hi, ull(total));
    // Runs from oldest to newest and begins a record only with at least 600 bytes free, so if
    // space ran short it would be the newest records that were left out.
    for (uint64_t seq = total - count; seq < total && capacity - text.size() >= 600; ++seq) {
        const CallRetRecord& r = g_callret_ring[seq % CALLRET_RING_SIZE];
        // The record keeps one flag for a pending return-from-exception escape.
        text.add("%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                 "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                 "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,\"rfe\":%u,"
                 "\"esc\":%u,\"in_exc\":%u,\"dstatic\":%u,\"dblocks\":%u,\"dexc\":%u,\"last_func\":\"0x%08X\"}",
                 seq == total - count ? "" : ",", ull(r.cycle), r.frame, r.site, r.target, r.code, r.sp, r.ra, r.s0,
                 r.s3, r.end_pc, r.end_ra, r.end_sp, r.end_s0, r.end_s3, r.end_v0, r.bail, unsigned(r.escape != 0),
                 unsigned(r.escape != 0), r.in_exc, r.d_static, r.d_blocks, uint32_t(r.d_progress), r.func);
    }
    text.add("]}");
    text.send();
}

void handle_insn_freeze(int32_t id, const char* line)
{
    uint32_t addr = 0;
    // Without an address the earlier one stays, but the rest of the handler still runs and arms it
    // afresh. The address is stored without segment bits, so 0x80012340 is echoed as 0x00012340.
    if (trace_arg_addr(line, "addr", &addr)) {
        g_insn_freeze_addr = addr & kPhys;
    }
    // An omitted nth goes back to 1 and does not keep the previous setting.
    g_insn_freeze_nth = uint32_t(json_get_int(line, "nth", 1));
    // The hit count restarts together with the frozen flag; otherwise hits from an earlier run
    // would count towards the new nth.
    g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_insn_freeze_addr,
                          g_insn_freeze_nth);
}

void handle_insn_freeze_status(int32_t id, const char*)
{
    // Reads state without changing it. Comparing insn_log_seq across two replies shows whether the
    // instruction log is still advancing.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%d,"
                          "\"insn_log_seq\":%llu}",
                          id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen != 0 ? 1 : 0,
                          ull(g_dirty_ram_insn_log_seq));
}

void handle_insn_freeze_target(int32_t id, const char* line)
{
    uint32_t target = 0;
    // Unlike the address in handle_insn_freeze, the target is stored as given, segment bits
    // included.
    if (trace_arg_addr(line, "target", &target)) {
        g_insn_freeze_on_target = target;
    }
    g_insn_log_frozen = 0;
    // Marks the old snapshot as stale even when no target was passed. Its registers stay in place,
    // so the valid member is what tells a reader whether they count.
    g_freeze_snap_valid = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_insn_freeze_on_target);
}

void handle_insn_freeze_snapshot(int32_t id, const char*)
{
    DebugReplyText text;
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The stored values are sent whether or not valid is set, so a client must check that member
    // first. The header ends inside the open regs object, which add_regs closes.
    text.add("{\"id\":%d,\"ok\":true,\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
             "\"target\":\"0x%08X\",\"regs\":{",
             id, g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb, g_insn_freeze_on_target);
    add_regs(text, g_freeze_snap_gpr);
    text.send();
}

void handle_ra_load_watch(int32_t id, const char* line)
{
    uint32_t value = 0;
    // A request with a value sets the watch and discards the earlier capture; one without it just
    // reads back the current state, which makes this command both setter and query.
    if (trace_arg_addr(line, "value", &value)) {
        g_ra_load_watch = value;
        g_ra_load_snap_valid = 0;
    }
    DebugReplyText text;
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%d,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
             "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\",\"regs\":{",
             id, g_ra_load_watch, g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn,
             g_ra_load_snap_before_ra, g_ra_load_snap_srcaddr);
    add_regs(text, g_ra_load_snap_gpr);
    text.send();
}

void handle_s3_smear_watch(int32_t id, const char* line)
{
    uint32_t lo = 0;
    // Only lo triggers a change: hi or excl sent without it is ignored. When lo is given, an
    // omitted hi becomes 0, so lo 0x1000 alone leaves the window empty and armed false.
    if (trace_arg_addr(line, "lo", &lo)) {
        g_s3_smear_lo = lo;
        g_s3_smear_hi = json_get_addr(line, "hi", 0);
        g_s3_smear_excl = json_get_addr(line, "excl", 0);
        g_s3_smear_valid = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                          "\"valid\":%d,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\",\"s3_new\":\"0x%08X\","
                          "\"call_target\":\"0x%08X\",\"frame\":%u}",
                          id, yes_no(g_s3_smear_lo < g_s3_smear_hi), g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl,
                          g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new,
                          g_s3_smear_tgt, g_s3_smear_frame);
}

void handle_dirty_insn_gate(int32_t id, const char* line)
{
    uint32_t v = 0;
    // Each bound is updated on its own, so one can be moved while the other stays, and a request
    // with neither simply reports the gate.
    if (trace_arg_addr(line, "lo", &v)) {
        g_insn_gate_lo = v;
    }
    if (trace_arg_addr(line, "hi", &v)) {
        g_insn_gate_hi = v;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_insn_gate_lo,
                          g_insn_gate_hi);
}

void handle_xprobe_arm(int32_t id, const char* line)
{
    // Omitted arguments become 0 and are passed on, so even an empty request arms the probe and
    // does not act as a query. The reply echoes the values sent to the interpreter, not ones read
    // back from it.
    const int32_t frame_trip = json_get_int(line, "frame_trip", 0);
    const int32_t stk_kb = json_get_int(line, "stk_kb", 0);
    const int32_t warmup = json_get_int(line, "warmup", 0);
    dirty_ram_xprobe_arm(frame_trip, stk_kb, warmup);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, frame_trip, stk_kb,
                          warmup);
}

void handle_xprobe_watch(int32_t id, const char* line)
{
    char targets[512];
    // The string is handed over whole for the interpreter to parse, and the buffer is read only
    // when the member was present.
    if (json_get_str(line, "targets", targets) != nullptr) {
        dirty_ram_xprobe_watch_set(targets);
    }
    // The list is read back from the interpreter and not echoed from the request, so the reply
    // shows the watches it actually holds, also when no targets were passed.
    const int count = dirty_ram_xprobe_watch_count();
    std::string list;
    // An item is at most 13 characters, so the list ends at 756 or fewer. The count member is not
    // cut with it and may exceed the number of addresses shown.
    for (int i = 0; i < count && list.size() <= 743; ++i) {
        uint32_t addr = 0;
        if (dirty_ram_xprobe_watch_get(i, &addr) == 0) {
            break;
        }
        char piece[16];
        std::snprintf(piece, sizeof piece, "%s\"0x%08X\"", i == 0 ? "" : ",", addr);
        list += piece;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list.c_str(),
                          count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty "
                                       "regardless of what the game calls; pass targets=0x... to watch\""
                                     : "");
}

void handle_xprobe(int32_t id, const char*)
{
    // Static to keep 56000 bytes off the stack. Calls share the buffer, so two must not run at the
    // same time.
    static char buf[56000];
    const int n = dirty_ram_xprobe_json(buf, int(sizeof buf));
    // A negative result becomes length 0, and one that reaches the buffer size is cut to 55999,
    // which leaves room for the terminator written next.
    const size_t len = n < 0 ? 0 : (size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
    buf[len] = '\0';
    // The text is already JSON, so it goes in without quotes or escaping; an empty result is sent
    // as null to keep the reply valid.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, len == 0 ? "null" : buf);
}
