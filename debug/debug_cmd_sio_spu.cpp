// Debug commands over the serial port with its pads and memory cards, the card images, the SPU
// and the audio path: state, the rings these devices keep, hex views of card images and sound
// RAM, and a WAV dump of the audio trace.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "debug/debug_output_file.h"
#include "debug/debug_trace_state.h"
#include "frontend/psx_sdl_audio.h"
#include "sio/sio.h"
#include "spu/audio_trace.h"
#include "spu/spu.h"

namespace {

// The tables are indexed by the codes stored in the ring entries, so the position of a name is its
// meaning. Inserting one in the middle would relabel every later code; new names go at the end, in
// step with the code that records them.
const char* const kHandoffNames[] = {"?", "probe_abort", "b7_set", "b7_clear", "tx", "card_ack", "unstick",
                                     "select_flush_ack", "ack_deferred_istat7", "nest_irq_pulse", "b7_hold"};
const char* const kIrqSourceNames[] = {nullptr, "card", "pad"};
const char* const kBusOwnerNames[] = {"none", "card", "pad"};
const char* const kBreakNames[] = {nullptr, "idle", "mode_clear", "capped"};
const char* const kSpuEventNames[] = {"?", "KEYON", "KEYOFF", "END_STOP", "END_LOOP", "IRQ"};
const char* const kAudioEventNames[] = {"?", "REG", "RENDER", "SKIP", "UNDERRUN", "MUTE", "UNMUTE", "CD_PUSH",
                                        "DMA", "XA_ZERO", "SINK_DROP"};
const char* const kTxnEndNames[] = {"open", "success", "abort_reselect", "abort_reset", "abort_slot", "abort_bad_cmd",
                                    "abort_other"};

// The table's length is deduced from the array and passed along with the code, so a table that
// grows needs no count kept up by hand. `other` is the text for a code without a name.
template <size_t N>
const char* name_of(const char* const (&names)[N], uint32_t code, const char* other)
{
    return device_code_name(names, N, code, other);
}

// Formats one byte exchange. The caller supplies the separator, empty for the first entry and a
// comma after that, because entries are sent one by one. Both callers open 512 bytes for it, and
// an added member has to fit in that.
void add_sio_trace_entry(DebugReplyText& text, const char* sep, const SioTraceEntry& e)
{
    text.add("%s{\"seq\":%u,\"tx\":\"0x%02X\",\"rx\":\"0x%02X\",\"mc_pre\":%u,\"mc_post\":%u,\"dev_pre\":%u,"
             "\"dev_post\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"abort\":%u,\"irq_cd\":%u,\"in_exc\":%u,"
             "\"ctr\":%u,\"sr\":\"0x%08X\",\"slot0\":%u,\"slot1\":%u}",
             sep, e.seq, e.tx, e.rx, e.card_before, e.card_after, e.device_before, e.device_after, e.ctrl, e.func,
             e.card_abort, e.countdown, e.in_exception, e.ram_7514, e.cop0_sr, e.slot_state[0], e.slot_state[1]);
}

// As with the byte trace, the text has to fit the 512 bytes its callers open. byte_seq is the
// number that sio_irq_window searches by, while seq numbers the interrupt entries themselves.
void add_sio_irq_entry(DebugReplyText& text, const char* sep, const SioIrqEntry& e)
{
    text.add("%s{\"seq\":%u,\"src\":\"%s\",\"slot\":%u,\"delay\":%u,\"byte_seq\":%u,\"mc_state\":%u,"
             "\"active_device\":%u,\"ctrl\":\"0x%04X\",\"func\":\"0x%08X\",\"counter_7514\":%u,"
             "\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\"}",
             sep, e.seq, name_of(kIrqSourceNames, e.source, "unknown"), e.slot, e.delay, e.byte_seq, e.card_state,
             e.active_device, e.ctrl & 0xFFFFu, e.func, e.ram_7514, e.istat_before, e.istat_after);
}

// One card transaction (the shared form of every transaction dump).
void add_card_txn(DebugReplyText& text, const char* sep, const SioCardTxn& t, bool live)
{
    text.add("%s{\"txn_seq\":%u,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":\"0x%04X\",\"bytes\":%u,\"acks\":%u,"
             "\"start_byte_seq\":%u,\"end_byte_seq\":%u,\"start_func\":\"0x%08X\",\"end_func\":\"0x%08X\","
             "\"end_reason\":\"%s\",\"terminal_state\":%u,\"live\":%s,\"tx\":[",
             sep, t.number, t.port, t.cmd, uint16_t(t.sector), t.bytes, t.answered, t.seq_open, t.seq_last,
             t.func_open, t.func_close, name_of(kTxnEndNames, t.close_kind, "unknown"), t.close_state,
             live ? "true" : "false");
    // The listing stops at 256 bytes while "bytes" above gives the full count: a transaction of
    // 300 bytes reports 300 and lists 256 in each direction. At 7 characters a byte the two lists
    // take up to 3584, within the 8192 that card_txn_dump opens.
    const uint32_t n = t.bytes < 256 ? t.bytes : 256;
    for (uint32_t i = 0; i < n; ++i) {
        text.add("%s\"0x%02X\"", i == 0 ? "" : ",", t.tx[i]);
    }
    text.add("],\"rx\":[");
    for (uint32_t i = 0; i < n; ++i) {
        text.add("%s\"0x%02X\"", i == 0 ? "" : ",", t.rx[i]);
    }
    text.add("]}");
}

// The lower bound of a window around `want`: `before` back (a negative one counts as 0), not
// below `floor`; the upper bound `after` on (`want` itself for a negative one).
uint64_t window_lo(uint64_t want, int32_t before, uint64_t floor)
{
    const uint64_t back = before < 0 ? 0 : uint64_t(before);
    // Compared before subtracting because the values are unsigned: going 8 back from 5 gives 0
    // here and not a huge number. With want 100, 8 back and a floor of 95 the result is 95.
    const uint64_t lo = back >= want ? 0 : want - back;
    return lo > floor ? lo : floor;
}
// Cannot overflow, since its callers derive both numbers from 32-bit arguments.
uint64_t window_hi(uint64_t want, int32_t after) { return after < 0 ? want : want + uint64_t(after); }

// The failure form of the SPU and audio commands, whose key is "err".
void reply_err(int32_t id, const char* message)
{
    // The message is inserted without escaping, so it must not contain quotes or backslashes.
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"err\":\"%s\"}", id, message);
}

}  // namespace

// --- Serial port. ---

void handle_sio_state(int32_t id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_stat\":\"0x%04X\",\"sio_ctrl\":\"0x%04X\",\"sio_rx\":\"0x%02X\","
        "\"pad_buttons\":\"0x%04X\",\"mc_probes\":%llu,\"mc_acks\":%llu,\"mc_cmds\":%llu,\"mc_reads\":%llu,"
        "\"mc_read_done\":%llu,\"mc_last_caller\":\"0x%08X\",\"mc_aborts\":%llu,\"mc_abort_state\":%d,"
        "\"mc_abort_ctrl\":\"0x%04X\",\"mc_max_state\":%d,\"tx_writes\":%llu,\"tx_gated\":%llu,"
        "\"last_ctrl_on_tx\":\"0x%04X\"}",
        id, sio_peek_stat(), sio_peek_ctrl(), sio_peek_rx_data(), sio_get_pad_buttons(),
        (unsigned long long)sio_get_mc_probe_count(), (unsigned long long)sio_get_mc_ack_count(),
        (unsigned long long)sio_get_mc_cmd_count(), (unsigned long long)sio_get_mc_read_count(),
        (unsigned long long)sio_get_mc_read_done(), sio_get_mc_last_caller(), (unsigned long long)sio_get_mc_abort_count(),
        sio_get_mc_abort_state(), sio_get_mc_abort_ctrl(), sio_get_mc_max_state(),
        (unsigned long long)sio_get_tx_writes(), (unsigned long long)sio_get_tx_gated(), sio_get_last_ctrl_on_tx());
}

void handle_pace_state(int32_t id, const char*)
{
    SioPaceState p{};
    sio_get_pace_state(&p);
    // Negative counts are shown as 0; without the test, -3 would turn into 18446744073709551613 in
    // the unsigned format.
    const auto u = [](int64_t v) { return (unsigned long long)(v < 0 ? 0 : v); };
    // The two 0ull arguments fill tx_writes_dropped_cross_device and cross_device_pad_during_card,
    // which are fixed at zero. Format and arguments pair up by position alone, so a member has to
    // be added to both at the same place.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"sio_model\":\"%s\",\"sio_quantum_cycles\":%llu,\"timing_active\":%d,"
        "\"shift_active\":%llu,\"shift_remaining\":%llu,\"tx_buffered\":%llu,\"ack_active\":%llu,\"ack_remaining\":%llu,"
        "\"bus_owner\":\"%s\",\"bus_byte_index\":%llu,\"tx_writes_buffered\":%llu,\"tx_writes_dropped_busy\":%llu,"
        "\"tx_writes_dropped_cross_device\":%llu,\"tx_buffer_promoted\":%llu,\"tx_buffer_promoted_during_card\":%llu,"
        "\"pad_byte_processed_in_card_data\":%llu,\"cross_device_pad_during_card\":%llu}\n",
        id, p.constant_one != 0 ? "cycle_paced" : "access_legacy", (unsigned long long)p.quantum, g_sio_timing_active,
        u(p.shift_active), u(p.shift_remaining), u(p.tx_buffered), u(p.pending_ack), u(p.ack_remaining),
        name_of(kBusOwnerNames, p.bus_owner, "unknown"), (unsigned long long)p.bus_byte_index,
        (unsigned long long)p.tx_buffered_writes, (unsigned long long)p.tx_dropped_writes, 0ull,
        (unsigned long long)p.buffered_promoted, (unsigned long long)p.buffered_promoted_card,
        (unsigned long long)p.pad_address_during_card_data, 0ull);
}

// The port runs no bursts of its own; the record it keeps is all zeros.
void handle_sio_burst_stats(int32_t id, const char*)
{
    SioBurstStats b{};
    sio_get_burst_stats(&b);
    // The break counters are constants inside the format text, and the reason is looked up with
    // code 0, whose table entry is null. The remaining numbers come from the record.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"calls\":%llu,\"iters_total\":%llu,\"iter_max\":%llu,"
                          "\"break_idle\":0,\"break_mode_clear\":0,\"break_capped\":0,\"fires_in_burst\":0,"
                          "\"last_iters\":%llu,\"last_break_reason\":\"%s\"}\n",
                          id, (unsigned long long)b.bursts, (unsigned long long)b.bytes, (unsigned long long)b.longest,
                          (unsigned long long)b.last_cycles, name_of(kBreakNames, 0, "n/a"));
}

void handle_sio_arm_audit(int32_t id, const char*)
{
    // Indexed by the ARM_AUDIT_ constants, which therefore have to stay within 0 to 2.
    SioArmAudit audit[3] = {};
    sio_get_card_arm_audit(audit);
    DebugReplyText text;
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"countdown_after_last_card\":%u,\"by_device\":{", id,
             sio_get_card_arm_countdown_after());
    // Sets the order of the reply, card, pad, none, whatever values the constants have.
    const struct {
        const char* name;
        int kind;
    } order[] = {{"card", ARM_AUDIT_CARD}, {"pad", ARM_AUDIT_PAD}, {"none", ARM_AUDIT_NONE}};
    for (int i = 0; i < 3; ++i) {
        const SioArmAudit& a = audit[order[i].kind];
        text.add("%s\"%s\":{\"tx_total\":%llu,\"armed\":%llu,\"no_ack\":%llu,\"no_ackirqen\":%llu,"
                 "\"ctrl_last\":\"0x%04X\",\"stat_pre_last\":\"0x%04X\",\"stat_post_last\":\"0x%04X\"}",
                 i == 0 ? "" : ",", order[i].name, (unsigned long long)a.armed, (unsigned long long)a.irq_enabled,
                 (unsigned long long)a.not_acknowledged, (unsigned long long)a.acknowledged_bit12_clear, a.last_ctrl,
                 a.last_stat_before, a.last_stat_after);
    }
    text.add("}}\n");
    text.send();
}

void handle_sio_trace(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 64, 1, int32_t(SIO_TRACE_ENTRIES));
    uint32_t head = 0;
    const SioTraceEntry* ring = sio_get_trace(&head);
    // A missing ring is treated as an empty one: with a total of 0, head_window is told that there
    // is nothing to show.
    const uint64_t total = ring != nullptr ? sio_get_trace_total() : 0;
    const HeadWindow window = head_window(uint64_t(count), total, SIO_TRACE_ENTRIES, head);
    // The reply leaves in pieces, first this opening, then the entries, then the closing brackets,
    // and is valid JSON only once the last has gone. Code after this point must not return early
    // or send an error, or the client is left inside an open array.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"entries\":[", id,
                          (unsigned long long)total, window.shown);
    for (uint32_t k = 0; k < window.shown; ++k) {
        DebugReplyText text;  // one entry at a time
        if (!text.open(512)) {
            // Leaves the loop and not the function, so the closing brackets are still sent.
            break;
        }
        add_sio_trace_entry(text, k == 0 ? "" : ",", ring[window.slot(k)]);
        text.send();
    }
    debug_server_send_line("]}\n");
}

void handle_sio_trace_window(int32_t id, const char* line)
{
    const int32_t seq = json_get_int(line, "seq", -1);
    char probe[32];
    // Presence is tested on its own, because the default of -1 looks the same as a sequence number
    // of -1 sent by the client. A negative number is accepted and counts as 0 further down.
    if (json_get_str(line, "seq", probe) == nullptr) {
        debug_reply_error(id, "missing seq");
        return;
    }
    const int32_t before = json_get_int(line, "before", 8);
    const int32_t after = json_get_int(line, "after", 16);
    uint32_t head = 0;
    const SioTraceEntry* ring = sio_get_trace(&head);
    const uint64_t total = ring != nullptr ? sio_get_trace_total() : 0;
    // Entries are numbered from 0 and the ring holds the last SIO_TRACE_ENTRIES of them. Once 10
    // more than that have been written, numbers 0 to 9 are gone and the oldest is 10.
    const uint64_t oldest = total < SIO_TRACE_ENTRIES ? 0 : total - SIO_TRACE_ENTRIES;
    const uint64_t want = seq < 0 ? 0 : uint64_t(seq);
    const uint64_t lo = window_lo(want, before, oldest);
    uint64_t hi = window_hi(want, after);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"seq\":%d,\"entries\":[", id,
                          (unsigned long long)total, (unsigned long long)oldest, seq);
    uint32_t emitted = 0;
    // Needed for the subtraction below, where a total of 0 would wrap around.
    if (total > 0) {
        // The newest entry is total - 1. For seq 100 with the default 8 before and 16 after, the
        // window is 92 to 116; with a total of 110 it is cut to 92 to 109, which is 18 entries.
        hi = hi < total - 1 ? hi : total - 1;
        for (uint64_t s = lo; s <= hi; ++s) {
            const SioTraceEntry& e = ring[s % SIO_TRACE_ENTRIES];
            DebugReplyText text;
            // A slot whose stored number differs from the one sought holds some other entry and is
            // passed over. The comparison is made in 32 bits, the width of the stored number.
            if (e.seq != uint32_t(s) || !text.open(512)) {
                continue;
            }
            add_sio_trace_entry(text, emitted == 0 ? "" : ",", e);
            text.send();
            // Counts what was sent and not what was visited, so the first entry gets no comma even
            // when those before it were skipped.
            ++emitted;
        }
    }
    debug_server_send_fmt("],\"emitted\":%u}\n", emitted);
}

void handle_sio_irq_dump(int32_t id, const char* line)
{
    // Limits how many ring entries are looked at. The source filter works inside that window, so a
    // filtered reply can hold fewer than `count` entries even if older matches exist; "shown"
    // gives the window and "emitted" the entries sent.
    const int32_t count = device_arg_clamped(line, "count", 64, 1, int32_t(SIO_IRQ_ENTRIES));
    const int32_t src = json_get_int(line, "src", -1);
    const SioIrqEntry* ring = nullptr;
    uint32_t head = 0;
    uint64_t total = sio_get_irq_ring(&ring, &head);
    total = ring != nullptr ? total : 0;
    const HeadWindow window = head_window(uint64_t(count), total, SIO_IRQ_ENTRIES, head);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"shown\":%u,\"src_filter\":%d,\"entries\":[", id,
                          (unsigned long long)total, window.shown, src);
    uint32_t emitted = 0;
    for (uint32_t k = 0; k < window.shown; ++k) {
        const SioIrqEntry& e = ring[window.slot(k)];
        DebugReplyText text;
        // A negative src means no filter. By kIrqSourceNames, 1 selects the card and 2 the pad.
        if ((src >= 0 && e.source != uint32_t(src)) || !text.open(512)) {
            continue;
        }
        add_sio_irq_entry(text, emitted == 0 ? "" : ",", e);
        text.send();
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%u}\n", emitted);
}

void handle_sio_irq_window(int32_t id, const char* line)
{
    DebugSeqWindowArgs args;
    // On a false return the command ends with nothing further sent from here.
    if (!json_get_seq_window(id, line, &args)) {
        return;
    }
    const int32_t byte_seq = args.byte_seq;
    const int32_t before = args.before;
    const int32_t after = args.after;
    const int32_t src = json_get_int(line, "src", -1);
    const SioIrqEntry* ring = nullptr;
    uint32_t head = 0;
    uint64_t total = sio_get_irq_ring(&ring, &head);
    total = ring != nullptr ? total : 0;
    // The total is passed as the count too, to take in everything the ring still holds, since the
    // entries are chosen by byte number and not by how recent they are.
    const HeadWindow window = head_window(total, total, SIO_IRQ_ENTRIES, head);
    const uint64_t want = byte_seq < 0 ? 0 : uint64_t(byte_seq);
    // The floor is 0 because byte numbers and interrupt numbers are separate counts, so the age of
    // the oldest interrupt entry says nothing about the lowest byte number.
    const uint64_t lo = window_lo(want, before, 0);
    const uint64_t hi = window_hi(want, after);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"byte_seq\":%d,\"src_filter\":%d,"
                          "\"entries\":[",
                          id, (unsigned long long)total, window.shown, byte_seq, src);
    uint32_t emitted = 0;
    for (uint32_t k = 0; k < window.shown; ++k) {
        const SioIrqEntry& e = ring[window.slot(k)];
        DebugReplyText text;
        // The cheap tests come first, so a buffer is opened only for an entry that will be sent.
        // An entry whose buffer cannot be had is left out and does not add to "emitted".
        if (e.byte_seq < lo || e.byte_seq > hi || (src >= 0 && e.source != uint32_t(src)) || !text.open(512)) {
            continue;
        }
        add_sio_irq_entry(text, emitted == 0 ? "" : ",", e);
        text.send();
        ++emitted;
    }
    debug_server_send_fmt("],\"emitted\":%u}\n", emitted);
}

void handle_card_handoff(int32_t id, const char* line)
{
    const int32_t count = json_get_int(line, "count", 64);
    const SioCardHandoffEntry* ring = nullptr;
    uint32_t head = 0;
    uint64_t total = sio_get_card_handoff(&ring, &head);
    total = ring != nullptr ? total : 0;
    // This ring's size comes from a function and not from a constant. A negative count becomes 0
    // before the conversion to unsigned, which would otherwise make it enormous.
    const HeadWindow window = head_window(count < 0 ? 0 : uint64_t(count), total, sio_card_handoff_cap(), head);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%d,\"total\":%llu,\"count\":%u,\"entries\":[", id,
                          sio_card_handoff_armed(), (unsigned long long)total, window.shown);
    for (uint32_t k = 0; k < window.shown; ++k) {
        const SioCardHandoffEntry& e = ring[window.slot(k)];
        // Entries go out directly without a text buffer, so no allocation can drop one. The mask
        // 0x7FF keeps the eleven interrupt bits of the console's I_MASK register.
        debug_server_send_fmt("%s{\"kind\":\"%s\",\"byte\":\"0x%02X\",\"imask\":\"0x%03X\",\"pc\":\"0x%08X\","
                              "\"func\":\"0x%08X\",\"a6c10\":\"0x%08X\",\"b4e30\":\"0x%08X\",\"b4e38\":\"0x%08X\","
                              "\"cyc\":%llu}",
                              k == 0 ? "" : ",", name_of(kHandoffNames, e.kind, "?"), e.value, e.imask & 0x7FFu,
                              e.store_pc, e.func, uint32_t(e.word1), uint32_t(e.word2), uint32_t(e.word3),
                              (unsigned long long)e.cycle);
    }
    debug_server_send_line("]}\n");
}

void handle_card_txn_dump(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 16, 1, int32_t(SIO_CARD_TXN_RECORDS));
    const int32_t slot = json_get_int(line, "slot", -1);
    const SioCardTxn* ring = nullptr;
    uint32_t head = 0;
    int32_t open = 0;
    uint64_t total = sio_get_card_txns(&ring, &head, &open);
    // This pointer decides whether a transaction is reported as open. The live record is kept
    // apart from the ring of closed ones and is sent last, after them.
    const SioCardTxn* live = sio_get_card_txn_live();
    const HeadWindow window = head_window(uint64_t(count), ring != nullptr ? total : 0, SIO_CARD_TXN_RECORDS, head);
    // "count" covers the closed transactions in the window and leaves out the live one, so
    // "emitted" can be one higher.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total_closed\":%llu,\"open\":%s,\"slot_filter\":%d,\"count\":%u,"
                          "\"entries\":[",
                          id, (unsigned long long)total, live != nullptr ? "true" : "false", slot, window.shown);
    uint32_t emitted = 0;
    // Captures by reference, so that closed and live transactions share one `emitted` and the
    // comma before the live one is right even when the slot filter has dropped all the closed
    // ones.
    const auto emit = [&](const SioCardTxn& t, bool is_live) {
        DebugReplyText text;
        if ((slot >= 0 && t.port != uint32_t(slot)) || !text.open(8192)) {
            return;
        }
        add_card_txn(text, emitted == 0 ? "" : ",", t, is_live);
        text.send();
        ++emitted;
    };
    for (uint32_t k = 0; k < window.shown; ++k) {
        emit(ring[window.slot(k)], false);
    }
    if (live != nullptr) {
        emit(*live, true);
    }
    debug_server_send_fmt("],\"emitted\":%u}\n", emitted);
}

void handle_card_data_writes(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 256, 1, int32_t(CARD_DATA_WRITES_ENTRIES));
    const CardDataWrite* ring = nullptr;
    uint64_t total = 0;
    uint32_t head = 0;
    const uint32_t avail = card_data_writes_get(&ring, &total, &head);
    // The window is bounded by the number of entries available and not by the running total, which
    // is just reported.
    const HeadWindow window = head_window(uint64_t(count), ring != nullptr ? avail : 0, CARD_DATA_WRITES_ENTRIES, head);
    DebugReplyText text;
    if (!text.open(65536)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"total_seq\":%llu,\"avail\":%u,\"count\":%u,\"entries\":[", id,
             (unsigned long long)total, avail, window.shown);
    // Unlike the serial traces, this reply is built in one buffer and sent whole. Stopping at
    // 65024 of 65536 bytes keeps 512 for the entry being added and the closing brackets. A large
    // count can end early, so the entries listed may be fewer than "count" says.
    for (uint32_t k = 0; k < window.shown && text.size() < 65024; ++k) {
        const CardDataWrite& w = ring[window.slot(k)];
        text.add("%s{\"seq\":%llu,\"cyc\":%llu,\"addr\":\"0x%08X\",\"value\":\"0x%08X\",\"width\":%u,\"mc_state\":%u,"
                 "\"mc_idx\":%u,\"slot\":%u,\"store_pc\":\"0x%08X\",\"func\":\"0x%08X\"}",
                 k == 0 ? "" : ",", (unsigned long long)w.seq, (unsigned long long)w.cycle, w.addr, w.value, w.width,
                 w.card_state, w.data_idx, w.port, w.store_pc, w.func);
    }
    text.add("]}");
    text.send();
}

void handle_card_read_summary(int32_t id, const char*)
{
    const CardReadSummaryEntry* entries = nullptr;
    uint32_t count = card_read_summary_get(&entries);
    // Limits the count to the table size and turns a missing table into an empty one. The entries
    // are read straight from index 0, with no ring head to allow for.
    count = entries != nullptr ? (count < CARD_READ_SUMMARY_ENTRIES ? count : CARD_READ_SUMMARY_ENTRIES) : 0;
    DebugReplyText text;
    if (!text.open(16384)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"count\":%u,\"cap\":%u,\"entries\":[", id, count, CARD_READ_SUMMARY_ENTRIES);
    // The last entry may start at 15871 characters, which leaves over 512 of the 16384 for it and
    // the end of the reply.
    for (uint32_t i = 0; i < count && text.size() <= 15871; ++i) {
        const CardReadSummaryEntry& e = entries[i];
        text.add("%s{\"seq\":%llu,\"cyc\":%llu,\"slot\":%u,\"cmd\":\"0x%02X\",\"sector\":%u,\"checksum\":\"0x%02X\","
                 "\"data_idx\":%u,\"current_func\":\"0x%08X\",\"last_store_pc\":\"0x%08X\",\"dest_ram\":\"0x%08X\","
                 "\"data_peek\":\"",
                 i == 0 ? "" : ",", (unsigned long long)e.seq, (unsigned long long)e.cycle, e.port, e.cmd, e.sector,
                 e.checksum, e.bytes, e.func, e.store_pc, uint32_t(e.dest));
        // Shows a fixed 16 bytes of the entry's data, however many "data_idx" reports.
        device_add_hex(text, e.data, 16, true);
        text.add("\"}");
    }
    text.add("]}");
    text.send();
}

void handle_card_data_writes_reset(int32_t id, const char*)
{
    card_data_writes_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_card_read_summary_reset(int32_t id, const char*)
{
    card_read_summary_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_mc_status(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,", id);
    for (int slot = 0; slot < 2; ++slot) {
        char path[MEMCARD_PATH_MAX] = {};
        uint8_t magic[2] = {};
        int32_t present = 0;
        int32_t dirty = 0;
        // Path, magic and flags were cleared just above, so a slot for which the call fills in
        // nothing is reported as absent, with an empty path.
        memcard_debug_info(slot, path, sizeof path, magic, &present, &dirty);
        char escaped_path[kJsonEscapeBytes];
        // A path may hold backslashes or quotes, which would break the JSON if they were sent as
        // they are.
        json_escape_string(escaped_path, path);
        char magic_text[3];
        for (int i = 0; i < 2; ++i) {
            // Bytes outside printable ASCII become '?', so 4D 43 reads "MC" and 00 43 reads "?C".
            // The hex member keeps the real values. A quote or backslash is printable too, hence
            // the escaping that follows.
            magic_text[i] = magic[i] >= 32 && magic[i] <= 126 ? char(magic[i]) : '?';
        }
        magic_text[2] = '\0';
        char escaped_magic[kJsonEscapeBytes];
        json_escape_string(escaped_magic, magic_text);
        debug_server_send_fmt("%s\"slot%d\":{\"present\":%s,\"dirty\":%s,\"path\":\"%s\",\"magic\":\"%s\","
                              "\"magic_hex\":\"%02X%02X\"}",
                              slot == 0 ? "" : ",", slot, present != 0 ? "true" : "false", dirty != 0 ? "true" : "false",
                              escaped_path, escaped_magic, magic[0], magic[1]);
    }
    debug_server_send_line("}");
}

void handle_card_buffer_dump(int32_t id, const char* line)
{
    const int32_t slot = json_get_int(line, "slot", 0);
    const int32_t offset = json_get_int(line, "offset", 0);
    int32_t len = json_get_int(line, "len", 256);
    if (slot != 0 && slot != 1) {
        debug_reply_error(id, "bad slot");
        return;
    }
    // The conversion to unsigned rejects negative offsets by the same test, as -1 becomes
    // 4294967295. An offset equal to the image size passes and leaves no room.
    if (uint32_t(offset) > MEMCARD_IMAGE_BYTES) {
        debug_reply_error(id, "bad offset");
        return;
    }
    if (len <= 0) {
        debug_reply_error(id, "bad len");
        return;
    }
    // Cannot wrap, thanks to the offset test above. An offset 16 bytes before the end with the
    // default length of 256 gives a `want` of 16.
    const uint32_t room = MEMCARD_IMAGE_BYTES - uint32_t(offset);
    const uint32_t want = uint32_t(len) < room ? uint32_t(len) : room;
    // Allocates at least one byte so that a `want` of 0 does not ask for an empty array. With
    // nothrow a failure gives a null pointer, which is answered below with an error and not an
    // exception.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[want > 0 ? want : 1]);
    DebugReplyText text;
    if (bytes == nullptr || !text.open(size_t(want) * 2 + 256)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    // May be less than was asked for, so the length and the hex digits below use `copied` and not
    // `want`.
    const uint32_t copied = memcard_debug_read_buffer(slot, uint32_t(offset), want, bytes.get());
    if (copied == 0) {
        debug_reply_error(id, "slot empty or read failed");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"slot\":%d,\"offset\":%d,\"len\":%u,\"hex\":\"", id, slot, offset, copied);
    device_add_hex(text, bytes.get(), copied, false);
    text.add("\"}");
    text.send();
}

// --- Serial and card traces that nothing in this program writes. ---

void handle_sio_pc_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n", id);
}

void handle_chain_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}", id);
}

void handle_sio_ctrl_reg_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n", id);
}

namespace {

// Shared by the two window commands whose traces stay empty. A missing byte_seq is still an error,
// and the number is echoed back, so a client can match the reply to its question.
void empty_byte_seq_window(int32_t id, const char* line)
{
    char probe[32];
    if (json_get_str(line, "byte_seq", probe) == nullptr) {
        debug_reply_error(id, "missing byte_seq");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"byte_seq\":%d,\"entries\":[],"
                          "\"emitted\":0}\n",
                          id, json_get_int(line, "byte_seq", 0));
}

}  // namespace

void handle_sio_pc_window(int32_t id, const char* line) { empty_byte_seq_window(id, line); }
void handle_sio_ctrl_reg_window(int32_t id, const char* line) { empty_byte_seq_window(id, line); }

void handle_sio_ctrl_reg_clear(int32_t id, const char*) { debug_reply_ok(id); }

void handle_card_trace_dump(int32_t id, const char* line)
{
    const int32_t count = json_get_int(line, "count", 200);
    char bound[32];
    // Just notes whether a bound was given. The bounds are not parsed, as there are no entries to
    // filter.
    const bool filtered =
        json_get_str(line, "addr_lo", bound) != nullptr || json_get_str(line, "addr_hi", bound) != nullptr;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":%d,\"filtered\":%d,\"entries\":[]}\n", id,
                          count < 65536 ? count : 65536, filtered ? 1 : 0);
}

void handle_card_mgr_trace(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void handle_card_mgr_clear(int32_t id, const char*) { debug_reply_ok(id); }

// --- SPU and audio output. ---

void handle_spu_status(int32_t id, const char*)
{
    SpuDebugInfo d{};
    SpuGlobalState g{};
    spu_debug_info(&d);
    spu_get_global_state(&g);
    // Twenty-four bits, one for each SPU voice, matching the six hex digits printed; k20 likewise
    // matches the five digits of an address.
    constexpr uint32_t k24 = 0xFFFFFFu;
    constexpr uint32_t k20 = 0xFFFFFu;
    // The main volumes go through int16_t to show their sign: 0xC000 prints as -16384. spu_voices
    // prints its main volumes as raw hex instead. The values come from two separate records, `d`
    // and `g`.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"active_mask\":\"0x%06X\",\"main_l\":%d,\"main_r\":%d,"
        "\"cd_l\":%d,\"cd_r\":%d,\"key_on_count\":%u,\"render_frames\":%llu,\"nonzero_frames\":%llu,"
        "\"last_peak\":%d,\"peak\":%d,\"cd_frames\":%u,\"cd_push_frames\":%llu,\"cd_overflow_frames\":%llu,"
        "\"cd_underflow_frames\":%llu,\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\",\"endx\":\"0x%06X\","
        "\"irq_flag\":%u,\"irq_addr\":\"0x%05X\",\"reverb_on\":%u,\"reverb_mbase\":\"0x%05X\","
        "\"reverb_cur\":\"0x%05X\",\"capture_pos\":\"0x%03X\",\"noise_lfsr\":\"0x%04X\",\"sweep_l_mask\":\"0x%06X\","
        "\"sweep_r_mask\":\"0x%06X\",\"sweep_main\":%u}",
        id, d.spucnt, d.voices_on & k24, int16_t(d.main_vol_l), int16_t(d.main_vol_r), d.cd_vol_l, d.cd_vol_r,
        d.key_on_count, (unsigned long long)d.render_frames, (unsigned long long)d.nonzero_frames, d.last_peak, d.peak,
        d.cd_fill, (unsigned long long)d.cd_pushed, (unsigned long long)d.cd_overflowed,
        (unsigned long long)d.cd_underflowed, g.pitch_mod_enable & k24, g.noise_enable & k24, g.reverb_enable & k24,
        g.endx & k24, g.irq_flag, g.irq_address & k20, g.reverb_master, g.reverb_base & k20, g.reverb_cursor & k20,
        g.capture_pos & 0xFFFu, g.noise_lfsr, g.sweep_mask_l & k24, g.sweep_mask_r & k24, g.main_sweep);
}

void handle_spu_voices(int32_t id, const char*)
{
    SpuGlobalState g{};
    spu_get_global_state(&g);
    DebugReplyText text;
    if (!text.open(16384)) {
        reply_err(id, "alloc");
        return;
    }
    constexpr uint32_t k24 = 0xFFFFFFu;
    constexpr uint32_t k20 = 0xFFFFFu;
    text.add("{\"id\":%d,\"ok\":true,\"ctrl\":\"0x%04X\",\"main_l\":\"0x%04X\",\"main_r\":\"0x%04X\","
             "\"kon\":\"0x%06X\",\"koff\":\"0x%06X\",\"pmon\":\"0x%06X\",\"non\":\"0x%06X\",\"eon\":\"0x%06X\","
             "\"endx\":\"0x%06X\",\"active_mask\":\"0x%06X\",\"voices\":[",
             id, g.spucnt, g.main_vol_l_reg, g.main_vol_r_reg, g.kon_latch & k24, g.koff_latch & k24,
             g.pitch_mod_enable & k24, g.noise_enable & k24, g.reverb_enable & k24, g.endx & k24, g.voices_on & k24);
    // One pass for each of the 24 hardware voices. Shared out, the 16384 bytes opened above give a
    // voice more than 600, about twice what an entry needs.
    for (uint32_t v = 0; v < 24; ++v) {
        SpuVoiceState s{};
        spu_get_voice_state(v, &s);
        // The start and repeat registers count in units of 8 bytes, so 0x0200 is shown as 0x01000.
        // cur_addr and repeat_addr are printed without that scaling.
        text.add("%s{\"v\":%u,\"active\":%d,\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\",\"pitch\":\"0x%04X\","
                 "\"start\":\"0x%05X\",\"loop\":\"0x%05X\",\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\","
                 "\"cur_addr\":\"0x%05X\",\"repeat_addr\":\"0x%05X\",\"flags\":\"0x%02X\",\"sample_idx\":%d,"
                 "\"phase\":%u,\"env\":\"0x%04X\",\"env_phase\":%u,\"vol_cur_l\":%d,\"vol_cur_r\":%d}",
                 v == 0 ? "" : ",", v, s.on, s.vol_l_reg, s.vol_r_reg, s.pitch_reg, (uint32_t(s.start_reg) * 8) & k20,
                 (uint32_t(s.repeat_reg) * 8) & k20, s.adsr_lo_reg, s.adsr_hi_reg, s.cur_addr & k20,
                 s.repeat_addr & k20, s.block_flags, s.sample_index, s.pitch_counter, uint16_t(s.env_level),
                 s.env_phase, s.cur_vol_l, s.cur_vol_r);
    }
    text.add("]}");
    text.send();
}

void handle_spu_ram(int32_t id, const char* line)
{
    const uint32_t addr = json_get_addr(line, "addr", 0);
    // The limit of 4096 also sizes the array below and the text buffer, two hex digits for a byte
    // plus 256. Raising it means changing all three.
    const int32_t len = device_arg_clamped(line, "len", 16, 1, 4096);
    uint8_t bytes[4096];
    const uint32_t copied = spu_ram_peek(addr, bytes, uint32_t(len));
    DebugReplyText text;
    if (!text.open(2 * 4096 + 256)) {
        reply_err(id, "alloc");
        return;
    }
    // "len" is the number of bytes actually copied, which can differ from the number requested.
    text.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%05X\",\"len\":%u,\"hex\":\"", id, addr & 0xFFFFFu, copied);
    device_add_hex(text, bytes, copied, true);
    text.add("\"}");
    text.send();
}

void handle_spu_events(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 256, 1, 4096);
    // Sized from the clamped count, so 4096 events is the upper limit. Neither this allocation nor
    // the text buffer throws; either failure ends in the same error reply.
    std::unique_ptr<SpuEvent[]> events(new (std::nothrow) SpuEvent[size_t(count)]);
    DebugReplyText text;
    // Allows 256 characters for an event. At the limit of 4096 events the buffer comes to 1048832
    // bytes.
    if (events == nullptr || !text.open(size_t(count) * 256 + 256)) {
        reply_err(id, "alloc");
        return;
    }
    const uint32_t n = spu_event_get(events.get(), uint32_t(count));
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
             (unsigned long long)spu_event_total(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const SpuEvent& e = events[i];
        // The 32-bit adsr value holds both registers: 0x5FC080FF is printed as adsr_lo 0x80FF and
        // adsr_hi 0x5FC0.
        text.add("%s{\"seq\":%llu,\"frame\":%d,\"kind\":\"%s\",\"v\":%u,\"pitch\":\"0x%04X\",\"addr\":\"0x%05X\","
                 "\"adsr_lo\":\"0x%04X\",\"adsr_hi\":\"0x%04X\",\"vol_l\":\"0x%04X\",\"vol_r\":\"0x%04X\"}",
                 i == 0 ? "" : ",", (unsigned long long)e.seq, e.frame, name_of(kSpuEventNames, e.kind, "?"), e.voice,
                 uint16_t(e.pitch), uint32_t(e.value) & 0xFFFFFu, e.adsr & 0xFFFFu, e.adsr >> 16, uint16_t(e.vol_l),
                 uint16_t(e.vol_r));
    }
    text.add("]}");
    text.send();
}

void handle_spu_events_reset(int32_t id, const char*)
{
    spu_event_reset();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}\n", id);
}

void handle_audio_stats(int32_t id, const char*)
{
    AudioTraceStats s{};
    audio_trace_get_stats(&s);
    // Starting values for the output call, so the reply stays well defined if some of them are not
    // filled in.
    double fill_ms = 0;
    double target_ms = 0;
    uint64_t underruns = 0;
    uint64_t overflows = 0;
    double correction = 0;
    int legacy = 1;
    int host_rate = 44100;
    const int active = psx_audio_out_stats(&fill_ms, &target_ms, &underruns, &overflows, &correction, &legacy,
                                           &host_rate);
    DebugReplyText text;
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    static const char* const kTapNames[] = {"spu_out", "cd_in", "host"};
    text.add("{\"id\":%d,\"ok\":true,\"taps\":[", id);
    // The index is the tap number and has to agree with the order of kTapNames above.
    for (int t = 0; t < 3; ++t) {
        const AudioTraceTapStats& tap = s.tap[t];
        text.add("%s{\"name\":\"%s\",\"frames\":%llu,\"nonzero\":%llu,\"audible\":%llu,\"peak\":%d,\"rate\":%d}",
                 t == 0 ? "" : ",", kTapNames[t], (unsigned long long)tap.frames, (unsigned long long)tap.nonzero,
                 (unsigned long long)tap.loud, tap.peak, audio_trace_tap_rate(t));
    }
    // Underruns appear twice: the outer number comes from the audio trace, and the one inside
    // "out" from the audio output. The two are kept separately and need not agree.
    text.add("],\"pump_calls\":%llu,\"pump_skips\":%llu,\"underruns\":%llu,\"queue_hiwater\":%d,\"queue_lowater\":%d,"
             "\"mutes\":%llu,\"unmutes\":%llu,\"events_total\":%llu,\"out\":{\"active\":%d,\"mode\":\"%s\","
             "\"host_rate\":%d,\"fill_ms\":%.1f,\"target_ms\":%.1f,\"underruns\":%llu,\"overflow_drops\":%llu,"
             "\"correction\":%.5f}}",
             (unsigned long long)s.pump_calls, (unsigned long long)s.pump_skips, (unsigned long long)s.underruns,
             s.queue_hiwater, s.queue_lowwater, (unsigned long long)s.mute_events,
             (unsigned long long)s.fade_in_events, (unsigned long long)s.event_head, active,
             legacy != 0 ? "legacy-push" : "bridge-pull", host_rate, fill_ms, target_ms,
             (unsigned long long)underruns, (unsigned long long)overflows, correction);
    text.send();
}

void handle_audio_events(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 256, 1, 8192);
    std::unique_ptr<AudioTraceEvent[]> events(new (std::nothrow) AudioTraceEvent[size_t(count)]);
    DebugReplyText text;
    // An entry is allowed 192 characters, so the limit of 8192 events needs 1573120 bytes.
    if (events == nullptr || !text.open(size_t(count) * 192 + 256)) {
        reply_err(id, "alloc");
        return;
    }
    const uint32_t n = audio_trace_events_get(events.get(), uint32_t(count));
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%u,\"events\":[", id,
             (unsigned long long)audio_trace_events_total(), n);
    for (uint32_t i = 0; i < n; ++i) {
        const AudioTraceEvent& e = events[i];
        // The meaning of "a" and "b" depends on the kind of event, which is why both are printed
        // as plain hex.
        text.add("%s{\"seq\":%llu,\"smp\":%llu,\"frame\":%d,\"kind\":\"%s\",\"a\":\"0x%X\",\"b\":\"0x%X\"}",
                 i == 0 ? "" : ",", (unsigned long long)e.seq, (unsigned long long)e.tap0_frames, e.frame,
                 name_of(kAudioEventNames, e.kind, "?"), uint32_t(e.value), e.value2);
    }
    text.add("]}");
    text.send();
}

// The WAV goes below the diagnostics folder only, and is put in place whole or not at all.
void handle_audio_wav(int32_t id, const char* line)
{
    char path[512];
    if (json_get_str(line, "path", path) == nullptr || path[0] == '\0') {
        reply_err(id, "missing path");
        return;
    }
    const int32_t tap = json_get_int(line, "tap", 0);
    // An omitted start stays at all ones, which becomes -1 in the signed parameter of
    // audio_trace_write_wav; an omitted count stays 0.
    uint64_t start = uint64_t(-1);
    uint64_t count = 0;
    trace_arg_based(line, "start", &start);
    trace_arg_based(line, "count", &count);
    DebugOutputFile file;
    const char* error = nullptr;
    // Starts as a failure, so a bad tap, an empty ring and a file that will not open all end in
    // the one error reply below.
    int64_t frames = -1;
    // The order matters: the tap number is checked before it is used to ask for a total, and the
    // file is opened last, so a bad tap or an empty ring does not touch the disk.
    if (tap >= 0 && tap < AUDIO_TRACE_TAPS && audio_trace_tap_total(tap) > 0 && file.open(path, &error)) {
        frames = audio_trace_write_wav(tap, int64_t(start), int64_t(count), DebugOutputFile::sink, &file);
        // Success needs both the complete write and the commit; a failed commit is turned into -1
        // and the client gets an error. A result of 0 frames is not a failure.
        if (frames < 0 || !file.commit()) {
            frames = -1;
        }
    }
    if (frames < 0) {
        reply_err(id, "dump failed (bad tap/path or empty ring)");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tap\":%d,\"frames\":%lld,\"rate\":%d,\"tap_total\":%llu}", id, tap,
                          (long long)frames, audio_trace_tap_rate(tap), (unsigned long long)audio_trace_tap_total(tap));
}
