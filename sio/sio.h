// Serial port 0: the controller and memory-card port at 0x1F801040..0x1F80105F, its byte timing
// and /ACK interrupt (line 7), and the two pads that answer on it with their host setters.
//
// A byte written to the data register shifts for a fixed time; the device the selection's first
// byte picked (0x01 a pad, 0x81 a memory card) then answers in the receive register, and when it
// acknowledges, the /ACK pulse follows a fixed time later and may raise the interrupt. Everything
// runs on the main thread in guest time (33,868,800 cycles per second). The port installs itself
// on the memory bus and in device service at sio_init.
#pragma once

#include <cstdint>

// Fixed timing, in guest cycles.
inline constexpr uint32_t SIO_SHIFT_CYCLES = 1088;      // one byte through the shifter
inline constexpr uint32_t SIO_ACK_DELAY_CYCLES = 170;   // shift complete to the /ACK pulse
inline constexpr uint32_t SIO_SYNC_ACK_CYCLES = 1258;   // write to /ACK in the synchronous pad mode
inline constexpr uint32_t SIO_CARD_ACK_RETRY_CYCLES = 16;

// Some transfer timer runs.
extern int32_t g_sio_timing_active;
// The pads answer the configuration commands the legacy way (see sio_set_legacy_cfg).
extern int32_t g_pad_legacy_cfg;

// ---------------------------------------------------------------------------------------------
// Device entry points.

// Registers, timers, devices and the pad and card protocols back to idle (status 0x0005, receive
// byte 0xFF); the pads' host inputs to released, centred, disconnected and digital. Installs the
// port on the bus and in device service.
void sio_init();
// Guest accesses to the port's window; other addresses in it read 0 and ignore writes.
uint32_t sio_read(uint32_t addr);
void sio_write(uint32_t addr, uint32_t value);
// Device service: walks the transfer timers by the elapsed cycles (0 does nothing).
void sio_advance(uint32_t cycles);
// Walks the timers by a non-zero count, then the access countdown of a loaded state image. The
// bus calls it with 0 before every I_STAT read.
void sio_tick(uint32_t cycles);
// 64 cycles of sio_tick; nothing calls it in this system.
void sio_tick_quantum();
// Cycles until the port next needs service; 0xFFFFFFFF when I_MASK bit 7 is clear or nothing is
// pending.
uint32_t sio_cycles_to_irq(uint32_t i_mask);
// Cycles until stepping the port does more than count its timers down (see
// runtime/core/clock_devices.h); 0xFFFFFFFF when nothing runs.
uint32_t sio_cycles_to_step();
// Bytes routed to the devices so far: the port's progress count.
int32_t sio_get_seq();
// A memory-card command is open in the current machine or in either port's saved one.
bool sio_card_protocol_active();

// ---------------------------------------------------------------------------------------------
// Pads (0 = port 1, 1 = port 2; every setter ignores other numbers). Buttons are active low.

void sio_set_pad_connected(int pad, int on);   // disconnecting stops both motors
void sio_connect_pad(int pad);                 // no caller in this system
// Whether the pad answers the configuration commands; off also leaves configuration mode and
// stops both motors.
void sio_set_pad_config_capable(int pad, int on);
void sio_set_pad_state_slot(int pad, uint16_t buttons);
void sio_set_pad_state(uint16_t buttons);      // pad 0; no caller in this system
void sio_set_pad_sticks(int pad, uint8_t left_x, uint8_t left_y, uint8_t right_x, uint8_t right_y);
// Mode at once (a pending request is dropped) and the sticks.
void sio_set_pad_analog(int pad, int analog, uint8_t left_x, uint8_t left_y, uint8_t right_x,
                        uint8_t right_y);
// Asks for analog (1) or digital (0): applied at the next selection's first byte unless the pad is
// in configuration mode or its mode is locked; asking for the current mode drops any request.
void sio_request_pad_type(int pad, int analog);
// The motor values the game last sent (0 and 0 for a pad that is not connected); returns the
// large one. Null pointers are skipped.
uint8_t sio_get_pad_rumble(int pad, uint8_t* small_motor, uint8_t* large_motor);
// Legacy configuration answers on or off; both pads leave configuration mode.
void sio_set_legacy_cfg(int on);
int sio_get_legacy_cfg();
// Both pads connected, released, centred, digital, configuration-capable, unlocked, no request,
// default rumble map, motors stopped; a pad exchange in progress ends.
void sio_netplay_canonicalize_session_pads();

// A multitap is not emulated: these keep the interface and report no multitap.
void sio_set_multitap(int on);
int sio_get_multitap();
void sio_set_multitap_port(int on);
int sio_get_multitap_port();
int sio_pad_on_multitap(int pad);
void sio_set_multitap_analog(int on);  // stored only
int sio_get_multitap_analog();

// Pad diagnostics.
uint16_t sio_get_pad_buttons();                 // pad 0
int sio_get_pad_buttons_slot(unsigned pad);     // -1 above pad 1
int sio_get_pad_connected(int pad);
int sio_get_pad_analog(int pad);
void sio_get_pad_sticks(int pad, uint8_t out[4]);  // 0x80 each above pad 1

// ---------------------------------------------------------------------------------------------
// Port diagnostics (the debug server and the freeze diagnostics read them).

uint16_t sio_peek_stat();
uint16_t sio_peek_ctrl();
uint8_t sio_peek_rx_data();
uint64_t sio_get_tx_writes();
uint64_t sio_get_tx_gated();       // TX writes dropped because TXEN was clear
uint16_t sio_get_last_ctrl_on_tx();
uint64_t sio_get_advance_called();
uint64_t sio_get_advance_with_work();

struct SioPaceState {
    uint32_t constant_one;      // 1
    uint32_t quantum;           // 64
    int32_t shift_active;
    uint8_t shift_byte;
    int32_t shift_remaining;
    int32_t tx_buffered;
    uint8_t tx_buffer;
    int32_t pending_ack;
    int32_t ack_remaining;
    int32_t pending_ack_irq_en;
    uint32_t bus_owner;
    uint32_t bus_byte_index;
    uint64_t ack_pulses;
    uint64_t shift_completions;
    uint64_t pad_address_during_card_data;
    uint64_t buffered_promoted;
    uint64_t buffered_promoted_card;
    uint64_t tx_buffered_writes;
    uint64_t tx_dropped_writes;
};
void sio_get_pace_state(SioPaceState* out);

// Each pointer may be null.
void sio_get_freeze_diag(int32_t* irq_pending, int32_t* irq_countdown, uint16_t* stat, uint16_t* ctrl,
                         int32_t* card_mid_command);

struct SioBurstStats {
    uint64_t bursts;
    uint64_t bytes;
    uint64_t longest;
    uint64_t last_cycles;
};
void sio_get_burst_stats(SioBurstStats* out);  // no burst statistics exist: zeroed
