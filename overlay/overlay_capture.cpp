// Capture switches, the CD-ROM transfer hooks, snapshots and the preserve writer.
#include "overlay/overlay_capture.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "cdrom/crc32.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/fntrace.h"

namespace {

// Saves evidence of code the guest ran from RAM before a disc transfer overwrites it. The
// before-transfer hook looks for executed words in the target pages, copies RAM and the bitmaps
// into a snapshot, queues it for one background writer and clears the bits of those pages. When no
// writer can start or memory is short, the caller writes the live state itself; a full queue drops
// the evidence instead. The after-transfer hook turns capture on once the game has started and
// keeps the latest bytes per destination. s_preserve_mutex guards the queue, its counters and its
// flags, and is not held while a snapshot is written.
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGE_BYTES = 1u << PAGE_SHIFT;
// 2 MB holds 512 pages of 4 KB, so the last index is 511.
constexpr uint32_t LAST_PAGE = CAPTURE_RAM_BYTES / PAGE_BYTES - 1;
// A page has 1024 words, which take 128 bitmap bytes; 512 pages of them make up
// CAPTURE_BITMAP_BYTES.
constexpr uint32_t BITMAP_BYTES_PER_PAGE = PAGE_BYTES / 32;  // one bit per word

int s_enabled = 0;
int s_active = 0;

// The latest bytes sent to one exact destination, in a malloc'd copy that the row owns. Rows are
// keyed by dest alone, so transfers that overlap at different addresses keep separate rows.
struct DmaBlock {
    uint32_t dest;
    uint32_t len;
    uint8_t* bytes;
};
DmaBlock s_blocks[CAPTURE_DMA_BLOCKS_MAX];
uint32_t s_block_count = 0;

// Drawn without the lock by whichever thread takes or writes a snapshot, hence atomic. The commit
// step compares these numbers to tell older captures from newer ones.
std::atomic<uint32_t> s_sequence{0};

// The preserve queue and its writer.
std::mutex s_preserve_mutex;
// Signalled for a new queue entry and for a stop request; the writer rechecks both after each
// wake.
std::condition_variable s_preserve_cond;
std::thread s_preserve_thread;
bool s_preserve_stop = false;
bool s_preserve_discard = false;  // tests: failed writes are dropped at once
CaptureSnapshot* s_queue_head = nullptr;
CaptureSnapshot* s_queue_tail = nullptr;
uint32_t s_pending = 0;          // queued plus the one being written
bool s_drop_reported = false;    // one message per stretch of drops
CapturePreserveStats s_stats{};

bool page_has_exec(const uint8_t* exec, uint32_t page)
{
    const uint8_t* p = exec + page * BITMAP_BYTES_PER_PAGE;
    for (uint32_t i = 0; i < BITMAP_BYTES_PER_PAGE; ++i) {
        if (p[i] != 0) {
            return true;
        }
    }
    return false;
}

void free_blocks()
{
    for (uint32_t i = 0; i < s_block_count; ++i) {
        std::free(s_blocks[i].bytes);
        s_blocks[i] = {};
    }
    s_block_count = 0;
}

// The writer runs below the game's priority: its file work must not take time from the frame.
void lower_thread_priority()
{
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    ::pthread_setname_np(::pthread_self(), "ovl-preserve");
}

void queue_append(CaptureSnapshot* snap)
{
    snap->next = nullptr;
    if (s_queue_tail) {
        s_queue_tail->next = snap;
    } else {
        s_queue_head = snap;
    }
    s_queue_tail = snap;
}

// The caller holds s_preserve_mutex. The tail is reset with the last entry, or the next append
// would link onto a snapshot that has already been freed.
CaptureSnapshot* queue_pop()
{
    CaptureSnapshot* snap = s_queue_head;
    if (snap) {
        s_queue_head = snap->next;
        if (!s_queue_head) {
            s_queue_tail = nullptr;
        }
        snap->next = nullptr;
    }
    return snap;
}

// Stop is looked at only when the queue is empty, so a shutdown still writes everything queued
// before it. The thread owns a popped snapshot until it frees it or puts it back.
void preserve_write_thread_main()
{
    lower_thread_priority();
    for (;;) {
        CaptureSnapshot* snap = nullptr;
        {
            std::unique_lock<std::mutex> lock(s_preserve_mutex);
            while (!s_queue_head) {
                if (s_preserve_stop) {
                    return;
                }
                s_preserve_cond.wait(lock);
            }
            snap = queue_pop();
        }
        // Runs without the lock, so a thread that queues a snapshot never waits for file work. The
        // snapshot still counts in s_pending meanwhile and keeps its place in the queue limit.
        snap->signature = write_and_commit_snapshot(snap->page_words, snap->page_bitmap, snap->dispatch_bitmap,
                                                    snap->exec_bitmap, snap->ram, "preserve-outgoing", snap->sequence);
        if (snap->signature != 0) {
            capture_snapshot_free(snap);
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            s_pending--;
            s_stats.written++;
            // A write succeeded, so the next drop begins a new stretch and is reported again.
            s_drop_reported = false;
            continue;
        }
        snap->retries++;
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            s_stats.failed++;
            // Before a stop, retries have no limit. After it, the count goes on from earlier
            // failures: a snapshot that failed twice before the stop gets three more attempts and
            // is given up at its fifth failure.
            if (!s_preserve_discard && (!s_preserve_stop || snap->retries < 5)) {
                // It goes behind the others, so one failing snapshot does not block the rest, and
                // snapshots may reach the store out of sequence. s_pending stays as it is because
                // the snapshot never left the count.
                queue_append(snap);
                again = true;
            } else {
                s_pending--;
                s_stats.abandoned++;
            }
        }
        if (again) {
            // Waits 100, 200 and 300 ms after the first three failures, then one second each time,
            // so a failing disk is not hammered.
            const uint32_t ms = snap->retries <= 3 ? snap->retries * 100 : 1000;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else {
            psx_log_err("ERROR: outgoing overlay snapshot could not be retained after shutdown retries");
            capture_snapshot_free(snap);
        }
    }
}

// Clears the evidence of pages first..last: the next overlay loaded there starts clean.
void clear_pages(uint32_t first, uint32_t last)
{
    for (uint32_t page = first; page <= last && page <= LAST_PAGE; ++page) {
        std::memset(g_dirty_ram_exec_pc_bitmap + page * BITMAP_BYTES_PER_PAGE, 0, BITMAP_BYTES_PER_PAGE);
        std::memset(g_dirty_ram_dispatch_pc_bitmap + page * BITMAP_BYTES_PER_PAGE, 0, BITMAP_BYTES_PER_PAGE);
        // This bitmap has one bit per page: page 40 is bit 8 of word 1.
        g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
    }
}

// Writes the live RAM and bitmaps from the calling thread.
bool preserve_synchronously(uint32_t start, uint32_t end)
{
    uint32_t pages[CAPTURE_PAGE_WORDS];
    // Works on the live arrays without a copy. That is sound only because the caller runs before
    // the transfer and blocks until the file is written.
    capture_executed_pages(pages, CAPTURE_PAGE_WORDS, g_dirty_ram_exec_pc_bitmap, start, end, 1);
    return write_and_commit_snapshot(CAPTURE_PAGE_WORDS, pages, g_dirty_ram_dispatch_pc_bitmap,
                                     g_dirty_ram_exec_pc_bitmap, memory_get_ram_ptr(), "preserve-sync-fallback",
                                     capture_next_sequence()) != 0;
}

}  // namespace

void overlay_capture_set_enabled(int enabled)
{
    s_enabled = enabled != 0 ? 1 : 0;
}

int overlay_capture_enabled()
{
    return s_enabled;
}

int overlay_capture_active()
{
    return s_active;
}

uint64_t capture_next_sequence()
{
    return s_sequence.fetch_add(1) + 1;
}

void capture_clear_live_bitmaps()
{
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof g_dirty_ram_exec_pc_bitmap);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof g_dirty_ram_dispatch_pc_bitmap);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
}

// Activation comes first: transfers before the game started leave no row. A full table refuses new
// destinations but still updates those it has.
void overlay_capture_on_dma(uint32_t dest, uint32_t len, const uint8_t* src)
{
    if (!s_enabled || len == 0) {
        return;
    }
    if (!s_active) {
        if (fntrace_is_game_started() == 0) {
            return;
        }
        s_active = 1;
    }
    DmaBlock* row = nullptr;
    for (uint32_t i = 0; i < s_block_count; ++i) {
        if (s_blocks[i].dest == dest) {
            row = &s_blocks[i];
            break;
        }
    }
    // A repeat of the same bytes changes nothing, so it skips both the copy and the loader's cache
    // check.
    if (row && row->len == len && row->bytes && std::memcmp(row->bytes, src, len) == 0) {
        return;
    }
    if (!row && s_block_count >= CAPTURE_DMA_BLOCKS_MAX) {
        return;
    }
    // Allocated before the old bytes are freed, so a failed allocation leaves the existing row
    // intact.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(len));
    if (!copy) {
        return;
    }
    std::memcpy(copy, src, len);
    if (row) {
        std::free(row->bytes);
    } else {
        row = &s_blocks[s_block_count++];
        row->dest = dest;
    }
    row->len = len;
    row->bytes = copy;
    overlay_loader_check_cache();
}

// Must run before the transfer writes, while RAM still holds the outgoing code. It works on whole
// pages, since a transfer that covers part of a page still replaces part of its code.
void overlay_capture_before_dma(uint32_t dest, uint32_t len)
{
    if (!s_enabled || !s_active || len == 0) {
        return;
    }
    const uint32_t start = dest & 0x1FF000u;
    // Summed in 64 bits so that a huge len cannot wrap. For dest 0x12345 and len 0x800, start is
    // 0x12000, block_end is 0x12B45, last is 0x12 and end is 0x13000.
    const uint64_t block_end = uint64_t(len) + (dest & 0x1FFFFFu);
    // These values stand when the block runs past the end of RAM: everything up to the last page
    // counts as overwritten.
    uint32_t last = LAST_PAGE;
    uint32_t end = CAPTURE_RAM_BYTES;
    if (block_end <= CAPTURE_RAM_BYTES) {
        last = static_cast<uint32_t>((block_end - 1) >> PAGE_SHIFT);
        end = (last + 1) << PAGE_SHIFT;
    }
    bool executed = false;
    // One bitmap byte covers 32 bytes of RAM, so the page at 0x12000 is scanned as bytes 0x900 to
    // 0x97F.
    for (uint32_t byte = start >> 5; byte < end >> 5 && !executed; ++byte) {
        executed = g_dirty_ram_exec_pc_bitmap[byte] != 0;
    }
    if (!executed) {
        return;
    }
    bool queued = false;
    bool dropped = false;
    if (preserve_writer_start()) {
        bool report = false;
        uint32_t pending = 0;
        {
            // A full queue (a slow or failing disk) refuses before the 2 MB copy is made.
            std::lock_guard<std::mutex> lock(s_preserve_mutex);
            dropped = s_pending >= CAPTURE_PRESERVE_QUEUE_MAX;
            if (dropped) {
                s_stats.dropped++;
                report = !s_drop_reported;
                s_drop_reported = true;
                pending = s_pending;
            }
        }
        if (report) {
            psx_log_err("ERROR: %u outgoing overlay snapshots are still waiting to be written; dropping further "
                        "overlay evidence until a write succeeds",
                        pending);
        }
        if (!dropped) {
            // The queue may have filled or the writer stopped since the check above, so the push
            // tests again; on refusal the snapshot is still ours to free.
            CaptureSnapshot* snap = capture_snapshot_create(start, end);
            queued = snap && preserve_queue_push(snap);
            if (snap && !queued) {
                capture_snapshot_free(snap);
            }
        }
    }
    // A drop does not fall back to this path: it would make the calling thread wait for the same
    // slow or failing disk.
    if (!queued && !dropped && !preserve_synchronously(start, end)) {
        psx_log_err("ERROR: could not preserve outgoing overlay evidence; discarding stale epoch");
    }
    // Cleared whether or not the evidence was kept, because old bits would otherwise be taken for
    // the incoming code. Only the overwritten pages are cleared; margin pages in the snapshot keep
    // their live bits.
    clear_pages((dest >> PAGE_SHIFT) & LAST_PAGE, last);
}

void capture_executed_pages(uint32_t* out, uint32_t words, const uint8_t* exec, uint32_t start, uint32_t end,
                            int margin)
{
    std::memset(out, 0, words * sizeof(uint32_t));
    uint32_t first = start >> PAGE_SHIFT;
    // An end of 0, or one inside or beyond the last page, means up to the end of RAM. Otherwise
    // last is at most 510, so the margin can add a page without leaving RAM.
    const bool inside = end > 0 && end <= CAPTURE_RAM_BYTES - PAGE_BYTES;
    uint32_t last = inside ? (end - 1) >> PAGE_SHIFT : LAST_PAGE;
    if (margin) {
        // Page 0 has no page before it, and the unsigned index would wrap. With margin, 0x12000 to
        // 0x13000 widens from page 0x12 to pages 0x11 through 0x13.
        if (start >= PAGE_BYTES) {
            first--;
        }
        if (inside) {
            last++;
        }
    }
    for (uint32_t page = first; page <= last && page <= LAST_PAGE; ++page) {
        if (page / 32 < words && page_has_exec(exec, page)) {
            out[page / 32] |= 1u << (page & 31);
        }
    }
}

CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end)
{
    // Value-initialised, so pointers not yet allocated are null and capture_snapshot_free can undo
    // a partly built snapshot.
    CaptureSnapshot* snap = new (std::nothrow) CaptureSnapshot{};
    if (!snap) {
        return nullptr;
    }
    snap->ram = static_cast<uint8_t*>(std::malloc(CAPTURE_RAM_BYTES));
    snap->dispatch_bitmap = static_cast<uint8_t*>(std::malloc(CAPTURE_BITMAP_BYTES));
    snap->exec_bitmap = static_cast<uint8_t*>(std::malloc(CAPTURE_BITMAP_BYTES));
    snap->page_bitmap = static_cast<uint32_t*>(std::malloc(CAPTURE_PAGE_WORDS * sizeof(uint32_t)));
    if (!snap->ram || !snap->dispatch_bitmap || !snap->exec_bitmap || !snap->page_bitmap) {
        capture_snapshot_free(snap);
        return nullptr;
    }
    std::memcpy(snap->ram, memory_get_ram_ptr(), CAPTURE_RAM_BYTES);
    std::memcpy(snap->dispatch_bitmap, g_dirty_ram_dispatch_pc_bitmap, CAPTURE_BITMAP_BYTES);
    std::memcpy(snap->exec_bitmap, g_dirty_ram_exec_pc_bitmap, CAPTURE_BITMAP_BYTES);
    // Reads the copied bitmap rather than the live one, so the page mask agrees with the data
    // stored beside it.
    capture_executed_pages(snap->page_bitmap, CAPTURE_PAGE_WORDS, snap->exec_bitmap, start, end, 1);
    snap->page_words = CAPTURE_PAGE_WORDS;
    snap->sequence = capture_next_sequence();
    return snap;
}

void capture_snapshot_free(CaptureSnapshot* snap)
{
    if (!snap) {
        return;
    }
    std::free(snap->ram);
    std::free(snap->dispatch_bitmap);
    std::free(snap->exec_bitmap);
    std::free(snap->page_bitmap);
    delete snap;
}

// May be called repeatedly, and also after a stop, which leaves the handle empty. The stop flag is
// cleared first, or the new thread would end as soon as it found the queue empty.
int preserve_writer_start()
{
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    if (!s_preserve_thread.joinable()) {
        s_preserve_stop = false;
        try {
            s_preserve_thread = std::thread(preserve_write_thread_main);
        } catch (const std::system_error&) {
            return 0;
        }
    }
    return 1;
}

bool preserve_queue_push(CaptureSnapshot* snap)
{
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        // On refusal the caller still owns the snapshot; after a successful append the writer may
        // free it at any moment.
        if (!s_preserve_thread.joinable() || s_pending >= CAPTURE_PRESERVE_QUEUE_MAX) {
            return false;
        }
        snap->retries = 0;
        queue_append(snap);
        s_pending++;
        s_stats.queued++;
    }
    s_preserve_cond.notify_one();
    return true;
}

// Taking the handle out under the lock makes later pushes fail and a second stop return at once.
// The join happens after the lock is released, because the writer needs it to drain the queue.
void preserve_writer_stop()
{
    std::thread writer;
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        if (!s_preserve_thread.joinable()) {
            return;
        }
        s_preserve_stop = true;
        writer = std::move(s_preserve_thread);
    }
    s_preserve_cond.notify_all();
    writer.join();
}

CapturePreserveStats overlay_capture_preserve_stats()
{
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    CapturePreserveStats stats = s_stats;
    // The live count is kept outside s_stats, so it is filled in here.
    stats.pending = s_pending;
    return stats;
}

uint32_t overlay_capture_count()
{
    return s_block_count;
}

// Rows are laid down in table order, so where two overlap the later row wins; a row updated in
// place keeps its old position. A failed allocation gives 0.
uint32_t overlay_capture_get_region_crc(uint32_t start, uint32_t size)
{
    uint8_t* region = static_cast<uint8_t*>(std::calloc(size ? size : 1, 1));
    if (!region) {
        return 0;
    }
    const uint64_t region_end = uint64_t(start) + size;
    for (uint32_t i = 0; i < s_block_count; ++i) {
        const DmaBlock& row = s_blocks[i];
        if (!row.bytes || row.dest < start || row.dest >= region_end) {
            continue;
        }
        const uint32_t offset = row.dest - start;
        // Clips a row at the end of the region: with start 0x10000 and size 0x1000, a row at
        // 0x10C00 of 0x800 bytes contributes 0x400.
        const uint32_t n = row.len < size - offset ? row.len : size - offset;
        std::memcpy(region + offset, row.bytes, n);
    }
    const uint32_t crc = crc32_compute(region, size);
    std::free(region);
    return crc;
}

void overlay_capture_write_json()
{
    if (!s_active) {
        return;
    }
    uint32_t pages[CAPTURE_PAGE_WORDS] = {};
    // Takes every page with an executed word, not just those around one transfer, and writes on
    // the calling thread.
    for (uint32_t page = 0; page <= LAST_PAGE; ++page) {
        if (page_has_exec(g_dirty_ram_exec_pc_bitmap, page)) {
            pages[page / 32] |= 1u << (page & 31);
        }
    }
    write_and_commit_snapshot(CAPTURE_PAGE_WORDS, pages, g_dirty_ram_dispatch_pc_bitmap, g_dirty_ram_exec_pc_bitmap,
                              memory_get_ram_ptr(), "shutdown-or-manual", capture_next_sequence());
}

void overlay_capture_files_reset_for_test();

void overlay_capture_reset_for_test()
{
    // Queued snapshots would be retried against a folder the test is about to delete.
    {
        std::lock_guard<std::mutex> lock(s_preserve_mutex);
        // Set before the writer is stopped, so a snapshot it is writing at this moment is dropped
        // on failure instead of going back into the emptied queue.
        s_preserve_discard = true;
        while (CaptureSnapshot* snap = queue_pop()) {
            capture_snapshot_free(snap);
            s_pending--;
        }
    }
    // Called without the lock, which it takes itself; once it returns no writer is left to touch
    // the counters reset below.
    preserve_writer_stop();
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    s_preserve_stop = false;
    s_preserve_discard = false;
    s_pending = 0;
    s_drop_reported = false;
    s_stats = {};
    s_enabled = 0;
    s_active = 0;
    free_blocks();
    s_sequence.store(0);
    overlay_capture_files_reset_for_test();
}
