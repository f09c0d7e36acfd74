// Overlay capture store: the code that the game loads from disc at run time, as the interpreter ran
// it, turned into files the overlay toolchain compiles.
//
// Capture starts at the first CD-ROM transfer after the game started. Before a CD-ROM transfer
// overwrites RAM that holds executed code, RAM and the interpreter's executed-code bitmaps are
// snapshotted and written by a background thread ("preserve"), so an overlay replaced before any
// periodic capture still reaches the store. Every capture file is written to a temporary name,
// synced and renamed into place; the store keeps each distinct capture by its signature.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- switches and the CD-ROM transfer hooks ------------------------------------------------------
void overlay_capture_set_enabled(int enabled);
int overlay_capture_enabled();
// 1 once a CD-ROM transfer completed after the game started (never cleared).
int overlay_capture_active();

// A CD-ROM transfer is about to overwrite [dest, dest + len) of RAM (physical offset).
void overlay_capture_before_dma(uint32_t dest, uint32_t len);
// A CD-ROM transfer wrote [dest, dest + len); src points at those bytes in RAM.
void overlay_capture_on_dma(uint32_t dest, uint32_t len, const uint8_t* src);

// Rows of the transfer table (at most CAPTURE_DMA_BLOCKS_MAX).
inline constexpr uint32_t CAPTURE_DMA_BLOCKS_MAX = 4096;
uint32_t overlay_capture_count();
// CRC-32 of [start, start + size) rebuilt from the recorded transfers (zeros elsewhere).
uint32_t overlay_capture_get_region_crc(uint32_t start, uint32_t size);

// The whole RAM with the live bitmaps, committed with reason "shutdown-or-manual"; nothing unless
// capture is active.
void overlay_capture_write_json();

// ---- snapshots -----------------------------------------------------------------------------------
inline constexpr uint32_t CAPTURE_RAM_BYTES = 0x200000;
inline constexpr uint32_t CAPTURE_BITMAP_BYTES = 65536;
inline constexpr uint32_t CAPTURE_PAGE_WORDS = 16;

// RAM and bitmaps as they were at one moment, owned by whoever holds the record.
struct CaptureSnapshot {
    uint8_t* ram;              // CAPTURE_RAM_BYTES
    uint8_t* dispatch_bitmap;  // CAPTURE_BITMAP_BYTES, one bit per RAM word
    uint8_t* exec_bitmap;      // CAPTURE_BITMAP_BYTES
    uint32_t* page_bitmap;     // which 4 KB pages the capture's windows may come from
    uint32_t page_words;
    uint64_t signature;        // of the committed capture; 0 until then
    uint64_t sequence;
    uint64_t next_attempt_frame;  // periodic capture's retry schedule
    uint32_t attempts;
    CaptureSnapshot* next;     // preserve queue link
    uint32_t retries;          // failed preserve writes
};

// Whole RAM and both bitmaps, pages of [start, end) with one page of margin each side; the next
// sequence number. Null when memory is short.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot* snap);
// Sets bit p of `out` for every page p of [start, end) (widened by a page each side with
// `margin`) that has an executed word in `exec`.
void capture_executed_pages(uint32_t* out, uint32_t words, const uint8_t* exec, uint32_t start, uint32_t end,
                            int margin);
// The shared snapshot sequence: the next value (the first is 1).
uint64_t capture_next_sequence();
// Clears the live executed-PC, dispatch-PC and executed-page bitmaps.
void capture_clear_live_bitmaps();

// ---- preserve queue ------------------------------------------------------------------------------
// Snapshots waiting for the preserve writer, the one it is writing included. A snapshot is 2.2 MB:
// past this many, or while failing writes keep the queue full, new ones are dropped.
inline constexpr uint32_t CAPTURE_PRESERVE_QUEUE_MAX = 16;

// 1 when the writer thread runs (started on first use).
int preserve_writer_start();
// Hands a snapshot to the writer (which frees it). False when the queue is full or no writer
// runs; the caller keeps the snapshot then.
bool preserve_queue_push(CaptureSnapshot* snap);
// Shutdown: the writer finishes the queue (failing snapshots get five attempts in all) and ends.
void preserve_writer_stop();

struct CapturePreserveStats {
    uint64_t queued;    // snapshots accepted by the queue
    uint64_t written;   // committed by the writer
    uint64_t dropped;   // refused because the queue was full
    uint64_t failed;    // failed write attempts
    uint64_t abandoned; // given up after the shutdown retries
    uint32_t pending;   // in the queue now, the one being written included
};
CapturePreserveStats overlay_capture_preserve_stats();

// ---- capture files -------------------------------------------------------------------------------
inline constexpr size_t CAPTURE_PATH_MAX = 767;

// null or empty: "overlay_captures.json". 0 (with a message) when longer than CAPTURE_PATH_MAX; the
// old path stays. Starts the preserve writer.
int overlay_capture_set_path(const char* path);
const char* overlay_capture_path();
// "<dir>/overlay_captures.json" (null: "."), with the writer started.
void overlay_capture_set_out_dir(const char* dir);
void overlay_capture_init(const char* dir);
// Durable history: one addendum line per new capture and, with a persist folder, an immutable copy.
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);

// The capture file of a snapshot, committed to the store and as the latest file; the signature,
// or 0 when any required step failed.
uint64_t write_and_commit_snapshot(uint32_t page_words, const uint32_t* page_bitmap, const uint8_t* dispatch_bitmap,
                                   const uint8_t* exec_bitmap, const uint8_t* ram, const char* reason,
                                   uint64_t sequence);
// The capture file alone; 1 on success.
int write_json_snapshot(const char* path, uint32_t page_words, const uint32_t* page_bitmap,
                        const uint8_t* dispatch_bitmap, const uint8_t* exec_bitmap, const uint8_t* ram);
// Moves a written temporary capture into the store, the latest file and the history.
uint64_t capture_commit_temp(const char* tmp, const char* reason, uint64_t sequence);

// FNV-1a 64 of a file's bytes (this format's own basis); 0 when it cannot be read.
uint64_t capture_file_sig(const char* path);
int capture_files_equal(const char* a, const char* b);
// Copy synced to disk; on failure dst is removed.
int capture_copy_file(const char* src, const char* dst);
// Copy to a temporary beside dst, then renamed onto it.
int copy_file_atomic(const char* src, const char* dst);

// Tests: writer stopped, queue freed, every switch, table, path and counter back to start.
void overlay_capture_reset_for_test();
