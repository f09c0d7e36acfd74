// Serial port 0: register file, shift and /ACK timers, byte routing and the control register.
#include "sio/sio.h"

#include <algorithm>
#include <cstring>

#include "debug/debug_server.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "sio/sio_internal.h"

// Guest accesses enter through sio_read and sio_write, and elapsed time through sio_advance or
// sio_tick, both of which move the timers in walk. A data write starts a shift or fills the
// one-byte buffer; when the shift ends, complete_shift hands the byte to route_byte, which lets
// the pad or card code answer through the receive byte and STAT_ACK, and that bit is then turned
// into a timed pulse by fire_ack. All of this works on the single SioState, with
// g_sio_timing_active kept as a quick test for a running timer. Register accesses first sync the
// clock device, so they act on timers that are up to date. A control write can end the exchange at
// any point, so its edge handling decides which due events still happen and which are dropped.
int32_t g_sio_timing_active = 0;

namespace sio_impl {
SioState g_sio;
}  // namespace sio_impl

using namespace sio_impl;

namespace {

// The largest 32-bit value, so std::min against any real distance replaces it.
constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
constexpr uint32_t kAllLines = 0xFFFFFFFFu;
constexpr uint32_t kLine7 = 1u << PSX_IRQ_SIO;
// Must stay a power of two, because debug_poll uses kPollEvery - 1 as a bit mask.
constexpr uint32_t kPollEvery = 1024;
constexpr uint32_t kQuantum = 64;

enum : uint32_t {
    REG_DATA = 0x1F801040,
    REG_STAT = 0x1F801044,
    REG_MODE = 0x1F801048,
    REG_CTRL = 0x1F80104A,
    REG_BAUD = 0x1F80104E,
};

SioState& S = g_sio;
// Value-initialised, so its function pointers are null until a protocol is registered; card_byte
// and card_close_open test for that before calling.
SioCardProtocol s_card{};
int s_sync_rx = -1;
uint32_t s_debug_poll_counter = 0;
int32_t s_seq = 0;  // bytes routed (the trace sequence)

// Diagnostics.
uint64_t s_tx_writes = 0;
uint64_t s_tx_gated = 0;
uint16_t s_last_ctrl_on_tx = 0;
uint64_t s_advance_called = 0;
uint64_t s_advance_with_work = 0;
uint64_t s_ack_pulses = 0;
uint64_t s_shift_completions = 0;
uint64_t s_pad_address_during_card_data = 0;
uint64_t s_buffered_promoted = 0;
uint64_t s_buffered_promoted_card = 0;
uint64_t s_tx_buffered_writes = 0;
uint64_t s_tx_dropped_writes = 0;

bool sync_pad_mode() { return psx_env_switch(&s_sync_rx, "PSX_SIO_PAD_SYNC_RX", PsxSwitchRule::OnlyWhenOne); }

bool card_exchange() { return S.active_device == DEVICE_CARD; }

// The buffered byte needs no test of its own: write_data fills the buffer only while a shift runs,
// and complete_shift empties it into the next shift.
void timing_update() { g_sio_timing_active = (S.shift_active || S.pending_ack) ? 1 : 0; }

// Drops the shifting byte, the buffered byte and the due /ACK together. It leaves the status bits
// and g_sio_timing_active alone, so each caller has to bring those into line afterwards.
void clear_transfer()
{
    S.shift_active = 0;
    S.shift_remaining = 0;
    S.tx_buffered = 0;
    S.shift_ack_irq_en = 0;
    S.tx_buffer_ack_irq_en = 0;
    S.pending_ack = 0;
    S.ack_remaining = 0;
    S.pending_ack_irq_en = 0;
}

// ---------------------------------------------------------------------------------------------
// Memory-card machines around the routing.

// What the machine answers while no card protocol is installed: an absent card.
void card_absent(uint8_t)
{
    S.rx_data = NO_ANSWER;
    S.stat |= STAT_BYTE_DONE;
}

// No device takes the byte.
void no_device_answer()
{
    S.rx_data = NO_ANSWER;
    S.stat |= STAT_IDLE;
}

// Tells the protocol that an open command ends, and why. It leaves the machine's state as it is,
// so callers set it idle themselves, and they must call this first because an idle machine is no
// longer mid-command.
void card_close_open(CardClose kind)
{
    if (card_mid_command(S.mc) && s_card.close != nullptr) {
        s_card.close(kind);
    }
}

// S.mc is the working machine and S.mc_slots holds one copy per port; this swaps the working one.
// The slot must be a valid index. If it is the port already loaded, an open command is saved and
// read straight back, so it survives.
void card_load_slot(int32_t slot)
{
    // An open command (only a loaded state image leaves one here) waits in its port's copy.
    if (card_mid_command(S.mc) && S.mc_slot >= 0 && S.mc_slot < PADS) {
        S.mc_slots[S.mc_slot] = S.mc;
    }
    S.mc = S.mc_slots[slot];
    S.mc_slot = slot;
}

// The current FLAG goes back to its port's copy; every machine goes idle, the saved copies keep
// their data and FLAG.
void card_all_idle()
{
    // Only the flag is written back, since the rest of an exchange in progress is discarded.
    // mc_slot is range-checked because it indexes the array.
    if (S.mc_slot >= 0 && S.mc_slot < PADS) {
        S.mc_slots[S.mc_slot].flag = S.mc.flag;
    }
    S.mc.state = 0;
    for (CardMachine& m : S.mc_slots) {
        m.state = 0;
        m.cmd = 0;
        m.sector = 0;
        m.sector_msb = 0;
        m.sector_lsb = 0;
        m.data_idx = 0;
        m.checksum = 0;
    }
}

// Unlike card_all_idle, this also forgets the data and puts every FLAG back to its initial value,
// so it belongs to initialisation and not to a port reset.
void card_machines_reset()
{
    std::memset(&S.mc, 0, sizeof S.mc);
    std::memset(S.mc_slots, 0, sizeof S.mc_slots);
    S.mc.flag = CARD_FLAG_INITIAL;
    for (CardMachine& m : S.mc_slots) {
        m.flag = CARD_FLAG_INITIAL;
    }
    S.mc_slot = 0;
}

// ---------------------------------------------------------------------------------------------
// Byte routing: the selection's first byte picks the device.

void route_to_device(uint8_t b)
{
    if (S.active_device == DEVICE_NONE) {
        // The port is sampled only here, on the first byte of a selection. Changing CTRL_PORT2
        // later in the same exchange does not move it to the other port.
        S.selected_slot = (S.ctrl & CTRL_PORT2) ? 1 : 0;
        if (b == ADDRESS_PAD) {
            // A pad exchange must not run with a card command open in the working machine, so the
            // command is parked in its port's copy, where card_load_slot can find it again.
            if (card_mid_command(S.mc) && S.mc_slot >= 0 && S.mc_slot < PADS) {
                S.mc_slots[S.mc_slot] = S.mc;
                S.mc.state = 0;
            }
            S.active_device = DEVICE_PAD;
            pad_byte(b);
            return;
        }
        // Loaded before the byte is examined, because the tests below must see the selected port's
        // machine and not the one used last.
        card_load_slot(S.selected_slot);
        if (b == ADDRESS_CARD) {
            // A card address starts a new command, so one still open on this port is closed as a
            // reselect before card_byte sees the address.
            if (card_mid_command(S.mc)) {
                card_close_open(CARD_CLOSE_RESELECT);
                S.mc.state = 0;
            }
            S.active_device = DEVICE_CARD;
            card_byte(b);
            return;
        }
        // With a command still open on this port, a byte that is no address continues that command
        // instead of going unanswered.
        if (card_mid_command(S.mc)) {
            S.active_device = DEVICE_CARD;
            card_byte(b);
            return;
        }
        no_device_answer();
        return;
    }
    if (S.active_device == DEVICE_PAD) {
        if (b == ADDRESS_PAD && card_mid_command(S.mc)) {
            ++s_pad_address_during_card_data;
        }
        pad_byte(b);
        return;
    }
    // Inside a command every value is data, so 0x01 or 0x81 must reach the card here and not be
    // taken as an address.
    if (card_mid_command(S.mc)) {
        card_byte(b);
        return;
    }
    // Between commands the same selection may address a card again or switch to the pad. Any other
    // byte releases the device, so the next byte is routed as a first byte.
    if (b == ADDRESS_CARD) {
        card_byte(b);
    } else if (b == ADDRESS_PAD) {
        S.active_device = DEVICE_PAD;
        pad_byte(b);
    } else {
        no_device_answer();
        S.active_device = DEVICE_NONE;
    }
}

// The state before routing is captured for the trace, since route_to_device may change both the
// machine and the device. An abort is recognised by the abort counter moving during the call.
void route_byte(uint8_t b)
{
    ++s_seq;
    const int32_t card_before = S.mc.state;
    const int32_t device_before = S.active_device;
    const uint64_t aborts_before = sio_get_mc_abort_count();
    route_to_device(b);
    diag_routed(b, card_before, device_before, sio_get_mc_abort_count() != aborts_before);
}

// ---------------------------------------------------------------------------------------------
// Timers.

void note_armed(uint32_t delay)
{
    // Kept from the moment of arming because the device may be deselected before the pulse comes;
    // fire_ack reads the source back to tell a card pulse from a pad one.
    S.note.source = card_exchange() ? IRQ_SOURCE_CARD : IRQ_SOURCE_PAD;
    S.note.slot = static_cast<uint8_t>(S.selected_slot);
    // The field holds one byte, so the 170-cycle delay is stored exactly while the 1258-cycle one
    // is recorded as 255.
    S.note.delay = static_cast<uint8_t>(std::min<uint32_t>(delay, 0xFF));
    S.note.card_state = static_cast<uint8_t>(S.mc.state);
    S.note.seq = static_cast<uint32_t>(s_seq);
}

// There is one /ACK timer, so arming replaces a pulse that is still due.
void arm_ack(uint32_t cycles, int32_t irq_en)
{
    S.pending_ack = 1;
    S.ack_remaining = static_cast<int32_t>(cycles);
    S.pending_ack_irq_en = irq_en;
    g_sio_timing_active = 1;
}

void fire_ack()
{
    S.pending_ack = 0;
    S.ack_remaining = 0;
    ++s_ack_pulses;
    // The level lasts for two status reads: sio_read returns it on both and clears it after the
    // second, so a third read finds it gone.
    S.ack_visible_reads = 2;
    S.stat |= STAT_ACK;
    // Either the enable captured when the byte was written or the present control bit is enough,
    // so enabling the interrupt after the write still works.
    if (S.pending_ack_irq_en || (S.ctrl & CTRL_ACK_IRQ)) {
        const bool card = S.note.source == IRQ_SOURCE_CARD || card_exchange();
        if (card && (i_stat & kLine7)) {
            // The game has not taken the previous card interrupt yet: try again shortly.
            diag_ack_postponed();
            arm_ack(SIO_CARD_ACK_RETRY_CYCLES, 1);
            return;
        }
        S.stat |= STAT_IRQ;
        S.pending_ack_irq_en = 0;
        const uint32_t before = i_stat;
        psx_irq_raise(PSX_IRQ_SIO, 0);
        diag_irq(before, card);
    }
    timing_update();
}

void start_shift(uint8_t b, int32_t irq_en)
{
    S.shift_byte = b;
    S.shift_active = 1;
    S.shift_remaining = static_cast<int32_t>(SIO_SHIFT_CYCLES);
    S.shift_ack_irq_en = irq_en;
    g_sio_timing_active = 1;
}

// Delivers the shifted byte and starts whatever follows. The device reports its acknowledgement by
// setting STAT_ACK during route_byte; that is converted here into a pulse 170 cycles later.
void complete_shift()
{
    S.shift_active = 0;
    S.shift_remaining = 0;
    ++s_shift_completions;
    route_byte(S.shift_byte);
    if (S.stat & STAT_ACK) {
        note_armed(SIO_ACK_DELAY_CYCLES);
        // Has to come before the buffered byte is promoted, because start_shift overwrites
        // shift_ack_irq_en with the next byte's enable.
        arm_ack(SIO_ACK_DELAY_CYCLES, S.shift_ack_irq_en);
    }
    // The level shows only when the pulse comes.
    S.stat &= static_cast<uint16_t>(~STAT_ACK);
    if (S.tx_buffered) {
        S.tx_buffered = 0;
        ++s_buffered_promoted;
        s_buffered_promoted_card += card_exchange() ? 1 : 0;
        // The next byte starts at once, so its 1088-cycle shift and the previous byte's 170-cycle
        // /ACK can run side by side.
        start_shift(S.tx_buffer, S.tx_buffer_ack_irq_en);
        S.stat |= STAT_RX_READY | STAT_TX_IDLE;
    } else {
        S.stat |= STAT_BYTE_DONE;
        timing_update();
    }
}

// At most one event per walk; cycles left over after it are not carried on.
void walk(uint32_t e)
{
    // Widened to 64 bits so that a count of 0x80000000 or more still compares as a large positive
    // number with the signed timers.
    const int64_t elapsed = e;
    if (!S.shift_active) {
        if (!S.pending_ack) {
            return;
        }
        if (S.ack_remaining > elapsed) {
            S.ack_remaining -= static_cast<int32_t>(e);
        } else {
            fire_ack();
        }
        return;
    }
    if (!S.pending_ack) {
        if (S.shift_remaining > elapsed) {
            S.shift_remaining -= static_cast<int32_t>(e);
        } else {
            complete_shift();
        }
        return;
    }
    // The earlier timer wins, and the other is reduced by the winner's time, not by the whole
    // walk. With 170 left on the /ACK and 1088 on the shift, a walk of 200 fires the /ACK and
    // leaves the shift at 918. A tie goes to the shift.
    if (S.ack_remaining <= elapsed && S.ack_remaining < S.shift_remaining) {
        S.shift_remaining -= S.ack_remaining;
        fire_ack();
    } else if (S.shift_remaining <= elapsed && S.shift_remaining <= S.ack_remaining) {
        S.ack_remaining -= S.shift_remaining;
        complete_shift();
    } else {
        // Reached only when both timers exceed the elapsed count, so neither falls to zero or
        // below.
        S.shift_remaining -= static_cast<int32_t>(e);
        S.ack_remaining -= static_cast<int32_t>(e);
    }
}

// Only a loaded state image arms it: an interrupt due after that many port accesses.
void access_countdown()
{
    if (!S.irq_pending) {
        return;
    }
    // A countdown of 3 is delivered on the third call. Each sio_tick counts as one access,
    // including those with zero cycles.
    if (--S.irq_countdown > 0) {
        return;
    }
    S.stat |= STAT_TX_READY | STAT_TX_IDLE | STAT_ACK | STAT_IRQ;
    S.irq_pending = 0;
    S.irq_countdown = 0;
    S.ack_visible_reads = 2;
    const uint32_t before = i_stat;
    psx_irq_raise(PSX_IRQ_SIO, 1);
    diag_irq(before, false);
}

void debug_poll()
{
    // True on the 1024th access and on every 1024th after it, so the debug server stays responsive
    // without a poll on each access.
    if ((s_debug_poll_counter++ & (kPollEvery - 1)) == kPollEvery - 1) {
        debug_server_poll();
    }
}

// ---------------------------------------------------------------------------------------------
// Register writes.

void write_data(uint8_t b)
{
    ++s_tx_writes;
    S.tx_data = b;
    s_last_ctrl_on_tx = S.ctrl;
    diag_tx_byte(b);
    // With the transmitter disabled the byte is remembered and counted, but no shift starts and no
    // device sees it.
    if (!(S.ctrl & CTRL_TXEN)) {
        ++s_tx_gated;
        return;
    }
    // Sampled per byte and carried along with it through the buffer and the shifter to the /ACK.
    const int32_t irq_en = (S.ctrl & CTRL_ACK_IRQ) ? 1 : 0;
    const bool pad_exchange = S.active_device == DEVICE_PAD ||
                              (S.active_device == DEVICE_NONE && (b == ADDRESS_PAD || S.bus_owner == BUS_PAD));
    if (pad_exchange && sync_pad_mode()) {
        // The pad answers at once; only the /ACK keeps its time.
        clear_transfer();
        S.bus_owner = BUS_PAD;
        ++S.bus_byte_index;
        const uint16_t stat_before = S.stat;
        route_byte(b);
        sio_card_arm_audit_record(S.active_device == DEVICE_PAD ? ARM_AUDIT_PAD : ARM_AUDIT_NONE, S.ctrl, stat_before,
                                  S.stat, (S.stat & STAT_ACK) ? 1 : 0, static_cast<uint32_t>(S.irq_countdown));
        if ((S.stat & STAT_ACK) && irq_en) {
            // The transmitter looks busy and STAT_ACK stays hidden until the pulse. Its 1258
            // cycles equal one shift plus the normal delay, 1088 + 170, so the interrupt comes
            // when the timed path would give it.
            S.stat &= static_cast<uint16_t>(~(STAT_TX_READY | STAT_TX_IDLE | STAT_ACK));
            note_armed(SIO_SYNC_ACK_CYCLES);
            arm_ack(SIO_SYNC_ACK_CYCLES, 1);
        } else {
            S.stat |= STAT_TX_READY | STAT_TX_IDLE;
        }
        timing_update();
        return;
    }
    if (S.bus_byte_index == 0) {
        // Only the first byte of a selection names the owner; later bytes are data and may equal
        // an address.
        S.bus_owner = b == ADDRESS_CARD ? BUS_CARD : b == ADDRESS_PAD ? BUS_PAD : BUS_OTHER;
    }
    ++S.bus_byte_index;
    // One byte can shift and one can wait. A third written before the shift ends is counted and
    // dropped, leaving the waiting byte intact.
    if (!S.shift_active) {
        start_shift(b, irq_en);
        S.stat &= static_cast<uint16_t>(~(STAT_TX_READY | STAT_TX_IDLE));
    } else if (!S.tx_buffered) {
        S.tx_buffered = 1;
        S.tx_buffer = b;
        S.tx_buffer_ack_irq_en = irq_en;
        S.stat &= static_cast<uint16_t>(~STAT_TX_IDLE);
        ++s_tx_buffered_writes;
    } else {
        ++s_tx_dropped_writes;
    }
}

void reset_port()
{
    // Comes before card_all_idle, which would otherwise erase the open command that the protocol
    // has to be told about.
    card_close_open(CARD_CLOSE_RESET);
    S.stat = STAT_IDLE;
    S.mode = 0;
    S.ctrl = 0;
    S.baud = 0;
    pad_protocol_idle();
    card_all_idle();
    S.active_device = DEVICE_NONE;
    S.irq_pending = 0;
    S.irq_countdown = 0;
    S.ack_visible_reads = 0;
    clear_transfer();
    S.bus_owner = BUS_NONE;
    S.bus_byte_index = 0;
    g_sio_timing_active = 0;
}

// DTR falling: the exchange ends. A card's due byte and /ACK happen now; an /ACK that has to wait
// for the game to take the previous card interrupt stays armed.
void deselect()
{
    bool keep_card_ack = false;
    if (card_exchange()) {
        // The shift is finished before the /ACK is looked at, because completing it may arm one. A
        // byte promoted from the buffer at this point only starts shifting and is then dropped by
        // clear_transfer below.
        if (S.shift_active) {
            complete_shift();
        }
        if (S.pending_ack) {
            fire_ack();
            if (!S.pending_ack) {
                diag_deselect_ack();
            }
        }
        keep_card_ack = S.pending_ack != 0;
    }
    card_close_open(CARD_CLOSE_OTHER);
    card_all_idle();
    pad_protocol_idle();
    S.active_device = DEVICE_NONE;
    // Saved because clear_transfer zeroes it.
    const int32_t ack_left = S.ack_remaining;
    clear_transfer();
    if (keep_card_ack) {
        S.pending_ack = 1;
        S.pending_ack_irq_en = 1;
        S.ack_remaining = std::max<int32_t>(ack_left, static_cast<int32_t>(SIO_CARD_ACK_RETRY_CYCLES));
        S.note.source = IRQ_SOURCE_CARD;
    }
    S.bus_owner = BUS_NONE;
    S.bus_byte_index = 0;
    S.stat |= STAT_IDLE;
    timing_update();
    unstick_check();
}

// Applies acknowledge, reset, TXEN falling, DTR rising and DTR falling in that order; one write
// may trigger several. Edges compare the old and new values, not S.ctrl, because reset_port zeroes
// that field.
void write_ctrl(uint16_t n)
{
    const uint16_t o = S.ctrl;
    S.ctrl = n;
    if (n & CTRL_ACKNOWLEDGE) {
        S.stat &= static_cast<uint16_t>(~(STAT_ACK | STAT_IRQ));
        S.ack_visible_reads = 0;
    }
    if (n & CTRL_RESET) {
        reset_port();
    }
    const bool txen_falling = (o & CTRL_TXEN) && !(n & CTRL_TXEN);
    // Runs ahead of the DTR test, so a write that clears both bits discards the transfer before
    // deselect could complete a card's byte.
    if (txen_falling && (S.shift_active || S.tx_buffered || S.pending_ack)) {
        clear_transfer();
        S.stat |= STAT_IDLE;
        g_sio_timing_active = 0;
        if (!(n & CTRL_DTR)) {
            S.bus_owner = BUS_NONE;
            S.bus_byte_index = 0;
        }
    }
    if (!(o & CTRL_DTR) && (n & CTRL_DTR)) {
        // A new selection starts counting from zero, which lets write_data take its next byte as
        // the one that names the owner.
        S.bus_owner = BUS_NONE;
        S.bus_byte_index = 0;
    }
    if ((o & CTRL_DTR) && !(n & CTRL_DTR)) {
        deselect();
    }
}

void register_ports()
{
    // Both tables are static because their addresses are handed over and must stay valid after
    // this function returns.
    static const PsxSioPorts ports = {
        sio_read, sio_write, sio_tick, sio_card_should_hold_imask_bit7, sio_card_handoff_on_imask,
        card_data_writes_check,
    };
    static const PsxSioClockHooks clock = {
        sio_advance, sio_cycles_to_irq, sio_get_seq, sio_card_protocol_active, sio_yol_card_unstick_pump,
        sio_cycles_to_step,
    };
    memory_attach_sio(&ports);
    // Stores reach the card-data check only while it waits for a byte the game read.
    memory_store_watch_set(PSX_STORE_WATCH_SIO_CARD, false);
    psx_register_sio_clock(&clock);
    sio_snapshot_register();
}

}  // namespace

namespace sio_impl {

void card_byte(uint8_t b)
{
    if (s_card.byte != nullptr) {
        s_card.byte(b);
    } else {
        card_absent(b);
    }
}

// Copies the table, so the caller's object need not outlive the call. Null restores the empty
// protocol, after which bytes get the absent-card answer.
void register_card_protocol(const SioCardProtocol* protocol) { s_card = protocol ? *protocol : SioCardProtocol{}; }

void set_seq(int32_t seq) { s_seq = seq; }

}  // namespace sio_impl

// ---------------------------------------------------------------------------------------------
// Device entry points.

void sio_init()
{
    psx_clock_device_reset(PSX_CLOCK_SIO);
    std::memset(&S, 0, sizeof S);
    // Set after the memset because the idle status and the idle receive byte are not zero.
    S.stat = STAT_IDLE;
    S.rx_data = NO_ANSWER;
    card_machines_reset();
    pads_reset();
    g_sio_timing_active = 0;
    g_pad_legacy_cfg = 0;
    s_seq = 0;
    s_debug_poll_counter = 0;
    s_tx_writes = s_tx_gated = 0;
    s_last_ctrl_on_tx = 0;
    s_advance_called = s_advance_with_work = 0;
    s_ack_pulses = s_shift_completions = s_pad_address_during_card_data = 0;
    s_buffered_promoted = s_buffered_promoted_card = s_tx_buffered_writes = s_tx_dropped_writes = 0;
    card_diag_reset();
    card_protocol_reset();
    // Comes last, so the port is attached only once its state is ready for accesses.
    register_ports();
}

uint32_t sio_read(uint32_t addr)
{
    // Brings the timers up to the present first, so that a byte or pulse due by now is already
    // visible in the value read.
    psx_clock_device_sync(PSX_CLOCK_SIO);
    debug_poll();
    uint32_t v = 0;
    switch (addr) {
    case REG_DATA:
        // Reading takes the byte: the ready bit drops, but rx_data stays, so another read returns
        // the same value until a new answer arrives.
        v = S.rx_data;
        S.stat &= static_cast<uint16_t>(~STAT_RX_READY);
        diag_data_read(S.rx_data);
        break;
    case REG_STAT:
        // The value is taken before the level is cleared, so the read that uses up the count still
        // reports STAT_ACK.
        v = S.stat;
        if (S.ack_visible_reads > 0 && --S.ack_visible_reads == 0) {
            S.stat &= static_cast<uint16_t>(~STAT_ACK);
        }
        break;
    case REG_MODE:
        v = S.mode;
        break;
    case REG_CTRL:
        v = S.ctrl;
        break;
    case REG_BAUD:
        v = S.baud;
        break;
    default:
        break;
    }
    // Counts this access after the value was taken, so an interrupt that it delivers shows in the
    // next status read and not in this one.
    sio_tick(0);
    return v;
}

void sio_write(uint32_t addr, uint32_t value)
{
    psx_clock_device_sync(PSX_CLOCK_SIO);
    debug_poll();
    switch (addr) {
    case REG_DATA:
        write_data(static_cast<uint8_t>(value));
        break;
    case REG_MODE:
        S.mode = static_cast<uint16_t>(value);
        break;
    case REG_CTRL:
        write_ctrl(static_cast<uint16_t>(value));
        break;
    case REG_BAUD:
        S.baud = static_cast<uint16_t>(value);
        break;
    default:
        break;
    }
    // The write may have started, replaced or cancelled a timer, so the clock is told that the
    // distance to the next event may have changed.
    psx_clock_device_changed(PSX_CLOCK_SIO);
    sio_tick(0);
}

void sio_advance(uint32_t cycles)
{
    if (cycles == 0) {
        return;
    }
    ++s_advance_called;
    // While no timer runs this costs only the flag test, so code that arms a timer must also set
    // the flag.
    if (g_sio_timing_active) {
        ++s_advance_with_work;
        walk(cycles);
    }
}

void sio_tick(uint32_t cycles)
{
    psx_clock_device_sync(PSX_CLOCK_SIO);
    // Decided before access_countdown, which clears irq_pending when it delivers. A zero-cycle
    // tick with no countdown pending changes no timer and does not notify the clock.
    const bool moves = cycles > 0 || S.irq_pending;
    if (cycles > 0) {
        walk(cycles);
    }
    access_countdown();
    unstick_check();
    if (moves) {
        psx_clock_device_changed(PSX_CLOCK_SIO);
    }
}

void sio_tick_quantum() { sio_tick(kQuantum); }

// Gives the nearest of the running timers: with an /ACK in 170 cycles and a shift in 1088 it
// returns 170. The shift counts although its end raises no interrupt itself, because it may arm
// the /ACK that does.
uint32_t sio_cycles_to_irq(uint32_t i_mask_value)
{
    if (!(i_mask_value & kLine7)) {
        return kNoEvent;
    }
    psx_clock_device_sync(PSX_CLOCK_SIO);
    uint32_t d = kNoEvent;
    auto consider = [&d](int32_t v) {
        // Zero and negative counts are skipped; converted to unsigned, a negative one would become
        // a huge distance.
        if (v > 0) {
            d = std::min(d, static_cast<uint32_t>(v));
        }
    };
    if (S.irq_pending) {
        consider(S.irq_countdown);
    }
    if (g_sio_timing_active) {
        if (S.pending_ack) {
            consider(S.ack_remaining);
        }
        if (S.shift_active) {
            consider(S.shift_remaining);
        }
    }
    return d;
}

uint32_t sio_cycles_to_step() { return sio_cycles_to_irq(kAllLines); }

int32_t sio_get_seq() { return s_seq; }

// The saved copies are checked too, since a pad exchange parks an open card command there and
// leaves the working machine idle.
bool sio_card_protocol_active()
{
    return card_mid_command(S.mc) || card_mid_command(S.mc_slots[0]) || card_mid_command(S.mc_slots[1]);
}

// ---------------------------------------------------------------------------------------------
// Diagnostics.

uint16_t sio_peek_stat() { return S.stat; }
// Like the neighbouring peeks, it returns the stored value without syncing the clock, so looking
// at it does not advance the port.
uint16_t sio_peek_ctrl() { return S.ctrl; }
uint8_t sio_peek_rx_data() { return S.rx_data; }
uint64_t sio_get_tx_writes() { return s_tx_writes; }
uint64_t sio_get_tx_gated() { return s_tx_gated; }
uint16_t sio_get_last_ctrl_on_tx() { return s_last_ctrl_on_tx; }
uint64_t sio_get_advance_called() { return s_advance_called; }
uint64_t sio_get_advance_with_work() { return s_advance_with_work; }

void sio_get_pace_state(SioPaceState* out)
{
    if (out == nullptr) {
        return;
    }
    // Synced so that the remaining cycles are counted from now; a null output returns earlier and
    // leaves the port untouched.
    psx_clock_device_sync(PSX_CLOCK_SIO);
    *out = SioPaceState{};
    out->constant_one = 1;
    out->quantum = kQuantum;
    out->shift_active = S.shift_active;
    out->shift_byte = S.shift_byte;
    out->shift_remaining = S.shift_remaining;
    out->tx_buffered = S.tx_buffered;
    out->tx_buffer = S.tx_buffer;
    out->pending_ack = S.pending_ack;
    out->ack_remaining = S.ack_remaining;
    out->pending_ack_irq_en = S.pending_ack_irq_en;
    out->bus_owner = S.bus_owner;
    out->bus_byte_index = S.bus_byte_index;
    out->ack_pulses = s_ack_pulses;
    out->shift_completions = s_shift_completions;
    out->pad_address_during_card_data = s_pad_address_during_card_data;
    out->buffered_promoted = s_buffered_promoted;
    out->buffered_promoted_card = s_buffered_promoted_card;
    out->tx_buffered_writes = s_tx_buffered_writes;
    out->tx_dropped_writes = s_tx_dropped_writes;
}

// Reads the state as stored, without a clock sync, and skips each null pointer separately.
void sio_get_freeze_diag(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                         int32_t* card_mid)
{
    if (irq_pending) *irq_pending = S.irq_pending;
    if (irq_countdown) *irq_countdown = S.irq_countdown;
    if (stat) *stat = S.stat;
    if (ctrl) *ctrl = S.ctrl;
    if (card_mid) *card_mid = sio_card_protocol_active() ? 1 : 0;
}

void sio_get_burst_stats(SioBurstStats* out)
{
    if (out != nullptr) {
        *out = SioBurstStats{};
    }
}
