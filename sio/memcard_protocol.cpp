// The memory-card protocol on serial port 0: read a sector, write a sector, get the card's ID.
// One byte machine answers each byte of a card exchange; sectors come from and go to the card
// images of memcard.cpp, and every good write goes to the card's file at once.
#include <cstring>

#include "sio/sio_internal.h"

using namespace sio_impl;

namespace {

SioState& S = g_sio;

// The command bytes are the ASCII letters R, W and S; state 1 ends the exchange on a byte that is
// none of these.
constexpr uint8_t CMD_READ = 0x52;
constexpr uint8_t CMD_WRITE = 0x57;
constexpr uint8_t CMD_GET_ID = 0x53;
constexpr uint8_t END_GOOD = 0x47;
constexpr uint8_t END_BAD_CHECKSUM = 0x4E;
constexpr uint8_t END_BAD_SECTOR = 0xFF;

// Counters the diagnostics read.
uint64_t s_probes = 0;
uint64_t s_acked_probes = 0;
uint64_t s_commands = 0;
uint64_t s_reads = 0;
uint64_t s_reads_done = 0;
uint32_t s_last_caller = 0;
uint64_t s_aborts = 0;
int32_t s_abort_state = 0;
uint16_t s_abort_ctrl = 0;
// Highest state number that answer() has moved to since the last reset: a full read reaches 12, a
// full write 18 and a full ID request 22.
int32_t s_max_state = 0;

// Each state replies through here exactly once per byte. next is the state that will handle the
// following byte; the final byte of an exchange goes out without STAT_ACK and returns to 0.
void answer(uint8_t value, bool ack, int32_t next)
{
    S.rx_data = value;
    S.stat |= STAT_BYTE_DONE;
    if (ack) {
        S.stat |= STAT_ACK;
    }
    S.mc.state = next;
    if (next > s_max_state) {
        s_max_state = next;
    }
}

// XOR of both address bytes and all the data, used for reads and writes alike. Address bytes 0x01
// and 0x05 with all-zero data give 0x04.
uint8_t sector_checksum(const CardMachine& m)
{
    uint8_t sum = m.sector_msb ^ m.sector_lsb;
    for (uint8_t b : m.data) {
        sum ^= b;
    }
    return sum;
}

bool sector_in_range(const CardMachine& m) { return m.sector < MEMCARD_SECTORS; }

void load_read_sector(CardMachine& m)
{
    // An out-of-range sector still runs through the whole exchange with 0xFF data and a matching
    // checksum; the host learns of it from the end byte in state 12.
    if (!sector_in_range(m) || memcard_read_sector(S.mc_slot, m.sector, m.data) != 0) {
        std::memset(m.data, 0xFF, sizeof m.data);
    }
    m.checksum = sector_checksum(m);
}

// Stores the received sector and puts the card's file in step. A file that cannot be written
// keeps its previous card; the sector is taken back too and the game is told the write failed,
// so it never believes a save is on the card that the file does not hold.
uint8_t store_write_sector(CardMachine& m, uint8_t received_checksum)
{
    // The range is tested first, so a bad sector number is reported as such even when the checksum
    // is wrong too.
    if (!sector_in_range(m)) {
        return END_BAD_SECTOR;
    }
    if (received_checksum != sector_checksum(m)) {
        return END_BAD_CHECKSUM;
    }
    const int port = S.mc_slot;
    uint8_t previous[CARD_SECTOR_BYTES];
    // The old contents must be fetched before the write replaces them, because they are what the
    // rollback below restores.
    if (memcard_read_sector(port, m.sector, previous) != 0 || memcard_write_sector(port, m.sector, m.data) != 0) {
        return END_BAD_CHECKSUM;
    }
    if (memcard_flush(port) != 0) {
        memcard_write_sector(port, m.sector, previous);
        // The result is ignored because the answer is already a failure. If this flush fails too,
        // the image stays dirty and a later flush tries again.
        memcard_flush(port);
        return END_BAD_CHECKSUM;
    }
    return END_GOOD;
}

// The transaction a byte ends closes after the byte joined its record.
CardClose s_closing = CardClose{};
int32_t s_closing_state = 0;

void close_after_byte(CardClose kind, int32_t state)
{
    s_closing = kind;
    s_closing_state = state;
}

void completed() { close_after_byte(CARD_CLOSE_COMPLETED, 0); }

void step(uint8_t b)
{
    CardMachine& m = S.mc;
    // answer() overwrites m.state, so the state that received the byte is kept for the close
    // record.
    const int32_t before = m.state;
    switch (m.state) {
    case 0:
        if (b != ADDRESS_CARD) {
            answer(NO_ANSWER, false, 0);
            break;
        }
        ++s_probes;
        s_last_caller = guest_current_function();
        if (memcard_is_present(S.mc_slot)) {
            ++s_acked_probes;
            answer(NO_ANSWER, true, 1);
            card_txn_open(S.mc_slot);
            card_txn_answered();
        } else {
            // With no ack and the state still 0, no transaction is opened, so there is none to
            // close.
            answer(NO_ANSWER, false, 0);
        }
        break;
    case 1:
        if (b == CMD_READ || b == CMD_WRITE || b == CMD_GET_ID) {
            ++s_commands;
            s_reads += b == CMD_READ ? 1 : 0;
            m.cmd = b;
            card_txn_command(b);
            answer(m.flag, true, 2);
        } else {
            answer(NO_ANSWER, false, 0);
            close_after_byte(CARD_CLOSE_BAD_COMMAND, before);
        }
        break;
    case 2:
        answer(0x5A, true, 3);
        break;
    case 3:
        // An ID request carries no sector address, so it skips to its own states from 19 on.
        answer(0x5D, true, m.cmd == CMD_GET_ID ? 19 : 4);
        break;
    case 4:
        m.sector_msb = b;
        answer(0x00, true, 5);
        break;
    case 5:
        m.sector_lsb = b;
        // The high byte comes first: 0x01 then 0x02 gives sector 258.
        m.sector = static_cast<uint16_t>(m.sector_msb * 256 + m.sector_lsb);
        m.data_idx = 0;
        card_txn_sector(m.sector);
        if (m.cmd == CMD_READ) {
            // Data and checksum are both fixed here, before states 10 and 11 send them.
            load_read_sector(m);
            answer(0x00, true, 6);
        } else {
            answer(m.sector_msb, true, 13);
        }
        break;
    case 6:
        answer(0x5C, true, 7);
        break;
    case 7:
        answer(0x5D, true, 8);
        break;
    case 8:
        answer(m.sector_msb, true, 9);
        break;
    case 9:
        answer(m.sector_lsb, true, 10);
        break;
    case 10: {
        // The clamp keeps the read inside m.data should data_idx already be past the end.
        const int32_t i = m.data_idx < CARD_SECTOR_BYTES ? m.data_idx : CARD_SECTOR_BYTES - 1;
        ++m.data_idx;
        answer(m.data[i], true, m.data_idx >= CARD_SECTOR_BYTES ? 11 : 10);
        break;
    }
    case 11:
        answer(m.checksum, true, 12);
        break;
    case 12:
        answer(sector_in_range(m) ? END_GOOD : END_BAD_SECTOR, false, 0);
        ++s_reads_done;
        card_read_summary_add(S.mc_slot, m);
        completed();
        break;
    case 13:
        // The first data byte arrives while the low address byte is being echoed, so state 14
        // starts at index 1.
        m.data[0] = b;
        m.data_idx = 1;
        answer(m.sector_lsb, true, 14);
        break;
    case 14:
        if (m.data_idx < CARD_SECTOR_BYTES) {
            m.data[m.data_idx] = b;
        }
        ++m.data_idx;
        answer(0x00, true, m.data_idx >= CARD_SECTOR_BYTES ? 15 : 14);
        break;
    case 15:
        // b is the host's checksum. From here m.checksum holds the end code instead, which state
        // 18 sends after two fixed bytes.
        m.checksum = store_write_sector(m, b);
        answer(0x00, true, 16);
        break;
    case 16:
        answer(0x5C, true, 17);
        break;
    case 17:
        answer(0x5D, true, 18);
        break;
    case 18:
        // Cleared after every completed write, good or bad, so the next command byte is answered
        // with 0.
        m.flag = 0;
        answer(m.checksum, false, 0);
        completed();
        break;
    case 19:
        answer(0x04, true, 20);
        break;
    case 20:
        answer(0x00, true, 21);
        break;
    case 21:
        answer(0x00, true, 22);
        break;
    case 22:
        answer(0x80, false, 0);
        completed();
        break;
    default:
        // Only a damaged state image gets here.
        answer(NO_ANSWER, false, 0);
        close_after_byte(CARD_CLOSE_OTHER, before);
        break;
    }
}

// The order matters: step() sets the reply in S.rx_data, card_txn_byte() records it with the byte
// received, and only then may the transaction close.
void protocol_byte(uint8_t b)
{
    s_closing = CardClose{};
    step(b);
    card_txn_byte(b, S.rx_data);
    if (s_closing != CardClose{}) {
        card_txn_close(s_closing, s_closing_state);
    }
}

// Counts an exchange cut short from outside step(), noting its state and control value before
// closing the record. It does not itself put the machine back to state 0.
void protocol_close(CardClose kind)
{
    ++s_aborts;
    s_abort_state = S.mc.state;
    s_abort_ctrl = S.ctrl;
    card_txn_close(kind, S.mc.state);
}

const SioCardProtocol kProtocol = {protocol_byte, protocol_close};

}  // namespace

namespace sio_impl {

// Clears the counters and registers the two handlers; the card machine's own state is not touched
// here.
void card_protocol_reset()
{
    s_probes = s_acked_probes = s_commands = s_reads = s_reads_done = 0;
    s_last_caller = 0;
    s_aborts = 0;
    s_abort_state = 0;
    s_abort_ctrl = 0;
    s_max_state = 0;
    register_card_protocol(&kProtocol);
}

}  // namespace sio_impl

uint64_t sio_get_mc_probe_count() { return s_probes; }
uint64_t sio_get_mc_ack_count() { return s_acked_probes; }
uint64_t sio_get_mc_cmd_count() { return s_commands; }
uint64_t sio_get_mc_read_count() { return s_reads; }
// Reads broken off before state 12 are missing from this count, while a read of an out-of-range
// sector that runs to its end is included.
uint64_t sio_get_mc_read_done() { return s_reads_done; }
uint32_t sio_get_mc_last_caller() { return s_last_caller; }
uint64_t sio_get_mc_abort_count() { return s_aborts; }
int32_t sio_get_mc_abort_state() { return s_abort_state; }
uint16_t sio_get_mc_abort_ctrl() { return s_abort_ctrl; }
int32_t sio_get_mc_max_state() { return s_max_state; }
