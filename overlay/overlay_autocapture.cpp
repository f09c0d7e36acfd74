// Periodic capture of interpreted RAM code and the hand-over to the code provider.
#include "overlay/overlay_autocapture.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include "cdrom/cdrom.h"
#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_loader.h"

namespace {

// Samples how much code the interpreter ran and, when it is enough, snapshots RAM, writes the
// snapshot on a worker thread and asks the provider for a compile run. overlay_autocapture_tick
// drives this as a state machine, in a fixed order: join a finished writer, retry a failed write,
// retry a pending request, and only then take a new sample. One snapshot at a time sits in s_job,
// and s_write_state tells the main thread when the worker is done with it. At shutdown,
// overlay_capture_wait_pending hands an unwritten snapshot to the preserve queue.
enum Gate : int { GATE_NONE, GATE_WRITE_JOIN, GATE_WRITE_RETRY, GATE_PROVIDER_PENDING, GATE_DISABLED, GATE_WRITE_BUSY,
                  GATE_INTERVAL };

// The main thread sets RUNNING, the worker sets DONE, and the main thread goes back to IDLE after
// joining.
enum WriteState : int { WRITE_IDLE = 0, WRITE_RUNNING = 1, WRITE_DONE = 2 };

// The tests use <=, so a sample is due after 120 frames or 2000 ms, and a capture needs at least
// 128 dispatches or 100000 instructions.
constexpr uint64_t SAMPLE_FRAMES = 119;
constexpr uint64_t SAMPLE_MS = 1999;
constexpr uint64_t MIN_DISPATCHES = 127;
constexpr uint64_t MIN_INSNS = 99999;
constexpr uint64_t SPACING_FRAMES = 300;
constexpr uint64_t SPACING_MS = 5000;
constexpr uint32_t BACKOFF_MAX = 64;

int s_enabled = 0;
std::atomic<int> s_write_state{WRITE_IDLE};
// The snapshot being written or waiting for another try; null when there is none.
CaptureSnapshot* s_job = nullptr;
std::thread s_writer;
int s_gate = GATE_NONE;

uint64_t s_last_check_frame = 0;
uint64_t s_last_check_ms = 0;
uint64_t s_last_sample_ms = 0;
uint64_t s_last_dispatches = 0;
uint64_t s_last_dispatch_delta = 0;
uint64_t s_last_insns = 0;
uint64_t s_last_insns_delta = 0;
uint64_t s_next_ok_frame = 0;
uint64_t s_next_ok_ms = 0;

// Signature of a written snapshot whose compile run is still to be requested. 0 means none, as a
// signature of 0 stands for a failed write.
uint64_t s_pending_sig = 0;
uint64_t s_provider_retry_frame = 0;
uint32_t s_provider_attempts = 0;
uint64_t s_sig_at_request = 0;
int32_t s_count_at_request = -1;

uint32_t s_backoff = 1;
uint32_t s_futile_skips = 0;
uint32_t s_triggers = 0;

uint64_t (*s_clock_for_test)() = nullptr;
int (*s_cd_loading_for_test)() = nullptr;
const CodeProviderOps* s_provider_for_test = nullptr;

uint64_t now_ms()
{
    if (s_clock_for_test) {
        return s_clock_for_test();
    }
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

int cd_loading()
{
    return s_cd_loading_for_test ? s_cd_loading_for_test() : cdrom_load_in_progress();
}

const CodeProviderOps* provider()
{
    return s_provider_for_test ? s_provider_for_test : code_provider_active();
}

// Frames to wait before the next try: 6 after the first failure, 54 after the ninth, 60 from the
// tenth on.
uint64_t failure_delay(uint32_t failures)
{
    if (failures == 0) {
        return 6;  // the count wrapped
    }
    return failures >= 10 ? 60 : uint64_t(failures) * 6;
}

// Runs on the worker thread. On Linux, setpriority with a thread id lowers that thread alone, so
// the main thread keeps its priority.
void writer_main(CaptureSnapshot* job)
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    ::pthread_setname_np(::pthread_self(), "ovl-capture-wr");  // the name limit is 15 bytes
    job->signature = write_and_commit_snapshot(job->page_words, job->page_bitmap, job->dispatch_bitmap,
                                               job->exec_bitmap, job->ram, "autocap", job->sequence);
    // Has to follow the signature, which the main thread reads once it sees DONE.
    s_write_state.store(WRITE_DONE);
}

bool start_writer(CaptureSnapshot* job)
{
    // Set before the thread exists; set afterwards, it could overwrite a quick worker's DONE and
    // the tick would never join it. s_writer must already be joined, since assigning to a joinable
    // std::thread ends the program.
    s_write_state.store(WRITE_RUNNING);
    try {
        s_writer = std::thread(writer_main, job);
    } catch (const std::system_error&) {
        s_write_state.store(WRITE_IDLE);
        return false;
    }
    return true;
}

void clear_provider_request()
{
    s_pending_sig = 0;
    s_provider_retry_frame = 0;
    s_provider_attempts = 0;
}

// Leaves the signature pending when it is too early, the provider is busy or the request is
// refused; an accepted request or a futile skip clears it. A busy provider does not count as a
// failed attempt.
void provider_request_try(const CodeProviderOps* p, uint64_t frame)
{
    if (s_pending_sig == 0 || frame < s_provider_retry_frame) {
        return;
    }
    if (p->busy && p->busy()) {
        return;
    }
    const int32_t count = overlay_loader_registered_count();
    if (s_pending_sig == s_sig_at_request && count == s_count_at_request) {
        // The same bytes compiled before added no function: compiling again would add none.
        ++s_futile_skips;
        // Doubles up to 64. The first skip after a started run makes it 2, so the next capture
        // waits for 600 frames or 10000 ms, whichever passes first.
        if (s_backoff <= BACKOFF_MAX - 1) {
            s_backoff *= 2;
        }
        s_next_ok_frame = frame + uint64_t(s_backoff) * SPACING_FRAMES;
        s_next_ok_ms = now_ms() + uint64_t(s_backoff) * SPACING_MS;
        clear_provider_request();
        return;
    }
    if (p->request && p->request()) {
        ++s_triggers;
        s_backoff = 1;
        s_sig_at_request = s_pending_sig;
        s_count_at_request = count;
        clear_provider_request();
        return;
    }
    ++s_provider_attempts;
    s_provider_retry_frame = frame + failure_delay(s_provider_attempts);
}

void join_writer()
{
    if (s_writer.joinable()) {
        s_writer.join();
    }
}

}  // namespace

void overlay_autocapture_tick()
{
    const CodeProviderOps* p = provider();
    const uint64_t frame = s_frame_count;
    const int state = s_write_state.load();

    // Handled first, because the finished thread has to be joined before start_writer can use
    // s_writer again.
    if (state == WRITE_DONE) {
        s_gate = GATE_WRITE_JOIN;
        join_writer();
        s_write_state.store(WRITE_IDLE);
        CaptureSnapshot* job = s_job;
        if (!job) {
            return;
        }
        // The write failed. The snapshot stays in s_job, and the branch below writes it again
        // after the delay, 6 frames for a first failure.
        if (job->signature == 0) {
            ++job->attempts;
            job->next_attempt_frame = frame + failure_delay(job->attempts);
            return;
        }
        // Lets provider_request_try act in this same tick.
        s_provider_retry_frame = frame;
        s_pending_sig = job->signature;
        s_provider_attempts = 0;
        s_job = nullptr;
        provider_request_try(p, frame);
        capture_snapshot_free(job);
        return;
    }
    if (s_job) {
        s_gate = GATE_WRITE_RETRY;
        if (state != WRITE_IDLE || frame < s_job->next_attempt_frame) {
            return;
        }
        s_job->signature = 0;
        if (!start_writer(s_job)) {
            ++s_job->attempts;
            s_job->next_attempt_frame = frame + failure_delay(s_job->attempts);
        }
        return;
    }
    if (s_pending_sig != 0) {
        s_gate = GATE_PROVIDER_PENDING;
        provider_request_try(p, frame);
        return;
    }
    // Comes after the retries above, so switching capture off stops new snapshots but not work
    // already begun.
    if (!s_enabled || !overlay_capture_active()) {
        s_gate = GATE_DISABLED;
        return;
    }
    if (state != WRITE_IDLE) {
        s_gate = GATE_WRITE_BUSY;
        return;
    }
    const uint64_t now = now_ms();
    if (frame - s_last_check_frame <= SAMPLE_FRAMES && now - s_last_check_ms <= SAMPLE_MS) {
        s_gate = GATE_INTERVAL;
        return;
    }
    s_last_check_frame = frame;
    s_last_check_ms = s_last_sample_ms = now;
    s_gate = GATE_NONE;
    const uint64_t dispatches = g_dirty_window_dispatches;
    const uint64_t insns = g_dirty_ram_insns_run;
    // The baselines move with each sample, even one that leads to no capture, so activity has to
    // reach a threshold within one interval and does not add up over several.
    s_last_dispatch_delta = dispatches - s_last_dispatches;
    s_last_insns_delta = insns - s_last_insns;
    s_last_dispatches = dispatches;
    s_last_insns = insns;

    if (s_last_dispatch_delta <= MIN_DISPATCHES && s_last_insns_delta <= MIN_INSNS) {
        return;
    }
    if (cd_loading()) {
        return;
    }
    if (p->busy && p->busy()) {
        return;
    }
    // Holds a capture back only while both limits lie ahead; either one passing is enough.
    if (frame < s_next_ok_frame && now < s_next_ok_ms) {
        return;
    }
    // Set before the snapshot is made, so a failed snapshot or thread start also waits out the
    // spacing.
    s_next_ok_frame = frame + SPACING_FRAMES;
    s_next_ok_ms = now + SPACING_MS;

    CaptureSnapshot* snap = capture_snapshot_create(0, CAPTURE_RAM_BYTES);
    if (!snap) {
        return;
    }
    snap->signature = 0;
    s_job = snap;
    // On failure the snapshot is dropped but the live bitmaps stay uncleared, so the code they
    // mark can still go into the next capture.
    if (!start_writer(snap)) {
        s_job = nullptr;
        capture_snapshot_free(snap);
        return;
    }
    // The next capture holds only code run after this one.
    capture_clear_live_bitmaps();
}

void overlay_autocapture_set_enabled(int enabled)
{
    s_enabled = enabled ? 1 : 0;
}

// Waits for a running writer and frees a written snapshot without asking the provider for a run. A
// snapshot waiting for a retry has state WRITE_IDLE and is left alone.
void overlay_autocapture_shutdown()
{
    if (s_write_state.load() != WRITE_IDLE) {
        join_writer();
        s_write_state.store(WRITE_IDLE);
        // A capture whose write failed stays for overlay_capture_wait_pending's hand-over.
        if (s_job && s_job->signature != 0) {
            capture_snapshot_free(s_job);
            s_job = nullptr;
        }
    }
}

// Joining first makes the leftover snapshot's signature final. A successful push hands an
// unwritten one over; otherwise it is freed here. The preserve writer is stopped last, after the
// push.
void overlay_capture_wait_pending()
{
    if (s_job) {
        join_writer();
        CaptureSnapshot* job = s_job;
        s_job = nullptr;
        s_write_state.store(WRITE_IDLE);
        if (job->signature != 0) {
            capture_snapshot_free(job);
        } else if (!preserve_queue_push(job)) {
            std::fputs("kestravin: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n", stderr);
            capture_snapshot_free(job);
        }
    }
    preserve_writer_stop();
}

void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta)
{
    if (enabled) {
        *enabled = uint32_t(s_enabled);
    }
    if (triggers) {
        *triggers = s_triggers;
    }
    if (last_dispatch_delta) {
        *last_dispatch_delta = s_last_dispatch_delta;
    }
}

uint64_t overlay_autocapture_last_insns_delta()
{
    return s_last_insns_delta;
}

void overlay_autocapture_get_futility(int32_t* backoff, int32_t* futile_skips)
{
    if (backoff) {
        *backoff = int32_t(s_backoff);
    }
    if (futile_skips) {
        *futile_skips = int32_t(s_futile_skips);
    }
}

// Indexed by Gate, so names and enum must keep the same order. The threshold, CD, busy-provider
// and spacing tests set no gate, so a tick they stop reports "none".
const char* overlay_autocapture_gate_name()
{
    static const char* const names[] = {"none", "write-join", "write-retry", "provider-pending", "disabled",
                                        "write-busy", "interval"};
    return s_gate >= GATE_WRITE_JOIN && s_gate <= GATE_INTERVAL ? names[s_gate] : names[0];
}

uint64_t overlay_autocapture_ms_since_sample()
{
    // 0 stands for no sample yet as well as for one taken just now.
    if (s_last_sample_ms == 0) {
        return 0;
    }
    const uint64_t now = now_ms();
    return now < s_last_sample_ms ? 0 : now - s_last_sample_ms;
}

void overlay_autocapture_get_gates(int* capture_active, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* provider_pending, uint32_t* provider_attempts)
{
    if (capture_active) {
        *capture_active = overlay_capture_active();
    }
    if (write_state) {
        *write_state = s_write_state.load();
    }
    if (job_pending) {
        *job_pending = s_job ? 1 : 0;
    }
    if (job_attempts) {
        *job_attempts = s_job ? s_job->attempts : 0;
    }
    if (provider_pending) {
        *provider_pending = s_pending_sig != 0 ? 1 : 0;
    }
    if (provider_attempts) {
        *provider_attempts = s_provider_attempts;
    }
}

// Null goes back to the steady clock.
void overlay_autocapture_set_clock_for_test(uint64_t (*fn)())
{
    s_clock_for_test = fn;
}

void overlay_autocapture_set_cd_loading_for_test(int (*fn)())
{
    s_cd_loading_for_test = fn;
}

void overlay_autocapture_set_provider_for_test(const CodeProviderOps* p)
{
    s_provider_for_test = p;
}

// Returns once the worker has stored DONE but does not join it; the next tick does that and
// handles the result.
void overlay_autocapture_wait_writer_for_test()
{
    while (s_write_state.load() == WRITE_RUNNING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void overlay_autocapture_reset_for_test()
{
    // The worker uses s_job, so it has to end before the snapshot is freed.
    join_writer();
    capture_snapshot_free(s_job);
    s_job = nullptr;
    s_write_state.store(WRITE_IDLE);
    s_enabled = 0;
    s_gate = GATE_NONE;
    s_last_check_frame = s_last_check_ms = s_last_sample_ms = 0;
    s_last_dispatches = s_last_dispatch_delta = s_last_insns = s_last_insns_delta = 0;
    s_next_ok_frame = s_next_ok_ms = 0;
    clear_provider_request();
    s_sig_at_request = 0;
    s_count_at_request = -1;
    s_backoff = 1;
    s_futile_skips = 0;
    s_triggers = 0;
    s_clock_for_test = nullptr;
    s_cd_loading_for_test = nullptr;
    s_provider_for_test = nullptr;
}
