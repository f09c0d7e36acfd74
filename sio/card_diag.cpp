// Around the memory-card protocol: holding the frame's present while a card exchange runs, the
// card hand-off log, the other game's card workaround ("yol unstick"), and the records that
// diagnose card traffic (byte trace, interrupt ring, transaction log, read summary, data-writes
// watch, arm audit).
//
// The workaround watches three fixed words of another title's RAM and may hold I_MASK bit 7 or
// re-pulse interrupt 7. Those words mean nothing in other games, where it could fire spurious
// interrupts, so it only runs where the game's configuration enables it; PSX_YOL_CARD_UNSTICK
// starting with "0" turns it off there as well.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_cps.h"
#include "sio/sio_internal.h"

using namespace sio_impl;

namespace {

SioState& S = g_sio;

constexpr uint32_t kLine7 = 1u << PSX_IRQ_SIO;
// The CPU runs at 33,868,800 cycles a second, so a 60 Hz frame is 564,480 cycles and ten are
// 5,644,800.
constexpr uint64_t kHoldWithoutProgress = 5644800;  // ten 60 Hz frames
constexpr uint64_t kThreadSwitchDefer = 1128960;    // two 60 Hz frames
constexpr uint64_t kUnstickSpacing = 17640;
constexpr uint64_t kUnstickMaxPulses = 128;
constexpr int32_t kImaskHolds = 32;
constexpr uint32_t kWord1 = 0x800A6C10;
constexpr uint32_t kWord2 = 0x800B4E30;
constexpr uint32_t kWord3 = 0x800B4E38;
constexpr uint32_t kRamByte7514 = 0x00007514;

// ---- the other game's workaround ----
int32_t s_unstick_configured = 0;
int s_unstick_env = -1;
int32_t s_unstick_pending = 0;
uint64_t s_unstick_cool_cyc = 0;
// Pulses spent on the current read; a torn read or the end of the outstanding read sets it back to
// 0.
uint64_t s_torn_pulses = 0;
// -1 when no run of holds is under way, otherwise how many more times the mask may be held.
int32_t s_hold_left = -1;
uint64_t s_ct_defer_until_cyc = 0;

// ---- present hold ----
int32_t s_hold_armed = 0;
int32_t s_hold_seq = 0;
uint64_t s_hold_progress_cyc = 0;

// ---- hand-off log ----
SioCardHandoffEntry s_handoff[SIO_CARD_HANDOFF_ENTRIES];
uint32_t s_handoff_idx = 0;
uint64_t s_handoff_count = 0;
// Set by a card address byte or a torn read and cleared only by card_diag_reset, so logging goes
// on after the exchange has ended.
int32_t s_handoff_armed = 0;

// ---- rings, allocated when first written; they live as long as the process ----
SioTraceEntry* s_trace = nullptr;
// The slot to be written next, which after the ring has wrapped holds the oldest record.
uint32_t s_trace_idx = 0;
uint64_t s_trace_total = 0;  // records written; a record's seq is its number among them
SioIrqEntry* s_irq = nullptr;
uint32_t s_irq_idx = 0;
uint64_t s_irq_seq = 0;
SioCardTxn* s_txns = nullptr;
uint32_t s_txn_idx = 0;
uint64_t s_txn_seq = 0;
SioCardTxn s_txn_cur;
int32_t s_txn_open = 0;
uint32_t s_txn_number = 0;

CardReadSummaryEntry s_summary[CARD_READ_SUMMARY_ENTRIES];
uint32_t s_summary_count = 0;

CardDataWrite* s_writes = nullptr;
uint64_t s_writes_total = 0;
uint32_t s_writes_idx = 0;
struct DataWatch {
    int32_t armed;
    uint8_t byte;
    int32_t state;
    int32_t data_idx;
    int32_t port;
};
DataWatch s_watch{};

SioArmAudit s_audit[3];
uint32_t s_audit_card_countdown_after = 0;

// A failed allocation leaves the pointer null: the writer skips its record and the next write
// tries again. Records start as zero bytes.
template <class T>
T* ring(T*& p, uint32_t entries)
{
    if (p == nullptr) {
        p = static_cast<T*>(std::calloc(entries, sizeof(T)));
    }
    return p;
}

uint64_t now() { return psx_get_cycle_count(); }

bool unstick_on()
{
    return s_unstick_configured && psx_env_switch(&s_unstick_env, "PSX_YOL_CARD_UNSTICK", PsxSwitchRule::OnUnlessZero);
}

int32_t guest_word(uint32_t addr)
{
    const uint8_t* ram = memory_get_ram_ptr();
    if (ram == nullptr) {
        return 0;
    }
    uint32_t v = 0;
    // The mask drops the segment bits and aligns to a word: 0x800A6C10 becomes offset 0x0A6C10.
    // The value is returned signed because callers test word 1 for being negative.
    std::memcpy(&v, ram + (addr & 0x1FFFFC), 4);
    return static_cast<int32_t>(v);
}

uint8_t guest_byte(uint32_t addr)
{
    const uint8_t* ram = memory_get_ram_ptr();
    return ram != nullptr ? ram[addr & 0x1FFFFF] : 0;
}

// The other game's card read is outstanding (word 1 >= 0 and word 3 = 0).
bool other_read_outstanding() { return guest_word(kWord1) >= 0 && guest_word(kWord3) == 0; }

void handoff_log(uint8_t kind, uint8_t value)
{
    SioCardHandoffEntry& e = s_handoff[s_handoff_idx];
    e.kind = kind;
    e.value = value;
    e.imask = static_cast<uint16_t>(i_mask & 0x7FF);
    e.store_pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    e.word1 = guest_word(kWord1);
    e.word2 = guest_word(kWord2);
    e.word3 = guest_word(kWord3);
    e.cycle = now();
    s_handoff_idx = (s_handoff_idx + 1) % SIO_CARD_HANDOFF_ENTRIES;
    ++s_handoff_count;
}

void push_thread_switch_deadline()
{
    // Taking the maximum means a new event can lengthen the wait but not shorten it.
    s_ct_defer_until_cyc = std::max(s_ct_defer_until_cyc, now() + kThreadSwitchDefer);
}

// Makes interrupt 7 deliverable and raises it afresh.
void pulse_line7()
{
    // Changes the guest's own I_MASK, and the bit stays set after the pulse.
    if (!(i_mask & kLine7)) {
        i_mask |= kLine7;
    }
    i_stat &= ~kLine7;
    psx_irq_raise(PSX_IRQ_SIO, 0);
}

// Sends at most one pulse per call. The cool-down return keeps the request pending for a later
// try; the other refusals drop it. After a pulse the request stays pending until the read ends,
// word 2 turns 0 or the limit is reached.
void unstick_step()
{
    if (now() < s_unstick_cool_cyc) {
        return;
    }
    const int32_t w1 = guest_word(kWord1);
    // The read is over, so the next one gets the full allowance of pulses; a zero word 2 below
    // drops the request but keeps the count.
    if (guest_word(kWord3) != 0 || w1 < 0) {
        s_unstick_pending = 0;
        s_torn_pulses = 0;
        return;
    }
    if (guest_word(kWord2) == 0) {
        s_unstick_pending = 0;
        return;
    }
    if (s_torn_pulses >= kUnstickMaxPulses) {
        s_unstick_pending = 0;
        return;
    }
    pulse_line7();
    // A pulse at cycle 100,000 bars the next until 117,640.
    s_unstick_cool_cyc = now() + kUnstickSpacing;
    if (s_handoff_armed) {
        handoff_log(HANDOFF_UNSTICK_PULSE, static_cast<uint8_t>(w1));
    }
    if (++s_torn_pulses >= kUnstickMaxPulses) {
        s_unstick_pending = 0;
    }
}

void watch_arm(bool armed)
{
    s_watch.armed = armed ? 1 : 0;
    memory_store_watch_set(PSX_STORE_WATCH_SIO_CARD, armed);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace sio_impl {

uint32_t guest_current_function() { return g_debug_current_func_addr; }

void card_diag_reset()
{
    // The workaround is off after a reset, so it has to be enabled again through
    // sio_set_card_unstick_enabled.
    s_unstick_configured = 0;
    s_unstick_pending = 0;
    s_unstick_cool_cyc = 0;
    s_torn_pulses = 0;
    s_hold_left = -1;
    s_ct_defer_until_cyc = 0;
    s_hold_armed = 0;
    s_hold_seq = 0;
    s_hold_progress_cyc = 0;
    std::memset(s_handoff, 0, sizeof s_handoff);
    s_handoff_idx = 0;
    s_handoff_count = 0;
    s_handoff_armed = 0;
    // Ring memory stays allocated with its old records; positions and totals alone go back, so
    // readers must go by the totals.
    s_trace_idx = 0;
    s_trace_total = 0;
    s_irq_idx = 0;
    s_irq_seq = 0;
    s_txn_idx = 0;
    s_txn_seq = 0;
    s_txn_cur = SioCardTxn{};
    s_txn_open = 0;
    s_txn_number = 0;
    card_read_summary_reset();
    card_data_writes_reset();
    std::memset(s_audit, 0, sizeof s_audit);
    s_audit_card_countdown_after = 0;
}

// A record still open is overwritten without being logged; closing it first is what puts it in the
// ring.
void card_txn_open(int port)
{
    s_txn_cur = SioCardTxn{};
    s_txn_cur.number = s_txn_number++;
    s_txn_cur.seq_open = static_cast<uint32_t>(sio_get_seq());
    s_txn_cur.func_open = g_debug_current_func_addr;
    s_txn_cur.port = static_cast<uint8_t>(port);
    s_txn_cur.sector = -1;
    s_txn_open = 1;
}

void card_txn_command(uint8_t cmd)
{
    if (s_txn_open) {
        s_txn_cur.cmd = cmd;
    }
}

void card_txn_sector(uint16_t sector)
{
    if (s_txn_open) {
        s_txn_cur.sector = static_cast<int16_t>(sector);
    }
}

void card_txn_answered()
{
    if (s_txn_open) {
        ++s_txn_cur.answered;
    }
}

void card_txn_byte(uint8_t tx, uint8_t rx)
{
    if (!s_txn_open) {
        return;
    }
    SioCardTxn& t = s_txn_cur;
    // Bytes past the arrays are counted but not stored, and the count stops at 65,535 rather than
    // wrapping. A reader must limit the count to the array size before indexing.
    if (t.bytes < sizeof t.tx) {
        t.tx[t.bytes] = tx;
        t.rx[t.bytes] = rx;
    }
    if (t.bytes < 0xFFFF) {
        ++t.bytes;
    }
    t.seq_last = static_cast<uint32_t>(sio_get_seq());
}

bool card_txn_is_open() { return s_txn_open != 0; }

// Logs the transaction if one is open, then looks for a torn read, then runs the workaround. That
// last step happens on a close with nothing open as well.
void card_txn_close(CardClose kind, int32_t state)
{
    const bool was_open = s_txn_open != 0;
    if (was_open) {
        SioCardTxn& t = s_txn_cur;
        t.close_kind = static_cast<uint8_t>(kind);
        t.close_state = static_cast<uint8_t>(state);
        t.func_close = g_debug_current_func_addr;
        if (SioCardTxn* log = ring(s_txns, SIO_CARD_TXN_RECORDS)) {
            log[s_txn_idx] = t;
            s_txn_idx = (s_txn_idx + 1) % SIO_CARD_TXN_RECORDS;
        }
        ++s_txn_seq;
        s_txn_open = 0;
    }
    const SioCardTxn& t = s_txn_cur;
    // A read cut off after three bytes: the card address, the read command 0x52 and one more. A
    // close of another kind or a fourth byte rules it out.
    const bool torn_read = was_open && kind == CARD_CLOSE_OTHER && t.bytes == 3 && t.tx[0] == ADDRESS_CARD && t.tx[1] == 0x52;
    if (torn_read) {
        s_handoff_armed = 1;
        s_torn_pulses = 0;
        handoff_log(HANDOFF_TORN_READ, 0x52);
        push_thread_switch_deadline();
        if (unstick_on() && other_read_outstanding()) {
            // This pulse neither adds to s_torn_pulses nor starts the cool-down, so unstick_step
            // below can pulse again in the same call.
            pulse_line7();
            handoff_log(HANDOFF_UNSTICK_ARM, static_cast<uint8_t>(guest_word(kWord1)));
        }
    }
    if (unstick_on()) {
        s_unstick_pending = 1;
        unstick_step();
    }
}

void card_read_summary_add(int port, const CardMachine& m)
{
    // Not a ring: the first reads after a reset are kept and later ones dropped.
    if (s_summary_count >= CARD_READ_SUMMARY_ENTRIES) {
        return;
    }
    CardReadSummaryEntry& e = s_summary[s_summary_count++];
    e = CardReadSummaryEntry{};
    e.seq = static_cast<uint64_t>(sio_get_seq());
    e.cycle = now();
    e.func = g_debug_current_func_addr;
    e.store_pc = g_debug_last_store_pc;
    e.sector = m.sector;
    e.port = static_cast<uint8_t>(port);
    e.cmd = m.cmd;
    e.checksum = m.checksum;
    e.bytes = static_cast<uint8_t>(std::min<int32_t>(m.data_idx, 0xFF));
    // Copies the full buffer however far the transfer got, so m.data must be at least as large as
    // e.data.
    std::memcpy(e.data, m.data, sizeof e.data);
}

void diag_tx_byte(uint8_t b)
{
    // The address byte arms the log when control bit 1, the select output, is set. Once armed, the
    // address and the letters R, S and W (0x52, 0x53, 0x57) are logged wherever they occur, even
    // as data.
    if (b == ADDRESS_CARD && (S.ctrl & 0x0002)) {
        s_handoff_armed = 1;
        handoff_log(HANDOFF_TX, b);
    } else if (s_handoff_armed && (b == ADDRESS_CARD || b == 0x52 || b == 0x53 || b == 0x57)) {
        handoff_log(HANDOFF_TX, b);
    }
}

// Call it after the byte has been routed: the caller supplies the state from before, and the state
// after is read from S here.
void diag_routed(uint8_t tx, int32_t card_before, int32_t device_before, bool card_abort)
{
    SioTraceEntry* trace = ring(s_trace, SIO_TRACE_ENTRIES);
    if (trace == nullptr) {
        return;
    }
    SioTraceEntry& e = trace[s_trace_idx];
    e.seq = static_cast<uint32_t>(s_trace_total);
    e.tx = tx;
    e.rx = S.rx_data;
    e.card_before = static_cast<uint8_t>(card_before);
    e.card_after = static_cast<uint8_t>(S.mc.state);
    e.device_before = static_cast<uint8_t>(device_before);
    e.device_after = static_cast<uint8_t>(S.active_device);
    e.ctrl = S.ctrl;
    e.func = g_debug_current_func_addr;
    e.card_abort = card_abort ? 1 : 0;
    e.countdown = static_cast<uint8_t>(std::clamp<int32_t>(S.irq_countdown, 0, 0xFF));
    e.in_exception = psx_get_in_exception() != 0 ? 1 : 0;
    e.ram_7514 = guest_byte(kRamByte7514);
    e.cop0_sr = debug_cpu_ptr != nullptr ? debug_cpu_ptr->cop0[PSX_COP0_SR] : 0;
    e.slot_state[0] = static_cast<uint8_t>(S.mc_slots[0].state);
    e.slot_state[1] = static_cast<uint8_t>(S.mc_slots[1].state);
    s_trace_idx = (s_trace_idx + 1) % SIO_TRACE_ENTRIES;
    ++s_trace_total;
}

// Call after I_STAT is updated, as istat_after is taken from the live register. A card interrupt
// extends the thread-switch deferral whether or not the hand-off log is armed.
void diag_irq(uint32_t istat_before, bool card)
{
    if (card) {
        if (s_handoff_armed) {
            handoff_log(HANDOFF_CARD_IRQ, S.rx_data);
        }
        push_thread_switch_deadline();
    }
    SioIrqEntry* r = ring(s_irq, SIO_IRQ_ENTRIES);
    if (r == nullptr) {
        return;
    }
    SioIrqEntry& e = r[s_irq_idx];
    e.seq = static_cast<uint32_t>(s_irq_seq);
    e.byte_seq = S.note.seq;
    e.istat_before = istat_before;
    e.istat_after = i_stat;
    e.card_state = S.note.card_state;
    e.active_device = static_cast<uint32_t>(S.active_device);
    e.ctrl = S.ctrl;
    e.func = g_debug_current_func_addr;
    e.ram_7514 = guest_byte(kRamByte7514);
    e.source = S.note.source;
    e.slot = S.note.slot;
    e.delay = S.note.delay;
    s_irq_idx = (s_irq_idx + 1) % SIO_IRQ_ENTRIES;
    ++s_irq_seq;
}

void diag_ack_postponed()
{
    if (s_handoff_armed) {
        handoff_log(HANDOFF_ACK_POSTPONED, S.rx_data);
    }
}

void diag_deselect_ack()
{
    if (s_handoff_armed) {
        handoff_log(HANDOFF_DESELECT_ACK, S.rx_data);
    }
}

void diag_data_read(uint8_t byte)
{
    // Outside these card states no watch is set. A new byte replaces a watch that has not been hit
    // yet.
    if (S.mc.state >= 10 && S.mc.state <= 12) {
        card_data_writes_arm(byte, S.mc.state, S.mc.data_idx, S.mc_slot);
    }
}

void unstick_check()
{
    // No pulse goes out from here while a transaction is open; the request waits for a later call.
    if (s_unstick_pending && !s_txn_open && unstick_on()) {
        unstick_step();
    }
}

}  // namespace sio_impl

// ---------------------------------------------------------------------------------------------
// Workarounds.

int sio_hold_present_for_card()
{
    // An idle protocol disarms the hold, so the next exchange starts its own clock even at an
    // unchanged sequence number.
    if (!sio_card_protocol_active()) {
        s_hold_armed = 0;
        return 0;
    }
    const int32_t seq = sio_get_seq();
    // A moving sequence number counts as progress and restarts the ten frames. Stuck at 40 since
    // cycle 1,000,000, the hold ends at cycle 6,644,800 and stays off until the number changes or
    // a new exchange starts.
    if (!s_hold_armed || seq != s_hold_seq) {
        s_hold_armed = 1;
        s_hold_seq = seq;
        s_hold_progress_cyc = now();
        return 1;
    }
    return now() - s_hold_progress_cyc < kHoldWithoutProgress ? 1 : 0;
}

int sio_should_defer_thread_switch()
{
    // The deadline covers the gap after an exchange: two frames from the last card interrupt or
    // torn read, when neither of the first two tests holds any more.
    return sio_card_protocol_active() || s_txn_open || now() < s_ct_defer_until_cyc ? 1 : 0;
}

void sio_set_card_unstick_enabled(int on) { s_unstick_configured = on ? 1 : 0; }
int sio_card_unstick_active() { return unstick_on() ? 1 : 0; }

void sio_yol_card_unstick_pump() { unstick_check(); }

// Not a plain query: each true answer uses up one hold, so extra calls shorten the run.
bool sio_card_should_hold_imask_bit7()
{
    if (unstick_on() && (s_handoff_armed || s_unstick_pending) && other_read_outstanding()) {
        if (s_hold_left == 0) {
            return false;
        }
        // The first held call turns -1 into 31 and the 32nd leaves 0. From then on the answer is
        // false until the condition lapses, which restores -1 below and with it the full
        // allowance.
        s_hold_left = s_hold_left < 0 ? kImaskHolds - 1 : s_hold_left - 1;
        if (s_handoff_armed) {
            handoff_log(HANDOFF_IMASK_HELD, static_cast<uint8_t>(guest_word(kWord1)));
        }
        return true;
    }
    s_hold_left = -1;
    return false;
}

void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask)
{
    if (!s_handoff_armed) {
        return;
    }
    // Edges of bit 7 alone are logged. When it falls, a pending pulse may go out at once and set
    // it again.
    if ((old_mask & kLine7) && !(new_mask & kLine7)) {
        handoff_log(HANDOFF_IMASK_CLEARED, 0);
        unstick_check();
    } else if (!(old_mask & kLine7) && (new_mask & kLine7)) {
        handoff_log(HANDOFF_IMASK_SET, 0);
    }
}

bool card_data_writes_check(uint32_t addr, uint32_t value, uint32_t width)
{
    // Just the low byte is compared, whatever the width, so a store of 0x12AB matches a watched
    // 0xAB; an unrelated store of the same byte matches too.
    if (!s_watch.armed || (value & 0xFF) != s_watch.byte) {
        return false;
    }
    CardDataWrite* r = ring(s_writes, CARD_DATA_WRITES_ENTRIES);
    if (r != nullptr) {
        CardDataWrite& e = r[s_writes_idx];
        e.seq = s_writes_total;
        e.cycle = now();
        e.addr = addr;
        e.store_pc = g_debug_last_store_pc;
        e.func = g_debug_current_func_addr;
        e.value = value;
        e.card_state = static_cast<uint16_t>(s_watch.state);
        e.data_idx = static_cast<uint8_t>(s_watch.data_idx);
        e.width = static_cast<uint8_t>(width);
        e.port = static_cast<uint8_t>(s_watch.port);
        s_writes_idx = (s_writes_idx + 1) % CARD_DATA_WRITES_ENTRIES;
    }
    ++s_writes_total;
    // One hit ends the watch, so each arming yields at most one record.
    watch_arm(false);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

uint64_t sio_get_card_handoff(const SioCardHandoffEntry** ring_out, uint32_t* index)
{
    // The count runs on past the ring's size; the number of valid records is the smaller of the
    // two.
    if (ring_out != nullptr) *ring_out = s_handoff;
    if (index != nullptr) *index = s_handoff_idx;
    return s_handoff_count;
}
uint32_t sio_card_handoff_cap() { return SIO_CARD_HANDOFF_ENTRIES; }
int sio_card_handoff_armed() { return s_handoff_armed; }

const SioTraceEntry* sio_get_trace(uint32_t* next_index)
{
    if (next_index != nullptr) *next_index = s_trace_idx;
    return s_trace;
}

uint64_t sio_get_trace_total() { return s_trace_total; }

uint64_t sio_get_irq_ring(const SioIrqEntry** ring_out, uint32_t* next_index)
{
    if (ring_out != nullptr) *ring_out = s_irq;
    if (next_index != nullptr) *next_index = s_irq_idx;
    return s_irq_seq;
}

uint64_t sio_get_card_txns(const SioCardTxn** ring_out, uint32_t* next_index, int32_t* open)
{
    if (ring_out != nullptr) *ring_out = s_txns;
    if (next_index != nullptr) *next_index = s_txn_idx;
    if (open != nullptr) *open = s_txn_open;
    return s_txn_seq;
}

// Points at the live record, which changes with the next byte; null once closed.
const SioCardTxn* sio_get_card_txn_live() { return s_txn_open ? &s_txn_cur : nullptr; }

void sio_get_card_arm_audit(SioArmAudit out[3])
{
    if (out != nullptr) {
        std::copy(s_audit, s_audit + 3, out);
    }
}

uint32_t sio_get_card_arm_countdown_after() { return s_audit_card_countdown_after; }

void sio_card_arm_audit_record(int kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int acknowledged,
                               uint32_t countdown)
{
    // kind indexes s_audit, so a value outside the known kinds is dropped.
    if (kind < ARM_AUDIT_NONE || kind > ARM_AUDIT_CARD) {
        return;
    }
    SioArmAudit& a = s_audit[kind];
    ++a.armed;
    // Bit 12 enables the acknowledge interrupt. An acknowledged arm with ctrl 0x1003 adds to
    // irq_enabled; with 0x0003 it adds to acknowledged_bit12_clear instead.
    a.irq_enabled += (ctrl & 0x1000) ? 1 : 0;
    a.not_acknowledged += acknowledged ? 0 : 1;
    a.acknowledged_bit12_clear += (acknowledged && !(ctrl & 0x1000)) ? 1 : 0;
    a.last_ctrl = ctrl;
    a.last_stat_before = stat_before;
    a.last_stat_after = stat_after;
    a.last_countdown = countdown;
    if (kind == ARM_AUDIT_CARD) {
        s_audit_card_countdown_after = countdown;
    }
}

uint32_t card_read_summary_get(const CardReadSummaryEntry** out)
{
    if (out != nullptr) *out = s_summary;
    return s_summary_count;
}

void card_read_summary_reset()
{
    std::memset(s_summary, 0, sizeof s_summary);
    s_summary_count = 0;
}

void card_read_summary_set_dest(int32_t dest)
{
    // Applies to the newest entry, so it has to follow the card_read_summary_add it belongs to.
    if (s_summary_count > 0) {
        s_summary[s_summary_count - 1].dest = dest;
    }
}

uint32_t card_data_writes_get(const CardDataWrite** ring_out, uint64_t* total, uint32_t* next_index)
{
    if (ring_out != nullptr) *ring_out = s_writes;
    if (total != nullptr) *total = s_writes_total;
    if (next_index != nullptr) *next_index = s_writes_idx;
    // Number of valid records: the total until the ring fills, its size from then on.
    return static_cast<uint32_t>(std::min<uint64_t>(s_writes_total, CARD_DATA_WRITES_ENTRIES));
}

void card_data_writes_reset()
{
    s_writes_total = 0;
    s_writes_idx = 0;
    // Also disarms, so a watch set before the reset cannot record into the emptied ring.
    watch_arm(false);
}

void card_data_writes_arm(uint8_t byte, int32_t state, int32_t data_idx, int32_t port)
{
    s_watch.byte = byte;
    s_watch.state = state;
    s_watch.data_idx = data_idx;
    s_watch.port = port;
    watch_arm(true);
}
