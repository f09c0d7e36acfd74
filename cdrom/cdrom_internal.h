// The CD-ROM controller's state and the operations its files share. Only the controller's own
// files include this header; everyone else goes through cdrom/cdrom.h.
#pragma once

#include <cstdint>

#include "cdrom/cdrom.h"
#include "cdrom/cdrom_audio.h"

namespace cdrom_impl {

inline constexpr int RING_SLOTS = 8;
inline constexpr int SLOT_BYTES = 2340;
inline constexpr int FIFO_BYTES = 16;
inline constexpr int RAW_SECTOR = 2352;
inline constexpr int USER_SECTOR = 2048;

inline constexpr uint64_t IRQ_PRESENT_DELAY = 5000;
inline constexpr uint64_t DEFERRED_INT1_DELAY = 500;
inline constexpr uint64_t LID_REOPEN_CYCLES = 67737600;  // two seconds
inline constexpr uint32_t NTSC_FRAME_CYCLES = 564480;
inline constexpr uint32_t SECTOR_CYCLES_SINGLE = 451584;
inline constexpr uint32_t SECTOR_CYCLES_DOUBLE = 225792;
inline constexpr uint32_t MIN_PERIOD = 500;
inline constexpr uint32_t MAX_WAIT = 0x7FFFFFFF;
inline constexpr uint32_t NO_EVENT = 0xFFFFFFFF;

// Status byte.
enum : uint8_t {
    STAT_ERROR = 0x01,
    STAT_MOTOR = 0x02,
    STAT_SEEK_ERROR = 0x04,
    STAT_ID_ERROR = 0x08,
    STAT_SHELL_OPEN = 0x10,
    STAT_READING = 0x20,
    STAT_SEEKING = 0x40,
    STAT_PLAYING = 0x80,
};

// Mode byte.
enum : uint8_t {
    MODE_AUTO_PAUSE = 0x02,
    MODE_REPORT = 0x04,
    MODE_XA_FILTER = 0x08,
    MODE_SIZE_2340 = 0x20,
    MODE_XA_ADPCM = 0x40,
    MODE_DOUBLE_SPEED = 0x80,
};

inline constexpr uint8_t REQUEST_WANT_DATA = 0x80;

struct RingSlot {
    uint8_t data[SLOT_BYTES];
    int32_t length;    // 0 empty, else 2048, 2060 or 2340
    int32_t read_pos;  // bytes already taken by the data port or DMA
};

struct SecondResponse {
    uint8_t cmd;
    uint32_t active;
    uint32_t stage;
    uint64_t due;
};

struct QueuedCommand {
    uint8_t cmd;
    uint8_t params[FIFO_BYTES];
    uint32_t count;
    uint32_t queued;
};

struct Lid {
    uint64_t close_due;
    uint8_t open;
    uint8_t shell_latch;  // bit 4 stays in the status until one Getstat has reported it
};

// Everything a state image restores, so that a load can build a copy and commit it whole.
struct CdromState {
    uint8_t index_reg;
    uint8_t stat_reg;
    uint8_t mode_reg;
    uint8_t request_reg;
    uint8_t irq_enable;
    uint8_t irq_flag;
    uint8_t param_fifo[FIFO_BYTES];
    int32_t param_count;
    uint8_t response_fifo[FIFO_BYTES];
    int32_t response_count;
    int32_t response_read;
    uint64_t cdrom_irq_present_due;
    uint32_t cdrom_irq_generation;
    uint32_t cdrom_intc_request_latched;
    uint32_t cdrom_intc_latched_generation;
    SecondResponse pending;
    QueuedCommand queued_cmd;
    Lid s_lid;
    uint32_t s_lid_irq_pending;
    uint8_t seek_min, seek_sec, seek_sect;
    int32_t s_setloc_lba;
    uint32_t setloc_pending;
    uint32_t setloc_seek_far;
    uint8_t cd_muted, filter_file, filter_channel;

    // Read stream.
    uint32_t reading;
    uint8_t read_cmd;
    int32_t read_min, read_sec, read_sect;
    int32_t read_delay;
    uint64_t s_cd_timing_next_due;
    RingSlot s_sector_ring[RING_SLOTS];
    int32_t s_ring_write;
    int32_t s_ring_read;
    uint8_t pending_dataready;
    uint8_t pending_dataready_stat;
    int32_t pending_dataready_slot;
    uint64_t pending_present_due;
    int32_t s_accel_block_accum;

    // Last sector fetched.
    int32_t last_sector_lba;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
    uint8_t last_sector_raw_mode;
    uint8_t last_sector_xa_file, last_sector_xa_channel, last_sector_xa_submode, last_sector_xa_coding;
    uint8_t last_sector_buffer[SLOT_BYTES];

    CdromAudioState audio;
};

extern CdromState g_cdrom_state;

// Counters kept beside the state (not in the image).
struct CdromCounters {
    uint64_t ring_starved;
    uint64_t ring_dropped;
    uint64_t int1_pended;
    uint64_t int1_lost;
    uint64_t dataready_fires;
    uint64_t accel_consumer_waits;
    uint64_t accel_consumer_wait_cycles;
};
extern CdromCounters g_cdrom_counters;

// What the launch code gave and the drive holds; not in the image either.
extern void* g_cdrom_iso;
extern uint8_t g_cdrom_scex[4];
extern uint8_t g_cd_pending_vol[4];
extern uint8_t g_cd_decode_vol[4];

// ---------------------------------------------------------------------------------------------
// Shared operations (cdrom.cpp).

uint64_t now();
bool disc_ready();  // an image is mounted and the lid closed
void response_clear();
void response_push(uint8_t b);
void arm_irq(uint8_t n);
void fire_cdrom_irq();
void xa_stream_reset();
void spu_cd_ring_reset();
// The CD-audio ring's unread frames for the state image, and the ring refilled from it (emptied
// without a registered player's support).
uint32_t cd_audio_ring_unread(StereoFrame* out, uint32_t max);
void cd_audio_ring_restore(const StereoFrame* frames, uint32_t count);
void cdda_stop();
CdromAudioControls audio_controls();
// Offers a fetched raw sector to XA playback; non-zero when it was taken.
int xa_offer(const uint8_t* raw, int32_t lba, const CdromXaSubheader& sub);
uint32_t period_from_speed(uint32_t natural);  // natural / D, or one frame / B; at least 500
uint32_t wait_until(uint64_t due);             // cycles until due, 0 when reached, capped
uint8_t to_bcd(int32_t v);
int32_t from_bcd(uint8_t b);
// Absolute time on the disc to a sector number; 00:02:00 is sector 0.
inline int32_t msf_to_lba(int32_t m, int32_t s, int32_t f) { return m * 4500 + s * 75 + f - 150; }
inline int32_t read_position_lba()
{
    return msf_to_lba(g_cdrom_state.read_min, g_cdrom_state.read_sec, g_cdrom_state.read_sect);
}

inline bool slot_unread(const RingSlot& s) { return s.length > 0 && s.read_pos < s.length; }
inline RingSlot& current_slot() { return g_cdrom_state.s_sector_ring[g_cdrom_state.s_ring_read & (RING_SLOTS - 1)]; }

// Read stream (cdrom_stream.cpp).
void start_read_stream(uint8_t cmd);
int read_continues_current_stream();
int read_sector_at(int32_t minute, int32_t second, int32_t sector);
void stop_data_read();
void drop_deferred_int1();
void read_stream_step(uint32_t elapsed);
uint32_t sector_period();  // N of the current mode
uint8_t data_port_read();
void note_starved_if_waiting();
void stream_reset_for_init();

// Load acceleration (cdrom_warm.cpp).
void warm_reset_for_init();  // routes, tracking, counters, bursts and the boost
void warm_route_on_setloc(int32_t lba);
bool warm_route_active();
uint32_t warm_route_period();  // the active route's sector period
void warm_route_note_wait(uint32_t elapsed);
void warm_route_note_sector();  // a sector went into the ring: route count and read burst
// Read stream (cdrom_stream.cpp): an active route holds the stream until the guest takes its sector.
bool warm_route_stalling();

// Diagnostics (cdrom_diag.cpp).
uint32_t diag_frame();  // low half of the host frame counter
void trace(uint8_t kind, uint32_t addr, uint32_t value, uint8_t extra = 0);
void command_history_add(uint8_t kind, uint8_t cmd, const uint8_t* params, int count);
void sector_history_add(const CdromSectorRecord& rec);
void diag_reset_for_init();
// That, and the read-timing records and their statistics (tests).
void diag_reset_for_test();
// Timing records: opened per fetched sector; returns the record's sequence.
uint64_t timing_open(uint64_t due, uint64_t actual, int32_t lba);
void timing_flag(uint64_t seq, uint8_t flags, uint64_t armed_cycle);
void timing_mark_raised(uint64_t cycle);
void timing_note_armed_int1(uint64_t seq);
void timing_set_pending(int64_t seq);
int64_t timing_pending_seq();
enum ProbeKind { PROBE_READ_START, PROBE_PAUSE, PROBE_SEEK, PROBE_MOTOR, PROBE_STOP, PROBE_KINDS };
void timing_probe(ProbeKind kind, uint64_t cycles);
void timing_stream_started();
void log_read_start(uint32_t delay);
bool dma_trace_enabled();
// -1 until the switch is read; then 0 or 1. One predictable branch on the port path when off.
extern int g_cdrom_access_trace;
bool access_trace_read_switch();
inline bool access_trace_on()
{
    const int v = g_cdrom_access_trace;
    return __builtin_expect(v == 0, 1) ? false : v > 0 || access_trace_read_switch();
}
// The command-log lines of a netplay bisection ("ISSUE", "QUEUE", "DONE").
void log_command(const char* word, uint8_t cmd, const uint8_t* params, int count, int tracks, int td_lba);

}  // namespace cdrom_impl
