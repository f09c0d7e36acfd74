// CD-ROM controller: ports, commands, interrupts, the lid, and the order of service.
#include "cdrom/cdrom.h"

#include <algorithm>
#include <cstring>

#include "cdrom/cdrom_internal.h"
#include "cdrom/iso_reader_c.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/dma.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/boot_state.h"

namespace cdrom_impl {

// cdrom_init zeroes this as raw memory and then sets the fields whose start value is not 0.
CdromState g_cdrom_state;
CdromCounters g_cdrom_counters;
// Null means that no image is loaded. cdrom_init with a null path leaves an open image in place.
void* g_cdrom_iso = nullptr;
// The last four bytes of a successful GetID answer. There is no terminating zero, so copies take
// exactly four bytes.
uint8_t g_cdrom_scex[4] = {'S', 'C', 'E', 'A'};
// Not reset by cdrom_init: the matrix outlives a controller reset.
uint8_t g_cd_pending_vol[4] = {0x80, 0x00, 0x00, 0x80};
// The volumes handed to the audio callbacks. Guest writes collect in g_cd_pending_vol and reach
// this array together when bit 0x20 is written to port 3 at index 3.
uint8_t g_cd_decode_vol[4] = {0x80, 0x00, 0x00, 0x80};

}  // namespace cdrom_impl

using namespace cdrom_impl;

namespace {

CdromState& S = g_cdrom_state;
// Callbacks of the audio side. A null member means that the function is absent, so callers test it
// first.
CdromAudioPort s_audio{};

bool audio_steps() { return s_audio.cdda_step != nullptr; }

// Command codes.
enum : uint8_t {
    CMD_GETSTAT = 0x01,
    CMD_SETLOC = 0x02,
    CMD_PLAY = 0x03,
    CMD_READN = 0x06,
    CMD_MOTORON = 0x07,
    CMD_STOP = 0x08,
    CMD_PAUSE = 0x09,
    CMD_INIT = 0x0A,
    CMD_MUTE = 0x0B,
    CMD_DEMUTE = 0x0C,
    CMD_SETFILTER = 0x0D,
    CMD_SETMODE = 0x0E,
    CMD_GETPARAM = 0x0F,
    CMD_GETLOCL = 0x10,
    CMD_GETLOCP = 0x11,
    CMD_GETTN = 0x13,
    CMD_GETTD = 0x14,
    CMD_SEEKL = 0x15,
    CMD_SEEKP = 0x16,
    CMD_TEST = 0x19,
    CMD_GETID = 0x1A,
    CMD_READS = 0x1B,
    CMD_READTOC = 0x1E,
};

// Scaled by period_from_speed, unlike MOTOR_XA_CYCLES, which is used as it stands while an XA
// stream is active.
constexpr uint32_t MOTOR_CYCLES = 30000;
constexpr uint32_t MOTOR_XA_CYCLES = 30000;
constexpr uint64_t INIT_CYCLES = 131072;
constexpr uint64_t GETID_CYCLES = 33868;
constexpr uint64_t READTOC_CYCLES = 30000000;
// Four sector times at single speed: 4 * 451584 = 1806336.
constexpr uint32_t SEEK_FAR_CYCLES = 1806336;
constexpr uint32_t SEEK_NEAR_CYCLES = 2048;
constexpr uint64_t PAUSE_IDLE_CYCLES = 5000;
// One sector at 75 per second on the 33.8688 MHz CPU clock: 33868800 / 75 = 451584.
constexpr int32_t CDDA_SECTOR_CYCLES = 451584;

// The "no disc" answer of commands that need one and name no bytes of their own.
constexpr uint8_t ERR_NO_DISC = 0x80;
constexpr uint8_t ERR_BAD_TRACK = 0x10;
constexpr uint8_t ERR_MOTOR_ON = 0x20;

// The seek fields hold plain binary numbers, since Setloc has already decoded them from BCD.
int32_t seek_target_lba() { return msf_to_lba(S.seek_min, S.seek_sec, S.seek_sect); }

// Pushes minute, second and sector in BCD, with 75 sectors to a second and 4500 to a minute: 4650
// gives 01 02 00. The value must not be negative, so callers clamp it, and they add the 150-sector
// lead-in themselves where an absolute position is wanted.
void push_position(int32_t abs)
{
    response_push(to_bcd(abs / 4500));
    response_push(to_bcd((abs % 4500) / 75));
    response_push(to_bcd(abs % 75));
}

// The status byte is taken as it is at the call, so stat_reg changes made before it show in the
// answer and later ones do not. First responses use interrupt 3, second ones 2.
void reply_stat(uint8_t n)
{
    response_push(S.stat_reg);
    arm_irq(n);
}

// Error bits go only into the bytes pushed here. Callers pass stat_reg with the bits added, and
// the register itself stays as it was.
void reply_error(uint8_t first, int count, uint8_t second = 0)
{
    response_push(first);
    if (count > 1) {
        response_push(second);
    }
    arm_irq(5);
}

// There is one slot for a second response, and the due time is an absolute cycle count.
// run_due_work delivers it once that time has passed and no interrupt is outstanding.
void schedule_second(uint8_t cmd, uint64_t delay)
{
    S.pending.cmd = cmd;
    S.pending.active = 1;
    S.pending.stage = 1;
    S.pending.due = now() + delay;
}

uint32_t motor_delay() { return period_from_speed(MOTOR_CYCLES); }

// Pausing takes longer the further out the head is: at sector 4500 it is 42596 + 1124584 = 1167180
// cycles at double speed and twice that at single speed. It reads the reading and playing state,
// so it has to be called before playback is stopped.
uint64_t pause_delay()
{
    int32_t lba;
    if (S.reading) {
        lba = read_position_lba();
    } else if (S.stat_reg & (STAT_READING | STAT_PLAYING)) {
        lba = S.last_sector_lba;
    } else {
        return PAUSE_IDLE_CYCLES;
    }
    // The product is formed in 64 bits because 42596 times a sector number beyond about 50000 no
    // longer fits a signed 32-bit integer.
    const uint64_t r = static_cast<uint64_t>(std::max(0, lba)) * 42596 / 4500 + 1124584;
    return (S.mode_reg & MODE_DOUBLE_SPEED) ? r : 2 * r;
}

// Data reading and CD audio exclude each other, so the read is stopped and buffered sound dropped
// first. The delay starts at one full sector.
void cdda_start(int32_t track, int32_t lba)
{
    stop_data_read();
    spu_cd_ring_reset();
    S.audio.cdda_data_end_pending = 0;
    S.audio.cdda_track = track;
    S.audio.cdda_lba = lba;
    S.audio.cdda_playing = 1;
    S.audio.cdda_delay = CDDA_SECTOR_CYCLES;
}

// Data read, CD-DA and XA stop together for Stop, Pause, Init and the reinsert hotkey.
void stop_all_playback()
{
    stop_data_read();
    cdda_stop();
    xa_stream_reset();
    spu_cd_ring_reset();
}

// A nonzero BCD track number starts at that track's beginning and must name an audio track.
// Without one, playback starts at the last Setloc target, and the track is worked out from the
// position.
void cmd_play(const uint8_t* p, int n)
{
    const int tracks = iso_track_count(g_cdrom_iso);
    const int32_t requested = n >= 1 ? from_bcd(p[0]) : 0;
    if (requested != 0) {
        if (requested > tracks || !iso_track_is_audio(g_cdrom_iso, requested)) {
            reply_error(S.stat_reg | STAT_ERROR, 2, ERR_BAD_TRACK);
            return;
        }
        cdda_start(requested, static_cast<int32_t>(iso_track_start_lba(g_cdrom_iso, requested)));
    } else {
        // s_setloc_lba is -1 until a Setloc has been accepted since init; 0 is a real sector and
        // cannot serve as the marker.
        int32_t pos = S.s_setloc_lba != -1 ? S.s_setloc_lba : seek_target_lba();
        pos = std::max(0, pos);
        int found = 0;
        // The last track whose pregap begins at or before the position wins, so a position inside
        // a pregap belongs to the track that follows it. With pregaps at 0, 1000 and 2000,
        // position 1500 gives track 2.
        for (int t = 1; t <= tracks; ++t) {
            if (static_cast<int64_t>(iso_track_pregap_lba(g_cdrom_iso, t)) <= pos) {
                found = t;
            }
        }
        if (found != 0 && iso_track_is_audio(g_cdrom_iso, found)) {
            cdda_start(found, pos);
        }
    }
    stop_data_read();
    // The mask 0x1D clears bits 1, 5, 6 and 7 before the new state is set, so no earlier reading
    // or seeking state is left beside it.
    S.stat_reg = static_cast<uint8_t>((S.stat_reg & 0x1D) | STAT_PLAYING | STAT_MOTOR);
    reply_stat(3);
}

// Answers eight bytes: track, index, position within the track and position on the disc. The
// position comes from CD audio if it plays, then the running read, then the last sector read, then
// the Setloc target.
void cmd_getlocp()
{
    int32_t track = 1;
    int32_t start = 0;
    int32_t pos;
    if (S.audio.cdda_playing) {
        track = S.audio.cdda_track;
        pos = S.audio.cdda_lba;
        start = static_cast<int32_t>(iso_track_start_lba(g_cdrom_iso, track));
    } else if (S.reading) {
        pos = read_position_lba();
    } else if (S.last_sector_lba >= 0) {
        pos = S.last_sector_lba;
    } else {
        pos = seek_target_lba();
    }
    response_push(to_bcd(track));
    response_push(0x01);
    // With audio at sector 1000 in a track that starts at 800, the relative part is 200, or 00 02
    // 50, and the absolute part 1150, or 00 15 25. Inside a pregap the difference is negative and
    // is reported as 0. Outside CD audio the start is 0.
    push_position(std::max(0, pos - start));
    push_position(std::max(0, pos + 150));
    arm_irq(3);
}

void exec_command(uint8_t cmd);

// Moves the waiting command and its parameters back to where exec_command looks for them.
// Parameter bytes written since it was queued are overwritten.
void dequeue_and_run()
{
    const QueuedCommand q = S.queued_cmd;
    const int n = static_cast<int>(std::min<uint32_t>(q.count, FIFO_BYTES));
    std::memcpy(S.param_fifo, q.params, FIFO_BYTES);
    S.param_count = n;
    // The slot is emptied before the command runs, which is why the code and parameters were
    // copied out first.
    S.queued_cmd = {};
    exec_command(q.cmd);
}

// Runs one command up to its first response. Both callers make sure that irq_flag is 0, so no
// unacknowledged interrupt is overwritten. Commands with a second response leave it to
// schedule_second and process_pending.
void exec_command(uint8_t cmd)
{
    trace(CDROM_TRACE_COMMAND, 0, cmd);
    event_ring_record_aux(PSX_EV_ENQ, 17, cmd);
    // A new command cancels the second response of the one before it, which then never arrives. A
    // Getstat sent while a Pause is still due, for example, drops the Pause's interrupt 2.
    if (S.pending.active) {
        trace(CDROM_TRACE_CANCELLED, 0, S.pending.cmd);
        S.pending.active = 0;
        S.pending.due = 0;
    }
    // The parameters are copied because param_count is cleared before the history and log entries
    // are written at the end.
    uint8_t p[FIFO_BYTES] = {};
    const int n = std::clamp(S.param_count, 0, FIFO_BYTES);
    std::memcpy(p, S.param_fifo, static_cast<size_t>(n));
    // response_push appends, so leftovers of the previous answer have to go before the switch.
    S.response_read = 0;
    S.response_count = 0;
    // What the netplay bisection log reports of GetTN and GetTD.
    int log_tracks = 0;
    int log_td_lba = -1;

    switch (cmd) {
    case CMD_GETSTAT:
        S.stat_reg |= disc_ready() ? STAT_MOTOR : STAT_SHELL_OPEN;
        reply_stat(3);
        // Dropped only after the reply has been pushed, so the first Getstat after the lid closes
        // can still report that it was open.
        if (!S.s_lid.open && S.s_lid.shell_latch) {
            S.s_lid.shell_latch = 0;
            S.stat_reg &= static_cast<uint8_t>(~STAT_SHELL_OPEN);
        }
        break;
    case CMD_SETLOC:
        // With fewer than three parameters the old target stays in force, but the command is still
        // acknowledged.
        if (n >= 3) {
            S.seek_min = static_cast<uint8_t>(from_bcd(p[0]));
            S.seek_sec = static_cast<uint8_t>(from_bcd(p[1]));
            S.seek_sect = static_cast<uint8_t>(from_bcd(p[2]));
            const int32_t target = seek_target_lba();
            const int32_t from = S.last_sector_lba >= 0 ? S.last_sector_lba : S.s_setloc_lba;
            const int64_t distance = static_cast<int64_t>(from) - target;
            // Far means more than 16 sectors either way: from 1000, sector 1016 is near and 1017
            // is far. The next seek picks its delay by this flag.
            S.setloc_seek_far = distance > 16 || distance < -16 ? 1 : 0;
            S.s_setloc_lba = target;
            S.setloc_pending = 1;
            warm_route_on_setloc(target);
        }
        reply_stat(3);
        break;
    case CMD_PLAY:
        if (!disc_ready()) {
            reply_error(S.stat_reg | STAT_ERROR, 2, ERR_NO_DISC);
            break;
        }
        cmd_play(p, n);
        break;
    case CMD_READN:
    case CMD_READS:
        if (!disc_ready()) {
            reply_error(S.stat_reg | STAT_ERROR, 2, ERR_NO_DISC);
            break;
        }
        if (!read_continues_current_stream()) {
            start_read_stream(cmd);
            reply_stat(3);
        }
        break;
    case CMD_MOTORON:
        if (S.stat_reg & STAT_MOTOR) {
            reply_error(S.stat_reg | STAT_ERROR, 2, ERR_MOTOR_ON);
            break;
        }
        reply_stat(3);
        {
            const uint64_t delay = S.audio.xa_stream_active ? MOTOR_XA_CYCLES : motor_delay();
            schedule_second(cmd, delay);
            timing_probe(PROBE_MOTOR, delay);
        }
        break;
    case CMD_STOP:
        stop_all_playback();
        // Only bits 5 to 7 go now. Bit 1 is kept until the second response, where process_pending
        // masks with 0x1D.
        S.stat_reg &= 0x1F;
        reply_stat(3);
        schedule_second(cmd, motor_delay());
        timing_probe(PROBE_STOP, motor_delay());
        break;
    case CMD_PAUSE: {
        // Must come before stop_all_playback, which would wipe the state the delay is computed
        // from.
        const uint64_t delay = pause_delay();
        stop_all_playback();
        S.stat_reg &= 0x5F;
        reply_stat(3);
        schedule_second(cmd, delay);
        timing_probe(PROBE_PAUSE, delay);
        break;
    }
    case CMD_INIT:
        stop_all_playback();
        S.stat_reg = disc_ready() ? STAT_MOTOR : STAT_SHELL_OPEN;
        reply_stat(3);
        schedule_second(cmd, INIT_CYCLES);
        break;
    case CMD_MUTE:
    case CMD_DEMUTE:
        // Only a flag changes here; the audio callbacks receive it through audio_controls.
        S.cd_muted = cmd == CMD_MUTE ? 1 : 0;
        reply_stat(3);
        break;
    case CMD_SETFILTER:
        if (n >= 2) {
            S.filter_file = p[0];
            S.filter_channel = p[1];
            // The stream being decoded was chosen by the old filter, so its identity and decoding
            // history are discarded.
            xa_stream_reset();
        }
        reply_stat(3);
        break;
    case CMD_SETMODE:
        if (n >= 1) {
            S.mode_reg = p[0];
            // Turning XA off also drops sound already buffered; leaving it on keeps the current
            // stream undisturbed.
            if (!(S.mode_reg & MODE_XA_ADPCM)) {
                xa_stream_reset();
                spu_cd_ring_reset();
            }
        }
        reply_stat(3);
        break;
    case CMD_GETPARAM:
        response_push(S.stat_reg);
        response_push(S.mode_reg);
        response_push(0x00);
        response_push(S.filter_file);
        response_push(S.filter_channel);
        arm_irq(3);
        break;
    case CMD_GETLOCL: {
        // Answers eight bytes: disc position, mode and the four subheader bytes of the last sector
        // read. Before the first sector the read position stands in, and without raw data the mode
        // is given as 2.
        const int32_t pos = (S.last_sector_lba >= 0 ? S.last_sector_lba : read_position_lba()) + 150;
        push_position(std::max(0, pos));
        response_push(S.last_sector_have_raw ? S.last_sector_raw_mode : 0x02);
        response_push(S.last_sector_xa_file);
        response_push(S.last_sector_xa_channel);
        response_push(S.last_sector_xa_submode);
        response_push(S.last_sector_xa_coding);
        arm_irq(3);
        break;
    }
    case CMD_GETLOCP:
        cmd_getlocp();
        break;
    case CMD_GETTN: {
        // At least one track is reported, whatever the image says.
        const int last = std::max(1, iso_track_count(g_cdrom_iso));
        log_tracks = last;
        response_push(S.stat_reg);
        response_push(0x01);
        response_push(to_bcd(last));
        arm_irq(3);
        break;
    }
    case CMD_GETTD: {
        if (!disc_ready()) {
            log_td_lba = g_cdrom_iso ? -1 : 0;
            reply_error(S.stat_reg | STAT_ERROR, 2, ERR_NO_DISC);
            break;
        }
        // Track 0 and the raw byte 0xAA both ask for the end of the disc. 0xAA is tested before
        // decoding, as from_bcd would turn it into 110.
        const int32_t track = n >= 1 && p[0] != 0xAA ? from_bcd(p[0]) : 0;
        const uint32_t lba = track == 0 ? iso_sector_count(g_cdrom_iso) : iso_track_start_lba(g_cdrom_iso, track);
        log_td_lba = static_cast<int>(lba);
        const int32_t abs = static_cast<int32_t>(lba) + 150;
        response_push(S.stat_reg);
        // Only minute and second are sent. Sector 4350 becomes 4500 with the lead-in and is
        // answered as 01 00.
        response_push(to_bcd(abs / 4500));
        response_push(to_bcd((abs % 4500) / 75));
        arm_irq(3);
        break;
    }
    case CMD_SEEKL:
    case CMD_SEEKP: {
        if (!disc_ready()) {
            reply_error(S.stat_reg | STAT_ERROR | STAT_SEEK_ERROR, 1);
            break;
        }
        xa_stream_reset();
        spu_cd_ring_reset();
        cdda_stop();
        S.stat_reg = static_cast<uint8_t>((S.stat_reg & 0x7F) | STAT_SEEKING);
        reply_stat(3);
        // The flag set by Setloc chooses between the two delays; it is cleared when the seek
        // completes, so a repeated seek counts as near.
        const uint32_t delay = period_from_speed(S.setloc_seek_far ? SEEK_FAR_CYCLES : SEEK_NEAR_CYCLES);
        schedule_second(cmd, delay);
        timing_probe(PROBE_SEEK, delay);
        break;
    }
    case CMD_TEST:
        if (n >= 1 && p[0] == 0x20) {
            for (uint8_t b : {0x94, 0x09, 0x19, 0xC0}) {
                response_push(b);
            }
            arm_irq(3);
        } else {
            reply_stat(3);
        }
        break;
    // Whether there is a disc is decided when the second response is made, so a lid opened in
    // between still counts.
    case CMD_GETID:
        reply_stat(3);
        schedule_second(cmd, GETID_CYCLES);
        break;
    case CMD_READTOC:
        reply_stat(3);
        schedule_second(cmd, READTOC_CYCLES);
        break;
    default:
        reply_error(S.stat_reg | STAT_ERROR, 1);
        break;
    }

    S.param_count = 0;
    // The interrupt was armed with a presentation time, so this raises it only if that time has
    // come; otherwise cdrom_advance does so later.
    fire_cdrom_irq();
    command_history_add(CDROM_TRACE_COMMAND, cmd, p, n);
    log_command("ISSUE", cmd, p, n, log_tracks, log_td_lba);
}

// Builds the second response of the pending command. Unread bytes of the first are discarded, and
// the caller has checked that no interrupt is outstanding.
void process_pending()
{
    const uint8_t cmd = S.pending.cmd;
    S.pending.active = 0;
    S.pending.due = 0;
    response_clear();
    switch (cmd) {
    case CMD_MOTORON:
        S.stat_reg |= STAT_MOTOR;
        break;
    case CMD_STOP:
        S.stat_reg &= 0x1D;
        break;
    case CMD_PAUSE:
        S.stat_reg &= static_cast<uint8_t>(~STAT_READING);
        break;
    case CMD_SEEKL:
    case CMD_SEEKP:
        S.setloc_seek_far = 0;
        S.setloc_pending = 0;
        S.stat_reg = static_cast<uint8_t>((S.stat_reg & ~STAT_SEEKING) | STAT_READING);
        break;
    default:
        break;
    }
    // GetID answers eight bytes with interrupt 2: status, 00, 20, 00 and the four region letters.
    // Without a ready disc it is a two-byte error with interrupt 5.
    if (cmd == CMD_GETID) {
        if (!disc_ready()) {
            reply_error(S.stat_reg | STAT_ID_ERROR, 2, ERR_NO_DISC);
        } else {
            for (uint8_t b : {S.stat_reg, uint8_t{0x00}, uint8_t{0x20}, uint8_t{0x00}}) {
                response_push(b);
            }
            for (uint8_t b : g_cdrom_scex) {
                response_push(b);
            }
            arm_irq(2);
        }
    } else {
        reply_stat(2);
    }
    fire_cdrom_irq();
    log_command("DONE", cmd, nullptr, 0, 0, -1);
}

bool second_response_due() { return S.pending.active && now() >= S.pending.due; }

// Replaces the current response with the two bytes 11 08 and interrupt 5. Callers check that
// irq_flag is 0 first, since arming overwrites it.
void lid_open_irq()
{
    response_clear();
    response_push(0x11);
    response_push(0x08);
    S.stat_reg = STAT_SHELL_OPEN | STAT_ERROR;
    arm_irq(5);
    fire_cdrom_irq();
    S.s_lid_irq_pending = 0;
}

// Delivers a waiting lid-open interrupt first, then closes the lid when its timer has run out.
// While the guest has not acknowledged an earlier interrupt the lid stays open too, so the closing
// cannot overtake the news of the opening.
void process_lid_state()
{
    if (S.s_lid_irq_pending) {
        if (S.irq_flag != 0) {
            return;
        }
        lid_open_irq();
    }
    if (S.s_lid.open && now() >= S.s_lid.close_due) {
        S.s_lid.open = 0;
        S.s_lid.close_due = 0;
        if (g_cdrom_iso) {
            // Bit 4 stays set although the lid is now closed; Getstat clears the shell state once
            // it has been reported. Bit 1 is set only if there is an image.
            S.stat_reg = static_cast<uint8_t>((S.stat_reg & 0x0C) | 0x12);
        } else {
            S.stat_reg = static_cast<uint8_t>((S.stat_reg & 0x0E) | 0x10);
        }
        trace(CDROM_TRACE_LID_CLOSED, 0, g_cdrom_iso ? 1 : 0);
    }
}

// Raises line 2 once the armed interrupt's presentation time has come, once per response.
void present_cdrom_irq()
{
    if ((S.irq_flag & S.irq_enable & 7) == 0) {
        return;
    }
    const uint64_t t = now();
    // A due time of 0 means no waiting. The latch is cleared by arm_irq and by a full
    // acknowledgement, which allows the next raise.
    if ((S.cdrom_irq_present_due != 0 && S.cdrom_irq_present_due > t) || S.cdrom_intc_request_latched) {
        return;
    }
    psx_irq_raise(PSX_IRQ_CDROM, S.irq_flag);
    S.cdrom_intc_request_latched = 1;
    S.cdrom_intc_latched_generation = S.cdrom_irq_generation;
    event_ring_record(PSX_EV_ISTAT_RAISE, 2);
    trace(CDROM_TRACE_RAISED, 0, S.irq_flag);
    if (S.irq_flag == 1) {
        timing_mark_raised(t);
    }
}

// Bits 0 and 1 are the index, 0x08 no parameters, 0x10 room for more, 0x20 response bytes left,
// 0x40 requested sector data left and 0x80 a waiting command. An idle controller at index 0 reads
// 0x18.
uint8_t status_read()
{
    uint8_t v = S.index_reg & 3;
    if (S.param_count == 0) {
        v |= 0x08;
    }
    if (S.param_count < FIFO_BYTES) {
        v |= 0x10;
    }
    if (S.response_read < S.response_count) {
        v |= 0x20;
    }
    if ((S.request_reg & REQUEST_WANT_DATA) && slot_unread(current_slot())) {
        v |= 0x40;
    }
    note_starved_if_waiting();
    if (S.queued_cmd.queued) {
        v |= 0x80;
    }
    return v;
}

// With an interrupt outstanding the command waits in a single slot, and a later one replaces it.
// Its parameters move along, so the guest can start filling the FIFO again.
void write_command(uint8_t cmd)
{
    if (S.irq_flag == 0) {
        exec_command(cmd);
        return;
    }
    QueuedCommand& q = S.queued_cmd;
    q.cmd = cmd;
    std::memset(q.params, 0, sizeof(q.params));
    const int n = std::clamp(S.param_count, 0, FIFO_BYTES);
    std::memcpy(q.params, S.param_fifo, static_cast<size_t>(n));
    q.count = static_cast<uint32_t>(n);
    q.queued = 1;
    S.param_count = 0;
    trace(CDROM_TRACE_QUEUED, 0, cmd);
    command_history_add(CDROM_TRACE_QUEUED, cmd, q.params, n);
    log_command("QUEUE", cmd, q.params, n, 0, -1);
}

// A raised interrupt holds back both the due second response and the waiting command behind it.
void run_due_work()
{
    // The second response goes first, and as it arms an interrupt, the waiting command stays until
    // that is acknowledged. If the response is not due yet, the waiting command runs and cancels
    // it.
    if (second_response_due()) {
        if (S.irq_flag != 0) {
            return;
        }
        process_pending();
    }
    if (S.queued_cmd.queued && S.irq_flag == 0) {
        dequeue_and_run();
    }
}

// Bits written as 1 clear the matching interrupt bits: with interrupt 3 raised, writing 7 clears
// it, while writing 1 leaves 2. Bit 0x40 empties the parameter FIFO as well.
void acknowledge(uint8_t value)
{
    const uint8_t before = S.irq_flag & 0x1F;
    S.irq_flag &= static_cast<uint8_t>(~(value & 0x1F));
    if (before != 0 && (S.irq_flag & 0x1F) == 0) {
        S.cdrom_intc_request_latched = 0;
        // The lid interrupt takes the freed place before run_due_work can fill it with a second
        // response or a waiting command.
        if (S.s_lid_irq_pending && S.irq_flag == 0) {
            lid_open_irq();
        }
    }
    if (value & 0x40) {
        S.param_count = 0;
    }
    // A data-ready interrupt held back until now starts its delay here; one already counting is
    // not restarted.
    if (S.pending_dataready && S.pending_present_due == 0) {
        S.pending_present_due = now() + DEFERRED_INT1_DELAY;
    }
    run_due_work();
}

void write_request(uint8_t value)
{
    S.request_reg = value;
    // Withdrawing the data request rewinds the current sector, so the next request reads it from
    // its first byte.
    if (!(value & REQUEST_WANT_DATA)) {
        current_slot().read_pos = 0;
    }
}

// The tables are static so that their addresses stay valid after the return. cdrom_init calls this
// each time.
void register_ports()
{
    static const PsxCdromPorts ports = {cdrom_read, cdrom_write};
    static const PsxCdromClockHooks clock = {cdrom_advance, cdrom_cycles_to_irq, cdrom_cycles_to_step};
    static const DmaCdromPort dma = {
        [] { return cdrom_dma_ready() != 0; },
        cdrom_dma_read,
        [] { return static_cast<uint32_t>(cdrom_dma_sector_word_count()); },
        cdrom_get_setloc_lba,
        [](DmaCdromDebugValues* out) {
            const RingSlot& slot = current_slot();
            out->lba = S.last_sector_lba;
            out->sector_size = static_cast<uint32_t>(slot.length);
            out->sector_read_pos = static_cast<uint32_t>(slot.read_pos);
            out->sector_available = slot_unread(slot) ? 1 : 0;
            out->mode = S.mode_reg;
        },
    };
    // A snapshot longer than the current size is refused with 0; a shorter one is passed on with
    // its own length.
    static const BootStateDevice state = {
        [] { return uint64_t{cdrom_snapshot_bytes()}; },
        [](uint8_t* buf) { cdrom_snapshot_write(buf); },
        [](const uint8_t* buf, uint64_t len) {
            return len <= cdrom_snapshot_bytes() ? cdrom_snapshot_read(buf, static_cast<uint32_t>(len)) : 0;
        },
    };
    memory_attach_cdrom(&ports);
    psx_register_cdrom_clock(&clock);
    dma_register_cdrom(&dma);
    boot_state_register_device(BOOT_STATE_CDROM, &state);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Operations shared with the stream, state and diagnostics files.

namespace cdrom_impl {

uint64_t now() { return psx_get_cycle_count(); }

// An open lid counts as no disc, even with an image loaded.
bool disc_ready() { return g_cdrom_iso != nullptr && !S.s_lid.open; }

void response_clear()
{
    S.response_read = 0;
    S.response_count = 0;
}

// Bytes beyond FIFO_BYTES are silently dropped.
void response_push(uint8_t b)
{
    if (S.response_count >= 0 && S.response_count < FIFO_BYTES) {
        S.response_fifo[S.response_count++] = b;
    }
}

// Replaces irq_flag rather than adding to it, so the previous interrupt must be finished. The
// interrupt line is raised only after IRQ_PRESENT_DELAY, by present_cdrom_irq.
void arm_irq(uint8_t n)
{
    S.cdrom_irq_generation++;
    S.irq_flag = n;
    S.cdrom_intc_request_latched = 0;
    S.cdrom_irq_present_due = now() + IRQ_PRESENT_DELAY;
    trace(CDROM_TRACE_ARMED, 0, n);
    event_ring_record_aux(PSX_EV_DEQ, 19, n);
}

void fire_cdrom_irq()
{
    if (S.irq_flag == 0) {
        return;
    }
    // A masked interrupt keeps its flag, so enabling it later lets cdrom_advance present it.
    if ((S.irq_flag & S.irq_enable & 7) == 0) {
        trace(CDROM_TRACE_MASKED, 0, S.irq_flag);
        return;
    }
    present_cdrom_irq();
}

// The decoding history must go with the stream, or the next one would be predicted from samples of
// another. 0xFF in file, channel and coding goes with no stream being active. Buffered sound is
// left to spu_cd_ring_reset.
void xa_stream_reset()
{
    CdromAudioState& a = S.audio;
    a.xa_hist_l[0] = a.xa_hist_l[1] = 0;
    a.xa_hist_r[0] = a.xa_hist_r[1] = 0;
    a.xa_stream_file = a.xa_stream_channel = a.xa_stream_coding = 0xFF;
    a.xa_stream_active = 0;
}

void spu_cd_ring_reset()
{
    if (s_audio.ring_reset) {
        s_audio.ring_reset();
    }
}

uint32_t cd_audio_ring_unread(StereoFrame* out, uint32_t max)
{
    return s_audio.ring_unread ? s_audio.ring_unread(out, max) : 0;
}

// Without a restore callback the ring is emptied, so that sound from before the restore does not
// play on.
void cd_audio_ring_restore(const StereoFrame* frames, uint32_t count)
{
    if (s_audio.ring_restore) {
        s_audio.ring_restore(frames, count);
    } else {
        spu_cd_ring_reset();
    }
}

void cdda_stop()
{
    S.audio.cdda_playing = 0;
    S.audio.cdda_track = 0;
    S.audio.cdda_delay = 0;
}

// A copy of the guest's settings, so the callbacks need no access to the controller registers.
// Volumes still pending are not part of it.
CdromAudioControls audio_controls()
{
    CdromAudioControls c{};
    c.mode_reg = S.mode_reg;
    c.cd_muted = S.cd_muted;
    c.filter_file = S.filter_file;
    c.filter_channel = S.filter_channel;
    std::memcpy(c.cd_decode_vol, g_cd_decode_vol, 4);
    return c;
}

int xa_offer(const uint8_t* raw, int32_t lba, const CdromXaSubheader& sub)
{
    if (!s_audio.xa_offer) {
        return 0;
    }
    const CdromAudioControls c = audio_controls();
    return s_audio.xa_offer(&S.audio, &c, raw, lba, &sub);
}

// A positive divisor shortens the natural period: 30000 with 2 gives 15000. A divisor of 0 ignores
// it and splits a video frame into the allowed number of events, clamped to at least 1 to avoid
// dividing by zero. MIN_PERIOD is the floor in all cases.
uint32_t period_from_speed(uint32_t natural)
{
    const int32_t d = g_disc_speed_divisor;
    uint32_t p;
    if (d > 0) {
        p = natural / static_cast<uint32_t>(d);
    } else if (d == 0) {
        p = NTSC_FRAME_CYCLES / static_cast<uint32_t>(std::clamp(g_instant_max_per_frame, 1, 4096));
    } else {
        p = natural;  // a nonsensical divisor reads at natural speed
    }
    return std::max(p, MIN_PERIOD);
}

// Cycles left until an absolute time, 0 if it has passed. The cap makes the 64-bit difference fit;
// a longer wait is simply asked for again.
uint32_t wait_until(uint64_t due)
{
    const uint64_t t = now();
    if (due <= t) {
        return 0;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(due - t, MAX_WAIT));
}

// Holds for 0 to 99: 42 gives 4 * 16 + 2 = 0x42.
uint8_t to_bcd(int32_t v) { return static_cast<uint8_t>((v / 10) * 16 + v % 10); }

// Digits above 9 are not rejected: 0x1A gives 20.
int32_t from_bcd(uint8_t b) { return (b >> 4) * 10 + (b & 0x0F); }

}  // namespace cdrom_impl

// ---------------------------------------------------------------------------------------------
// Device entry points.

void cdrom_register_audio(const CdromAudioPort* port) { s_audio = port ? *port : CdromAudioPort{}; }

void cdrom_init(const char* path)
{
    psx_clock_device_reset(PSX_CLOCK_CDROM);
    std::memset(&S, 0, sizeof(S));
    S.irq_enable = 0x1F;
    // Set after the memset, because 0 is a valid sector and would pass for a real position.
    S.s_setloc_lba = -1;
    S.last_sector_lba = -1;
    g_disc_speed_divisor = 1;
    stream_reset_for_init();
    xa_stream_reset();
    spu_cd_ring_reset();
    diag_reset_for_init();
    warm_reset_for_init();
    if (path != nullptr) {
        iso_close(g_cdrom_iso);
        g_cdrom_iso = iso_open(path);
    }
    // Depends on the image, so it comes after opening. If that yields no handle, the controller
    // starts with its shell reported open.
    S.stat_reg = disc_ready() ? STAT_MOTOR : STAT_SHELL_OPEN;
    trace(CDROM_TRACE_INIT, 0, cdrom_has_disc());
    register_ports();
}

// Also restores what cdrom_init keeps: the image, the counters, the region letters, both volume
// sets and the speed settings.
void cdrom_reset_for_test()
{
    iso_close(g_cdrom_iso);
    // cdrom_init with a null path keeps the handle it finds, so a closed one must not be left
    // here.
    g_cdrom_iso = nullptr;
    g_cdrom_counters = CdromCounters{};
    std::memcpy(g_cdrom_scex, "SCEA", 4);
    constexpr uint8_t kUnityVolume[4] = {0x80, 0x00, 0x00, 0x80};
    std::memcpy(g_cd_pending_vol, kUnityVolume, 4);
    std::memcpy(g_cd_decode_vol, kUnityVolume, 4);
    g_game_divisor = 1;
    g_instant_max_per_frame = 32;
    diag_reset_for_test();
    cdrom_init(nullptr);
}

int cdrom_has_disc() { return disc_ready() ? 1 : 0; }

// What a register read sees does not depend on cycles the drive is still owed (those only count
// its read delay down), so only a traced read, whose record shows that delay, catches it up first.
uint32_t cdrom_read(uint32_t addr)
{
    const bool traced = access_trace_on();
    if (traced) {
        psx_clock_device_sync(PSX_CLOCK_CDROM);
    }
    uint8_t v = 0;
    switch (addr & 3) {
    case 0:
        v = status_read();
        break;
    case 1:
        // Each read takes one byte off the response; past its end the port reads 0.
        if (S.response_read >= 0 && S.response_read < S.response_count && S.response_read < FIFO_BYTES) {
            v = S.response_fifo[S.response_read++];
        }
        break;
    case 2:
        v = data_port_read();
        break;
    default:
        // Odd indexes give the interrupt flag with the upper three bits set, so interrupt 3 reads
        // 0xE3; even ones give the enable mask.
        v = (S.index_reg & 1) ? static_cast<uint8_t>(S.irq_flag | 0xE0) : S.irq_enable;
        break;
    }
    if (traced) {
        trace(CDROM_TRACE_READ, addr, v, 1);
    }
    return v;
}

void cdrom_write(uint32_t addr, uint32_t value)
{
    // Cycles still owed are run under the old register values first. The second call then reports
    // a change, since the write can move the next event.
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    const uint8_t v = static_cast<uint8_t>(value);
    if (access_trace_on()) {
        trace(CDROM_TRACE_WRITE, addr, v, 1);
    }
    // Selects what ports 1 to 3 mean for this write; a new index written to port 0 applies from
    // the next one.
    const uint8_t index = S.index_reg & 3;
    switch (addr & 3) {
    case 0:
        S.index_reg = v & 3;
        break;
    case 1:
        if (index == 0) {
            write_command(v);
        } else if (index == 3) {
            g_cd_pending_vol[3] = v;
        }
        break;
    case 2:
        if (index == 0) {
            if (S.param_count >= 0 && S.param_count < FIFO_BYTES) {
                S.param_fifo[S.param_count++] = v;
            }
        } else if (index == 1) {
            S.irq_enable = v & 0x1F;
        } else if (index == 2) {
            g_cd_pending_vol[0] = v;
        } else {
            g_cd_pending_vol[2] = v;
        }
        break;
    default:
        if (index == 0) {
            write_request(v);
        } else if (index == 1) {
            acknowledge(v);
        } else if (index == 2) {
            g_cd_pending_vol[1] = v;
        } else if (v & 0x20) {
            // All four volumes change at once, so sound is not mixed with half of a new matrix.
            std::memcpy(g_cd_decode_vol, g_cd_pending_vol, 4);
        }
        break;
    }
}

// Lid and interrupt are handled before the work and again after it, because the steps between may
// arm an interrupt or free the way for one. Due responses go before the read stream, which could
// otherwise take the interrupt first.
void cdrom_advance(uint32_t cycles)
{
    process_lid_state();
    present_cdrom_irq();
    run_due_work();
    read_stream_step(cycles);
    if (s_audio.cdda_step) {
        const CdromAudioControls c = audio_controls();
        s_audio.cdda_step(&S.audio, &c, static_cast<int32_t>(std::min<uint32_t>(cycles, MAX_WAIT)));
    }
    process_lid_state();
    present_cdrom_irq();
}

// Gives the cycles until the controller could next need service for an interrupt, taking the
// nearest of its timers, or NO_EVENT if there is none or the mask leaves the CD-ROM out.
uint32_t cdrom_cycles_to_irq(uint32_t mask)
{
    if (!(mask & (1u << PSX_IRQ_CDROM))) {
        return NO_EVENT;
    }
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    uint32_t best = NO_EVENT;
    // Once raised, the interrupt waits for the guest; there is nothing left to schedule for it.
    if ((S.irq_flag & S.irq_enable & 7) && !S.cdrom_intc_request_latched) {
        best = std::min(best, wait_until(S.cdrom_irq_present_due));
    }
    if (S.pending.active) {
        // An overdue response blocked by an interrupt adds nothing here: the acknowledgement
        // itself calls run_due_work.
        if (now() < S.pending.due) {
            best = std::min(best, wait_until(S.pending.due));
        } else if (S.irq_flag == 0) {
            best = 0;
        }
    }
    if (S.pending_present_due != 0) {
        best = std::min(best, wait_until(S.pending_present_due));
    }
    if (S.reading && S.read_delay > 0 && !warm_route_stalling()) {
        best = std::min(best, static_cast<uint32_t>(S.read_delay));
    }
    return best;
}

// Until its next interrupt the controller only counts the read delay down, unless the lid is open
// (it closes on a timer of its own), a command waits behind a raised interrupt, CD-DA plays or its
// end waits to be reported, or a sped-up or warm-route stream may stall for the guest: then it is
// stepped every time.
uint32_t cdrom_cycles_to_step()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    if (S.s_lid.open || S.s_lid_irq_pending || S.queued_cmd.queued ||
        ((S.audio.cdda_playing || S.audio.cdda_data_end_pending) && audio_steps()) ||
        (S.reading && (g_disc_speed_divisor != 1 || S.read_delay <= 0 || warm_route_active()))) {
        return 0;
    }
    // A full mask gets past the CD-ROM bit test, so the real distance is returned.
    return cdrom_cycles_to_irq(0xFFFFFFFFu);
}

void cdrom_tick()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    // About one millisecond at 33.8688 MHz.
    cdrom_advance(33868);
}

// Needs four readable characters, with no terminator. The change shows in the next GetID answer.
void cdrom_set_disc_scex(const char* letters)
{
    if (letters != nullptr) {
        std::memcpy(g_cdrom_scex, letters, 4);
    }
}

// Returns -1 until a Setloc has been accepted since init.
int32_t cdrom_get_setloc_lba() { return S.s_setloc_lba; }

// Simulates opening the lid and lets it close by timer. If an interrupt is outstanding, the
// lid-open one stays pending and is delivered after the acknowledgement.
void debug_force_cd_reinsert()
{
    psx_clock_device_sync(PSX_CLOCK_CDROM);
    psx_clock_device_changed(PSX_CLOCK_CDROM);
    S.stat_reg &= 0x7F;
    stop_all_playback();
    S.stat_reg = STAT_SHELL_OPEN | STAT_ERROR;
    S.s_lid.open = 1;
    // Makes Getstat clear the shell-open state only after reporting it once the lid has closed.
    S.s_lid.shell_latch = 1;
    S.s_lid.close_due = now() + LID_REOPEN_CYCLES;
    S.s_lid_irq_pending = 1;
    if (S.irq_flag == 0) {
        lid_open_irq();
    }
    trace(CDROM_TRACE_SKIPPED, 0, static_cast<uint32_t>(LID_REOPEN_CYCLES));
}
