// The serial port's state and the operations its files share. Only the port's own files include
// this header; everyone else goes through sio/sio.h.
#pragma once

#include <cstdint>

#include "sio/sio.h"

namespace sio_impl {

// SIO_STAT bits the port keeps; every other bit reads 0.
enum : uint16_t {
    STAT_TX_READY = 1u << 0,
    STAT_RX_READY = 1u << 1,
    STAT_TX_IDLE = 1u << 2,
    STAT_ACK = 1u << 7,
    STAT_IRQ = 1u << 9,
    STAT_IDLE = STAT_TX_READY | STAT_TX_IDLE,                   // 0x0005
    STAT_BYTE_DONE = STAT_TX_READY | STAT_RX_READY | STAT_TX_IDLE,  // what every answer ORs in
};

// Control bits the port acts on.
enum : uint16_t {
    CTRL_TXEN = 1u << 0,
    CTRL_DTR = 1u << 1,
    CTRL_ACKNOWLEDGE = 1u << 4,
    CTRL_RESET = 1u << 6,
    CTRL_ACK_IRQ = 1u << 12,
    CTRL_PORT2 = 1u << 13,
};

enum Device : int32_t { DEVICE_NONE = 0, DEVICE_PAD = 1, DEVICE_CARD = 2 };

// First byte of the current selection.
enum BusOwner : uint32_t { BUS_NONE = 0, BUS_CARD = 1, BUS_PAD = 2, BUS_OTHER = 3 };

enum IrqSource : uint8_t { IRQ_SOURCE_NONE = 0, IRQ_SOURCE_CARD = 1, IRQ_SOURCE_PAD = 2 };

inline constexpr uint8_t ADDRESS_PAD = 0x01;
inline constexpr uint8_t ADDRESS_CARD = 0x81;
inline constexpr uint8_t NO_ANSWER = 0xFF;

inline constexpr int PADS = 2;
inline constexpr int CARD_SECTOR_BYTES = 128;
inline constexpr uint8_t CARD_FLAG_INITIAL = 0x08;

// One memory-card protocol machine. The current machine also knows its port; each port keeps a
// saved copy so that pad traffic may come between the bytes of a card command.
struct CardMachine {
    int32_t state;  // 0 idle, else mid-command
    uint8_t cmd;
    uint16_t sector;
    uint8_t sector_msb;
    uint8_t sector_lsb;
    uint8_t data[CARD_SECTOR_BYTES];
    int32_t data_idx;
    uint8_t checksum;
    uint8_t flag;
};

// How an open card transaction ends.
enum CardClose : int32_t {
    CARD_CLOSE_COMPLETED = 1,
    CARD_CLOSE_RESELECT = 2,
    CARD_CLOSE_RESET = 3,
    CARD_CLOSE_PORT_CHANGE = 4,
    CARD_CLOSE_BAD_COMMAND = 5,
    CARD_CLOSE_OTHER = 6,
};

struct Pad {
    uint16_t buttons;
    uint8_t stick[4];  // left X, left Y, right X, right Y
    uint8_t analog;
    uint8_t in_config;
    uint8_t locked;
    uint8_t supports_config;
    int8_t type_req;  // -1 none, else the requested analog flag
    uint8_t rumble_map[6];
    uint8_t rumble_small;
    uint8_t rumble_large;
};

enum PadState : int32_t { PAD_IDLE = 0, PAD_ADDRESSED = 1, PAD_IN_COMMAND = 2 };

struct PadProtocol {
    int32_t state;
    uint8_t active;  // the pad being talked to
    uint8_t cmd;
    uint8_t idx;
    uint8_t len;
    uint8_t response[8];
};

// Notes on the last armed /ACK, for the state image and the diagnostics.
struct PendingIrqNote {
    uint8_t source;
    uint8_t slot;
    uint8_t delay;  // capped at 255
    uint8_t card_state;
    uint32_t seq;
};

struct SioState {
    // Registers.
    uint8_t tx_data;
    uint8_t rx_data;
    uint16_t stat;
    uint16_t mode;
    uint16_t ctrl;
    uint16_t baud;

    // Transfer.
    int32_t shift_active;
    uint8_t shift_byte;
    int32_t shift_remaining;
    int32_t tx_buffered;
    uint8_t tx_buffer;
    int32_t shift_ack_irq_en;
    int32_t tx_buffer_ack_irq_en;
    int32_t pending_ack;
    int32_t ack_remaining;
    int32_t pending_ack_irq_en;
    int32_t ack_visible_reads;
    uint32_t bus_owner;
    uint32_t bus_byte_index;
    int32_t active_device;
    int32_t selected_slot;
    int32_t irq_pending;  // only a loaded state image sets it
    int32_t irq_countdown;
    PendingIrqNote note;

    // Pads.
    uint8_t pad_connected;  // bit n: pad n plugged in
    Pad pads[PADS];
    PadProtocol pad;

    // Memory cards.
    CardMachine mc;
    int32_t mc_slot;
    CardMachine mc_slots[PADS];
};

extern SioState g_sio;

// The memory-card protocol, installed by the card code. Until it is, no card answers: an address
// byte gets 0xFF without /ACK and the machine stays idle.
struct SioCardProtocol {
    // One byte of a card exchange for the current machine (g_sio.mc, port g_sio.mc_slot): sets
    // g_sio.rx_data, ORs SIO_STAT with 7 and sets SIO_STAT bit 7 to acknowledge.
    void (*byte)(uint8_t b);
    // The open transaction of the current machine ends with that kind (it was mid-command).
    void (*close)(CardClose kind);
};
void register_card_protocol(const SioCardProtocol* protocol);  // null: none

// Routing helpers shared with the pad code.
inline bool card_mid_command(const CardMachine& m) { return m.state != 0; }
void card_byte(uint8_t b);

// The card protocol (memcard_protocol.cpp): counters cleared, protocol installed.
void card_protocol_reset();

// The state image joins the boot-state image (sio_snapshot.cpp).
void sio_snapshot_register();

// Bytes routed so far (the trace sequence); a loaded state image continues it.
void set_seq(int32_t seq);

// Card diagnostics and workarounds (card_diag.cpp).
uint32_t guest_current_function();
void card_diag_reset();
void card_txn_open(int port);
void card_txn_command(uint8_t cmd);
void card_txn_sector(uint16_t sector);
void card_txn_answered();
void card_txn_byte(uint8_t tx, uint8_t rx);
void card_txn_close(CardClose kind, int32_t state);
bool card_txn_is_open();
void card_read_summary_add(int port, const CardMachine& m);
// What the port tells them.
void diag_tx_byte(uint8_t b);  // a byte written to the data register
void diag_routed(uint8_t tx, int32_t card_before, int32_t device_before, bool card_abort);
void diag_irq(uint32_t istat_before, bool card);  // the port raised interrupt 7
void diag_ack_postponed();
void diag_deselect_ack();
void diag_data_read(uint8_t byte);
// The other game's unstick step, when one is pending and the workaround is on.
void unstick_check();

// Pad protocol (sio_pad.cpp).
void pad_byte(uint8_t b);
void pad_protocol_idle();
void pads_reset();

}  // namespace sio_impl
