// CD-ROM controller: the four byte-wide ports at 0x1F801800..0x1F801803 banked by the index
// register, the parameter and response FIFOs, the interrupt flag and enable registers, the command
// set with first and second responses, the lid, the read stream that paces sectors off the mounted
// disc image into an eight-slot ring, DMA channel 3, the state image and the diagnostic rings.
//
// Everything runs on the main thread in guest time (33,868,800 cycles per second). The controller
// installs itself on the memory bus, in device service and on DMA channel 3 at cdrom_init.
#pragma once

#include <cstdint>

inline constexpr uint32_t CDROM_SNAPSHOT_BYTES = 4931;       // without the volume matrix
inline constexpr uint32_t CDROM_SNAPSHOT_VOLUME_BYTES = 8;   // the matrix in force, then the pending one
// The CD audio buffered for the sound processor and not yet played: a count, then that many
// 44.1 kHz frames (left, right, 16 bits each), room for CDROM_SNAPSHOT_CD_AUDIO_FRAMES.
inline constexpr uint32_t CDROM_SNAPSHOT_CD_AUDIO_FRAMES = 32768;
inline constexpr uint32_t CDROM_SNAPSHOT_CD_AUDIO_BYTES = 4 + 4 * CDROM_SNAPSHOT_CD_AUDIO_FRAMES;
inline constexpr uint32_t CDROM_TRACE_CAPACITY = 65536;
inline constexpr uint32_t CDROM_COMMAND_HISTORY_CAPACITY = 8192;
inline constexpr uint32_t CDROM_SECTOR_HISTORY_CAPACITY = 8192;
inline constexpr uint32_t CDROM_TIMING_CAPACITY = 4096;
inline constexpr uint32_t CDROM_SECTOR_CAPTURE_BYTES = 128;

// ---------------------------------------------------------------------------------------------
// Device entry points.

// Resets the controller; a non-null path closes the mounted image and opens that one (a failed
// open leaves the drive empty), a null path keeps the current image.
void cdrom_init(const char* path);
int cdrom_has_disc();  // an image is mounted and the lid is closed
// No disc, the settings and every record and count as at process start, then cdrom_init (tests).
void cdrom_reset_for_test();
uint32_t cdrom_read(uint32_t addr);
void cdrom_write(uint32_t addr, uint32_t value);
void cdrom_advance(uint32_t cycles);
// Cycles until the controller next needs service; 0xFFFFFFFF when nothing is scheduled or mask
// bit 2 is clear.
uint32_t cdrom_cycles_to_irq(uint32_t mask);
// Cycles until stepping the controller does more than count its read delay down (0: every step);
// see runtime/core/clock_devices.h.
uint32_t cdrom_cycles_to_step();
void cdrom_tick();  // one millisecond
void cdrom_set_disc_scex(const char* letters);  // four region letters for GetID; null ignored
int32_t cdrom_get_setloc_lba();                 // -1 before the first Setloc
void debug_force_cd_reinsert();                 // opens the lid, closes it two seconds later

// ---------------------------------------------------------------------------------------------
// Read stream, DMA channel 3 and speed.

int cdrom_dma_ready();
uint32_t cdrom_dma_read();
int cdrom_dma_sector_word_count();

// Speed divisor D in force (1 natural, >1 faster, 0 instant), the divisor wanted for the game and
// the instant budget B in sectors per NTSC frame (1..4096).
extern int32_t g_disc_speed_divisor;
extern int32_t g_game_divisor;
extern int32_t g_instant_max_per_frame;

void cdrom_set_game_speed(int32_t divisor);
// The game's divisor takes over from here on; the BIOS boot always reads at natural speed.
void cdrom_notify_game_started();
void cdrom_set_instant_rate(int32_t sectors_per_frame);
int32_t cdrom_get_instant_rate();
void cdrom_set_speed(int32_t divisor);
int32_t cdrom_get_delivered_lba();
uint64_t cdrom_get_dataready_fires();

// ---------------------------------------------------------------------------------------------
// Load acceleration: warm routes, read bursts and load queries, the post-load boost.
//
// A warm route is a known sequence of Setloc targets that a game issues while loading: a Setloc to
// the arm LBA arms it, a Setloc to its first entry makes it active, and while it stays active
// (each further Setloc the expected next entry, or a repeat of the last) data sectors come at the
// route's own rate and the stream waits for the guest to take each one.

inline constexpr int CDROM_WARM_ROUTES_MAX = 16;
inline constexpr uint32_t CDROM_WARM_ROUTE_ENTRIES_MAX = 64;
inline constexpr int CDROM_BURSTS = 128;
inline constexpr uint32_t CDROM_BURST_GAP_FRAMES = 30;
inline constexpr int32_t CDROM_BOOST_VBLANKS = 180;
inline constexpr uint32_t CDROM_BOOST_DELAY_CAP = 4096;

// Ignored for a count outside 1..64, a null list, a negative arm LBA or when 16 routes exist; the
// rate (sectors per NTSC frame) is clamped to 1..4096. Registering enables the routes.
void cdrom_register_warm_route(int32_t arm_lba, const uint32_t* lbas, uint32_t count, int32_t rate);
void cdrom_warm_route_set_enabled(int on);  // disabling also drops any armed or active route
// The route state as JSON fields without braces; the formatted length, or size unchanged for no
// buffer.
int cdrom_warm_route_stats_json(char* buf, int size);

// A group of sectors that reached the ring no more than 30 host frames apart.
struct CdromBurst {
    uint32_t first_frame;
    uint32_t last_frame;
    uint64_t first_tick;  // host milliseconds
    uint64_t last_tick;
    uint32_t sectors;
    uint32_t rate;     // the instant budget, or the active warm route's rate
    uint32_t divisor;  // the speed divisor, 0 while a warm route paces
};
// Copies up to max bursts, newest first; the number copied.
int cdrom_get_bursts(CdromBurst* out, int max);
uint32_t cdrom_get_burst_total();

// 0 while an XA stream plays; else 1 while a read stream runs or within 30 host frames of the
// newest burst's last sector.
int cdrom_load_in_progress();
int cdrom_data_read_active();  // a read stream runs and no XA stream plays
int cdrom_xa_stream_active();
int cdrom_fmv_stream_pending();  // XA plays, or a read runs in an XA or 2340-byte mode

// After a state load: pending delays are capped at 4096 cycles now and for the next 180 vblanks.
void cdrom_accelerate_after_savestate();
void cdrom_savestate_boost_vblank();  // once per vblank
int cdrom_savestate_cd_wait_active();
int32_t cdrom_savestate_boost_vblanks_remaining();

// ---------------------------------------------------------------------------------------------
// State image: a fixed little-endian image of CDROM_SNAPSHOT_BYTES bytes followed by the CD
// volume matrix and the unread CD audio. An image without the matrix (written before it was
// carried) still loads, with the default matrix; one without the CD audio loads with none
// buffered.

uint32_t cdrom_snapshot_bytes();  // the image as written, with the matrix and the CD audio
// Writes the image into buf (at least cdrom_snapshot_bytes() long); the bytes written.
uint32_t cdrom_snapshot_write(uint8_t* buf);
// 1 when applied; 0, with nothing changed, unless size is that of the image alone, with the
// matrix, or with both the matrix and the CD audio.
int cdrom_snapshot_read(const uint8_t* bytes, uint32_t size);
void cdrom_resync_deadlines_after_restore();

// ---------------------------------------------------------------------------------------------
// Diagnostics.

struct CdromDebugSnapshot {
    uint64_t trace_seq;
    uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t pending_cmd, queued_cmd, queued_flag;
    int32_t queued_param_count;
    int32_t disc_present;
    int32_t param_count, response_read, response_count;
    int32_t slot_read_pos, slot_unread, slot_length;
    int32_t reading;
    int32_t read_min, read_sec, read_sect;
    uint8_t read_cmd, filter_file, filter_channel, cd_muted;
    int32_t read_delay;
    int32_t irq_present_in;   // cycles until the interrupt may be raised, 0 when passed
    int32_t pending_active;
    int32_t pending_due_in;   // 0 when not active or due
    int32_t pending_stage;
    int32_t speed_divisor;
    uint32_t i_stat;
    int32_t last_sector_lba, last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode, last_sector_have_raw;
    uint64_t int1_pended, int1_lost;
    uint64_t ring_starved, ring_dropped;
    uint64_t accel_consumer_waits, accel_consumer_wait_cycles;
    uint8_t int1_deferred;
};
// Fills the record (zeroed first); null in, null out.
CdromDebugSnapshot* cdrom_debug_snapshot(CdromDebugSnapshot* out);

// Trace kinds (ASCII letters).
enum CdromTraceKind : uint8_t {
    CDROM_TRACE_XA_DECODED = 0x41,
    CDROM_TRACE_COMMAND = 0x43,
    CDROM_TRACE_DMA_WORD = 0x44,
    CDROM_TRACE_RAISED = 0x46,
    CDROM_TRACE_ARMED = 0x49,
    CDROM_TRACE_INIT = 0x4E,
    CDROM_TRACE_SKIPPED = 0x4F,  // unread slot superseded; also the reinsert hotkey
    CDROM_TRACE_INT1_LOST = 0x50,
    CDROM_TRACE_QUEUED = 0x51,
    CDROM_TRACE_READ = 0x52,
    CDROM_TRACE_FETCHED = 0x53,
    CDROM_TRACE_WRITE = 0x57,
    CDROM_TRACE_CANCELLED = 0x58,  // second response cancelled; also a refused XA coding
    CDROM_TRACE_FILTERED = 0x61,   // XA sector failed the filter; also a CD-DA sector played
    CDROM_TRACE_MASKED = 0x66,
    CDROM_TRACE_NOT_QUEUED = 0x73,
    CDROM_TRACE_LID_CLOSED = 0x77,
};

struct CdromTraceRecord {
    uint64_t seq;
    uint32_t addr;  // the port for register accesses, else 0
    uint32_t value;
    uint32_t func;
    uint32_t store_pc;
    uint32_t frame;
    uint32_t i_stat;
    uint8_t kind;
    uint8_t extra;  // access width, or the CD-DA track of a played sector
    uint8_t index_reg, stat_reg, irq_enable, irq_flag;
    uint8_t param_count, response_read, response_count;
    uint8_t slot_unread;
    uint8_t request_reg, mode_reg, pending_cmd, pending_active, reading, read_cmd;
    uint32_t slot_read_pos, slot_length;
    uint32_t pending_due_in;
    int32_t read_delay;
};

struct CdromCommandRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame, func, store_pc, i_stat;
    uint8_t kind;  // 0x43 executed, 0x51 queued
    uint8_t cmd;
    uint8_t param_count;
    uint8_t params[16];
    uint8_t stat_reg, request_reg, irq_enable, irq_flag, mode_reg;
    uint8_t seek_min, seek_sec, seek_sect;
    uint8_t read_min, read_sec, read_sect;
    uint8_t read_cmd, reading;
    uint8_t pending_cmd, pending_active;
    uint8_t queued_cmd, queued_flag;
};

struct CdromSectorRecord {
    uint64_t seq;
    int32_t lba;
    int32_t length;  // ring slot length, 2048 when it did not go into the ring
    uint32_t frame;
    uint8_t mode_reg;
    uint8_t have_raw;
    uint8_t raw_mode;
    uint8_t xa_file, xa_channel, xa_submode, xa_coding;
    uint8_t into_ring;
    uint8_t taken_by_xa;
    uint8_t not_queued;
    uint16_t captured;
    uint8_t data[CDROM_SECTOR_CAPTURE_BYTES];
};

// Timing record flags.
enum : uint8_t {
    CDROM_TIMING_DATA = 1u << 0,
    CDROM_TIMING_DMA_REFILL = 1u << 1,
    CDROM_TIMING_PENDED = 1u << 2,
    CDROM_TIMING_LOST = 1u << 3,
    CDROM_TIMING_ARMED = 1u << 4,
    CDROM_TIMING_EXPOSED = 1u << 5,
};

struct CdromTimingRecord {
    uint64_t seq;
    uint64_t due;
    uint64_t actual;
    uint64_t armed;
    uint64_t raised;
    uint32_t frame;
    int32_t lba;
    uint8_t flags;
};

// Each getter stores the ring's address (capacity records, record n at n mod capacity) when out
// is given and returns the count of records ever written. A ring that could not be allocated is
// null with a count of 0.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out);
void cdrom_debug_clear_trace();
// The register-access records (kinds 0x52 and 0x57) are the bulk of the trace and sit on every port
// access, so they are kept only while switched on: by "PSX_CD_ACCESS_TRACE" (on when set and not
// starting with 0) or here (1 on, 0 off). Every other kind is always recorded.
void cdrom_debug_set_access_trace(int on);
int cdrom_debug_access_trace();
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out);
void cdrom_debug_clear_command_history();
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out);
void cdrom_debug_clear_sector_history();

struct CdromLastSectorInfo {
    int32_t slot_unread;
    int32_t slot_read_pos;
    int32_t slot_length;
    int32_t last_sector_lba;
    int32_t last_sector_size;
    uint32_t last_sector_frame;
    uint8_t last_sector_mode;
    uint8_t last_sector_have_raw;
};
// Copies up to length bytes of the last sector from offset; the count copied.
uint32_t cdrom_debug_copy_last_sector(uint32_t offset, uint32_t length, uint8_t* dst, CdromLastSectorInfo* info);

void cdrom_timing_reset();
uint64_t cdrom_timing_total();
// 0 when seq is not among the last CDROM_TIMING_CAPACITY records or out is null.
int cdrom_timing_record(uint64_t seq, CdromTimingRecord* out);
// The statistics as JSON fields without braces; the formatted length, 0 for no buffer.
int cdrom_timing_stats_json(char* buf, int size);
