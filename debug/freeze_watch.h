// The freeze heartbeat: a thread that every 100 ms samples the emulator's progress counters,
// rewrites "psx_freeze_heartbeat.json" whole (temporary file and rename) in the working folder,
// and writes a freeze dump "psx_freeze_dump_<backend>_<seconds>_<n>.json" when the frame counter
// stops or the guest spins; at most one dump for a stopped frame counter and one for the other
// kinds per run. The fatal halt and the crash handlers ask for one last dump of the kind "fatal".
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* FREEZE_HEARTBEAT_FILE = "psx_freeze_heartbeat.json";
inline constexpr const char* FREEZE_HEARTBEAT_TEMP = "psx_freeze_heartbeat.json.tmp";
inline constexpr int FREEZE_RING_SIZE = 64;
inline constexpr int FREEZE_WINDOW = 19;          // samples between the two compared (1.9 s)
inline constexpr uint32_t FREEZE_QUIET_TO_CLOSE = 20;

enum WedgeKind : uint32_t {
    WEDGE_NONE = 0,
    WEDGE_HARD_FREEZE = 1,
    WEDGE_REENTRY_STORM = 2,
    WEDGE_SLOW_FRAMES = 3,
    WEDGE_FATAL = 4,
    WEDGE_SPIN_FREEZE = 5,
};
const char* wedge_kind_name(uint32_t kind);

struct HeartbeatSample {
    uint64_t frame;
    uint64_t cyc;
    uint64_t exc_re;
    uint64_t dirty_insns;
    uint32_t cur_fn;
    uint32_t store_pc;
    uint32_t i_stat;
    uint16_t sio_stat;
    uint16_t sio_ctrl;
    uint8_t in_exc;
    uint8_t mc_max;
    int64_t wall;
    uint64_t tcp_ms;
    uint16_t t1_count;
    uint64_t t1_irq_fired;
};

// What the newest sample says against the one FREEZE_WINDOW samples before it.
uint32_t freeze_classify(const HeartbeatSample& oldest, const HeartbeatSample& newest);

struct FreezeDumpPolicy {
    uint32_t dumps_written;
    uint32_t dumps_failed;
    uint32_t events_suppressed;
    uint32_t quiet_samples;
    uint32_t episode_kind;
    uint32_t pending_kind;
    uint32_t other_failures;
    uint32_t hard_failures;
    uint32_t other_done;
    uint32_t hard_done;
    uint32_t in_episode;
};
// 1 when a dump of `kind` is to be written now (suppress: a fatal reason exists).
int freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, int suppress);
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int ok);
// "psx_freeze_dump_%s_%lld_%u.json"; 1 only when the name fits.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch, uint32_t sequence);

// Starts the heartbeat thread on first call from the main (emulation) thread, whose stack the
// dumps sample; a non-empty name replaces the backend name "psx-runtime" (31 characters kept).
// Returns 1 once the thread runs.
int freeze_heartbeat_start(const char* name);
// The "fatal" dump, once per process; safe inside a signal handler. Waits briefly for a dump that
// another thread is writing; writes nothing when the caller itself is writing one (a crash inside
// it). The reason is carried by the last-run report, not the dump.
void freeze_heartbeat_fatal_dump(const char* reason);

// One beat as the thread does it: sample, classify, maybe dump, rewrite the heartbeat file.
void heartbeat_write();
// The dump policy's counters (tests, and the heartbeat file).
FreezeDumpPolicy freeze_dump_policy_snapshot();
// Tests: the calling thread takes (1) or gives back (0) the dump buffer, as a dump being written.
void freeze_watch_hold_dump_for_test(int held);
// Tests: ring, policy, dump numbering and the fatal-dump latch back to the start (the thread, once
// started, runs on).
void freeze_watch_reset_for_test();
