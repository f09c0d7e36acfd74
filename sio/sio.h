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

#include "sio/sio_sections.h"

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

// ---------------------------------------------------------------------------------------------
// Memory-card images and their files (port 0 = card 1, port 1 = card 2).
//
// Each card is a raw 131,072-byte image (1,024 sectors of 128 bytes) bound to a file of exactly
// that content. A missing file is created formatted; a file that exists but cannot be read whole
// leaves the port without a card and is never written. Write-backs replace the file through a
// temporary file, so a failed one leaves the previous card in place and the image dirty.

inline constexpr uint32_t MEMCARD_SECTOR_BYTES = 128;
inline constexpr uint32_t MEMCARD_SECTORS = 1024;
inline constexpr uint32_t MEMCARD_IMAGE_BYTES = MEMCARD_SECTOR_BYTES * MEMCARD_SECTORS;
inline constexpr uint32_t MEMCARD_PATH_MAX = 512;  // with the terminating NUL; longer paths are refused

// One port at start-up: the file (null or empty: "card<n>.mcd" in the card folder) and whether a
// card is plugged in at all.
struct MemcardSlotConfig {
    const char* path;
    int32_t enabled;
};

// Binds and loads both ports; a null config is an enabled port with the default name. Creates the
// folder (dir may be null or empty: only configured paths are used).
void memcard_init_slots(const char* dir, const MemcardSlotConfig* slot1, const MemcardSlotConfig* slot2);
int memcard_is_present(int port);
// 0, or -1 for a bad port, an absent card or a sector above 1023. A write makes the card dirty.
int memcard_read_sector(int port, uint32_t sector, uint8_t* out);
int memcard_write_sector(int port, uint32_t sector, const uint8_t* data);
// Writes a dirty card back to its file: 0 when nothing was owed or the write succeeded; -1 when it
// failed (reported, still dirty).
int memcard_flush(int port);
void memcard_flush_all();  // at exit and at the runtime's shutdown
// A freshly formatted card: "MC" header, 15 free directory frames, no broken sectors, empty blocks.
void memcard_format_image(uint8_t* image);

// Tool operations; nothing in the program calls them.
void memcard_init(const char* dir);
int memcard_format_file(const char* path);
int memcard_export_raw(int port, uint8_t* out);
int memcard_import_raw(int port, const uint8_t* data);
int memcard_rebind_dir(const char* dir);
void memcard_rebind_paths(const char* path1, const char* path2);
void memcard_reload_bound();
struct MemcardSummary {
    int32_t exists;
    int32_t valid;          // a whole image starting "MC"
    uint32_t used_mask;     // bit n: directory frame n + 1 is in use
    uint32_t used_frames;
    uint32_t total_frames;  // 15
    int64_t mtime;
    uint32_t bytes_read;
};
int memcard_summary_path(const char* path, MemcardSummary* out);

// Debug server.
int memcard_debug_info(int port, char* path_out, uint32_t path_size, uint8_t first_bytes[2], int32_t* present,
                       int32_t* dirty);
uint32_t memcard_debug_read_buffer(int port, uint32_t offset, uint32_t length, uint8_t* out);

// ---------------------------------------------------------------------------------------------
// State image of the port, the pads and the card protocol (the boot-state image's SIO section):
// 557 bytes; an image of 541 bytes (without the pads' rumble tail) is read as well.

inline constexpr uint32_t SIO_SNAPSHOT_BYTES = 557;
inline constexpr uint32_t SIO_SNAPSHOT_BYTES_NO_RUMBLE = 541;

uint32_t sio_snapshot_bytes();
// Writes the image; a null buffer only sizes it. Returns the bytes written (or needed).
uint32_t sio_snapshot_write(uint8_t* buf);
// 1 when taken; 0, with nothing changed, for a null buffer or a size other than 557 and 541.
int sio_snapshot_read(const uint8_t* buf, uint32_t size);
void sio_snapshot_section_ends(SioSnapshotSections* out);

// ---------------------------------------------------------------------------------------------
// Memory-card workarounds.

// 1 while a card exchange asks the frame's present to wait: only while a card command is open
// and bytes keep moving (at most ten frames without progress).
int sio_hold_present_for_card();
// A card command is open, a card transaction is open, or a card interrupt came recently.
int sio_should_defer_thread_switch();
// The other game's card workaround: on only where the game's configuration enables it
// ([runtime] yol_card_unstick), and then off again when PSX_YOL_CARD_UNSTICK starts with "0".
void sio_set_card_unstick_enabled(int on);
int sio_card_unstick_active();
// Periodic pump of that workaround (vblank and interrupt checks reach it through the clock).
void sio_yol_card_unstick_pump();
bool sio_card_should_hold_imask_bit7();
void sio_card_handoff_on_imask(uint32_t old_mask, uint32_t new_mask);
// Store watch of the guest RAM for the byte last read from a card's data: 1 when it recorded.
bool card_data_writes_check(uint32_t addr, uint32_t value, uint32_t width);

// ---------------------------------------------------------------------------------------------
// Memory-card diagnostics (the debug server and the freeze diagnostics read them). The large
// rings are allocated when their first entry is written; a getter returns null before that.

inline constexpr uint32_t SIO_TRACE_ENTRIES = 1u << 20;
inline constexpr uint32_t SIO_IRQ_ENTRIES = 1u << 20;
inline constexpr uint32_t SIO_CARD_TXN_RECORDS = 1u << 16;
inline constexpr uint32_t SIO_CARD_HANDOFF_ENTRIES = 256;
inline constexpr uint32_t CARD_READ_SUMMARY_ENTRIES = 32;
inline constexpr uint32_t CARD_DATA_WRITES_ENTRIES = 4096;

enum SioHandoffKind : uint8_t {
    HANDOFF_TORN_READ = 1,      // an aborted read armed the log (value 0x52)
    HANDOFF_IMASK_SET = 2,
    HANDOFF_IMASK_CLEARED = 3,
    HANDOFF_TX = 4,             // value: the byte
    HANDOFF_CARD_IRQ = 5,
    HANDOFF_UNSTICK_PULSE = 6,  // value: the other game's word 1
    HANDOFF_DESELECT_ACK = 7,
    HANDOFF_ACK_POSTPONED = 8,
    HANDOFF_UNSTICK_ARM = 9,
    HANDOFF_IMASK_HELD = 10,
};

struct SioCardHandoffEntry {
    uint8_t kind;
    uint8_t value;
    uint16_t imask;  // bits 0-10
    uint32_t store_pc;
    uint32_t func;
    int32_t word1, word2, word3;  // the other game's words at that moment
    uint64_t cycle;
};
// The 256-entry log; *index the next slot, the return value the entries ever written.
uint64_t sio_get_card_handoff(const SioCardHandoffEntry** ring, uint32_t* index);
uint32_t sio_card_handoff_cap();
int sio_card_handoff_armed();

struct SioTraceEntry {
    uint32_t seq;
    uint8_t tx, rx;
    uint8_t card_before, card_after;
    uint8_t device_before, device_after;
    uint16_t ctrl;
    uint32_t func;
    uint8_t card_abort;
    uint8_t countdown;   // access countdown, capped at 255
    uint8_t in_exception;
    uint8_t ram_7514;
    uint32_t cop0_sr;
    uint8_t slot_state[2];
};
// The trace ring and its next slot. Records are numbered from 0 in the order written (the entry's
// seq), so record n sits in slot n mod SIO_TRACE_ENTRIES; the total counts them.
const SioTraceEntry* sio_get_trace(uint32_t* next_index);
uint64_t sio_get_trace_total();

struct SioIrqEntry {
    uint32_t seq;
    uint32_t byte_seq;
    uint32_t istat_before, istat_after;
    uint32_t card_state;
    uint32_t active_device;
    uint32_t ctrl;
    uint32_t func;
    uint32_t ram_7514;
    uint8_t source, slot, delay;
};
// The ring and its next slot; returns the interrupts recorded.
uint64_t sio_get_irq_ring(const SioIrqEntry** ring, uint32_t* next_index);

struct SioCardTxn {
    uint32_t number;
    uint32_t seq_open, seq_last;
    uint32_t func_open, func_close;
    uint8_t port;
    uint8_t cmd;
    int16_t sector;  // -1 until both address bytes came
    uint16_t answered;
    uint8_t close_state;
    uint8_t close_kind;  // 1 completed, 2 reselect, 3 reset, 4 port change, 5 bad command, 6 other abort
    uint16_t bytes;
    uint8_t tx[256];
    uint8_t rx[256];
};
// The log of closed transactions and its next slot, whether one is open; returns the records
// closed.
uint64_t sio_get_card_txns(const SioCardTxn** ring, uint32_t* next_index, int32_t* open);
const SioCardTxn* sio_get_card_txn_live();  // null while none is open

struct SioArmAudit {
    uint64_t armed;
    uint64_t irq_enabled;
    uint64_t not_acknowledged;
    uint64_t acknowledged_bit12_clear;
    uint16_t last_ctrl;
    uint16_t last_stat_before;
    uint16_t last_stat_after;
    uint32_t last_countdown;
};
enum SioArmAuditKind : int { ARM_AUDIT_NONE = 0, ARM_AUDIT_PAD = 1, ARM_AUDIT_CARD = 2 };
void sio_get_card_arm_audit(SioArmAudit out[3]);
uint32_t sio_get_card_arm_countdown_after();
void sio_card_arm_audit_record(int kind, uint16_t ctrl, uint16_t stat_before, uint16_t stat_after, int acknowledged,
                               uint32_t countdown);

uint64_t sio_get_mc_probe_count();
uint64_t sio_get_mc_ack_count();
uint64_t sio_get_mc_cmd_count();
uint64_t sio_get_mc_read_count();
uint64_t sio_get_mc_read_done();
uint32_t sio_get_mc_last_caller();
uint64_t sio_get_mc_abort_count();
int32_t sio_get_mc_abort_state();
uint16_t sio_get_mc_abort_ctrl();
int32_t sio_get_mc_max_state();

struct CardReadSummaryEntry {
    uint64_t seq;
    uint64_t cycle;
    uint32_t func;
    uint32_t store_pc;
    uint16_t sector;
    uint8_t port;
    uint8_t cmd;
    uint8_t checksum;
    uint8_t bytes;
    int32_t dest;
    uint8_t data[16];
};
// The first 32 completed reads since the last reset; returns how many.
uint32_t card_read_summary_get(const CardReadSummaryEntry** out);
void card_read_summary_reset();
void card_read_summary_set_dest(int32_t dest);

struct CardDataWrite {
    uint64_t seq;
    uint64_t cycle;
    uint32_t addr;
    uint32_t store_pc;
    uint32_t func;
    uint32_t value;
    uint16_t card_state;
    uint8_t data_idx;
    uint8_t width;
    uint8_t port;
};
// The watch's ring, the stores ever recorded and the next slot; returns min(total, 4096).
uint32_t card_data_writes_get(const CardDataWrite** ring, uint64_t* total, uint32_t* next_index);
void card_data_writes_reset();
void card_data_writes_arm(uint8_t byte, int32_t state, int32_t data_idx, int32_t port);
