/*
 * Opens a few small libraries early on one low-priority thread and holds their handles until the
 * loader asks for them to be released. Seeding picks entries of the cache index, marks their slots
 * queued and passes the thread its own copy of the paths; the thread waits until the due time and
 * then works through the job. Thread and callers share the slots without a lock: each change of
 * owner is a compare-exchange on the slot's state, and whoever wins it deals with the handle.
 * Configuration has to come before seeding, because the due time is passed on when the thread
 * starts.
 */
#include "overlay/overlay_image_warm.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "overlay/overlay_cache_index.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_posix.h"

// Pending rises once for each queued slot and falls once for each finished job entry, cancelled
// ones included. Loaded counts successes and does not fall when a handle is released.
std::atomic<int32_t> g_overlay_image_warm_pending{0};
std::atomic<int32_t> g_overlay_image_warm_loaded{0};

namespace {

constexpr uint32_t BOOT_TEXT_REGION = 0x10000;
constexpr int WARM_MAX_FUNCTIONS = 8;
// Below normal, as far as an unprivileged thread may lower itself.
constexpr int WARM_NICE = 10;

// The handle belongs to the slot only while the state is OVERLAY_WARM_LOADED; during loading it
// belongs to the thread.
struct WarmSlot {
    std::atomic<int32_t> state{OVERLAY_WARM_IDLE};
    std::atomic<OverlayLibrary*> handle{nullptr};
};

struct WarmJobEntry {
    int cache_index;
    std::string path;
};

WarmSlot s_image_warm[OVERLAY_CACHE_IDX_CAP];
// These three are plain variables because the warm thread does not read them; it gets the due time
// as an argument.
bool s_image_warm_enabled = true;
bool s_capacity_warm_dropped = false;
int64_t s_image_warm_not_before_ms = 0;

// The thread is kept joinable (not detached as a fire-and-forget thread would be) so that a test
// reset, and the end of the process, can stop it during its wait rather than leave it running
// over state that goes away.
struct WarmThread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool start_now = false;
    std::thread thread;

    // Stop is looked at only during the wait. Once the thread has begun its job, this blocks until
    // the remaining entries are done.
    void join()
    {
        {
            // Setting the flag under the mutex keeps the notification from falling between the
            // thread's test of stop and its wait.
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        wake.notify_all();
        if (thread.joinable()) {
            thread.join();
        }
        // No thread is left to read the flags, so they are cleared without the lock, ready for a
        // later start.
        stop = false;
        start_now = false;
    }
    // Destroying a std::thread that is still joinable would terminate the process.
    ~WarmThread() { join(); }
};
WarmThread s_warm_thread;

// Only the caller that moves the state from loaded to idle closes the handle, so two releases
// cannot close it twice.
void release_slot(WarmSlot& slot)
{
    int32_t held = OVERLAY_WARM_LOADED;
    if (slot.state.compare_exchange_strong(held, OVERLAY_WARM_IDLE)) {
        psx_overlay_posix_library_close(slot.handle.exchange(nullptr));
    }
}

// Affects a queued slot only. The state stays queued while the thread is opening the file, so a
// cancel then makes the thread's own exchange fail and the thread closes the library.
void cancel_slot(WarmSlot& slot)
{
    int32_t queued = OVERLAY_WARM_QUEUED;
    slot.state.compare_exchange_strong(queued, OVERLAY_WARM_CANCELLED);
}

// Waits until the not-before time (or a stop); false when stopped.
bool wait_until_due(int64_t not_before_ms)
{
    std::unique_lock<std::mutex> lock(s_warm_thread.mutex);
    for (;;) {
        if (s_warm_thread.stop) {
            return false;
        }
        const int64_t now = overlay_monotonic_ms();
        if (s_warm_thread.start_now || now >= not_before_ms) {
            return true;
        }
        // The wait gives up the mutex, and the loop tests everything again after any wake-up. With
        // now at 4000 and a due time of 10000 it sleeps for at most 6000 ms.
        s_warm_thread.wake.wait_for(lock, std::chrono::milliseconds(not_before_ms - now));
    }
}

// The priority call names the kernel thread id, which on Linux lowers this thread alone and leaves
// the rest of the process as it was.
void overlay_image_warm_main(std::vector<WarmJobEntry> job, int64_t not_before_ms)
{
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), WARM_NICE);
    const bool due = wait_until_due(not_before_ms);
    for (const WarmJobEntry& e : job) {
        WarmSlot& slot = s_image_warm[e.cache_index];
        if (due && slot.state.load() == OVERLAY_WARM_QUEUED) {
            OverlayLibrary* lib = psx_overlay_posix_library_open(e.path.c_str(), nullptr, 0, OverlayExportTable::Skip);
            int32_t expected = OVERLAY_WARM_QUEUED;
            if (lib != nullptr) {
                // The handle is stored before the state becomes loaded; otherwise a release could
                // win the slot and find no handle to close.
                slot.handle.store(lib);
                if (slot.state.compare_exchange_strong(expected, OVERLAY_WARM_LOADED)) {
                    g_overlay_image_warm_loaded.fetch_add(1);
                } else {
                    // The slot was cancelled during the open, so no one else will close this
                    // handle.
                    psx_overlay_posix_library_close(slot.handle.exchange(nullptr));
                    slot.state.store(OVERLAY_WARM_IDLE);
                }
            } else if (!slot.state.compare_exchange_strong(expected, OVERLAY_WARM_FAILED)) {
                slot.state.store(OVERLAY_WARM_IDLE);
            }
        } else if (!due) {
            int32_t expected = OVERLAY_WARM_QUEUED;
            slot.state.compare_exchange_strong(expected, OVERLAY_WARM_IDLE);
        }
        // Runs for every entry, loaded or not, to balance the increment made in seeding.
        g_overlay_image_warm_pending.fetch_sub(1);
    }
}

}  // namespace

int64_t overlay_monotonic_ms()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 12 s and 345678901 ns give 12345.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void overlay_image_warm_configure(bool enabled, int64_t not_before_ms)
{
    s_image_warm_enabled = enabled;
    s_image_warm_not_before_ms = not_before_ms;
}

void overlay_image_warm_seed_boot_text()
{
    // A finished thread stays joinable until it is joined, so a second seeding does nothing before
    // a reset.
    if (!s_image_warm_enabled || s_capacity_warm_dropped || overlay_candidate_free_slots() <= 0 ||
        s_warm_thread.thread.joinable()) {
        return;
    }
    std::vector<WarmJobEntry> job;
    for (int i = 0; i < overlay_cache_count(); ++i) {
        const OverlayCacheEntry* e = overlay_cache_entry(i);
        if (e->region != BOOT_TEXT_REGION || e->suppressed || e->manifest_function_count < 1 ||
            e->manifest_function_count > WARM_MAX_FUNCTIONS) {
            continue;
        }
        int32_t idle = OVERLAY_WARM_IDLE;
        // Only idle slots are queued; a failed or cancelled one is not tried again until its state
        // returns to idle.
        if (s_image_warm[i].state.compare_exchange_strong(idle, OVERLAY_WARM_QUEUED)) {
            job.push_back({i, e->path});
            // Counted before the thread exists, so the thread's decrements cannot take the counter
            // below zero.
            g_overlay_image_warm_pending.fetch_add(1);
        }
    }
    if (job.empty()) {
        return;
    }
    try {
        s_warm_thread.thread = std::thread(overlay_image_warm_main, std::move(job), s_image_warm_not_before_ms);
    } catch (const std::system_error&) {
        // No thread will serve the queued slots, so they go back to idle and their pending counts
        // are taken back.
        for (int i = 0; i < overlay_cache_count(); ++i) {
            int32_t queued = OVERLAY_WARM_QUEUED;
            if (s_image_warm[i].state.compare_exchange_strong(queued, OVERLAY_WARM_IDLE)) {
                g_overlay_image_warm_pending.fetch_sub(1);
            }
        }
    }
}

void overlay_image_warm_cancel(int cache_index)
{
    // An index outside the table is ignored, so load_one_dll can pass on its lookup result without
    // testing it.
    if (cache_index >= 0 && cache_index < OVERLAY_CACHE_IDX_CAP) {
        cancel_slot(s_image_warm[cache_index]);
    }
}

void overlay_image_warm_release(int cache_index)
{
    if (cache_index >= 0 && cache_index < OVERLAY_CACHE_IDX_CAP) {
        release_slot(s_image_warm[cache_index]);
    }
}

void overlay_image_warm_drop_all()
{
    for (WarmSlot& slot : s_image_warm) {
        // Cancel comes first: if the thread marks the slot loaded just before, the release that
        // follows still catches the handle. In the reverse order a slot could become loaded
        // between the two calls and stay held.
        cancel_slot(slot);
        release_slot(slot);
    }
    s_capacity_warm_dropped = true;
}

bool overlay_image_warm_capacity_dropped()
{
    return s_capacity_warm_dropped;
}

int32_t overlay_image_warm_state(int cache_index)
{
    return cache_index >= 0 && cache_index < OVERLAY_CACHE_IDX_CAP ? s_image_warm[cache_index].state.load()
                                                                    : OVERLAY_WARM_IDLE;
}

void overlay_image_warm_forget_pair(int a, int b)
{
    for (int i : {a, b}) {
        overlay_image_warm_cancel(i);
        overlay_image_warm_release(i);
    }
}

void overlay_image_warm_reset()
{
    // The thread must be gone before the slots are cleared, since the plain stores below would
    // overwrite its state changes.
    s_warm_thread.join();
    for (WarmSlot& slot : s_image_warm) {
        psx_overlay_posix_library_close(slot.handle.exchange(nullptr));
        slot.state.store(OVERLAY_WARM_IDLE);
    }
    g_overlay_image_warm_pending.store(0);
    g_overlay_image_warm_loaded.store(0);
    s_image_warm_enabled = true;
    s_capacity_warm_dropped = false;
    s_image_warm_not_before_ms = 0;
}

void overlay_image_warm_start_now_for_test()
{
    {
        std::lock_guard<std::mutex> lock(s_warm_thread.mutex);
        // The flag stays set until the next join, so a thread started after this call does not
        // wait either.
        s_warm_thread.start_now = true;
    }
    s_warm_thread.wake.notify_all();
}
