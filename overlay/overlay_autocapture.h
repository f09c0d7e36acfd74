// Autocapture: once per host frame, when enough new code ran in the interpreter, RAM and the
// executed-code bitmaps are snapshotted, written and committed by a background thread, and the
// active code provider is asked to compile the capture. Runs on the main thread.
#pragma once

#include <cstdint>

struct CodeProviderOps;

void overlay_autocapture_tick();
void overlay_autocapture_set_enabled(int enabled);
// Shutdown, after the compile job: joins a writer still running; a committed job is dropped.
void overlay_autocapture_shutdown();
// Shutdown, next: a capture whose write failed goes to the preserve writer, which then finishes.
void overlay_capture_wait_pending();

// Status for the debug server and the performance line (any out pointer may be null).
void overlay_autocapture_get_status(uint32_t* enabled, uint32_t* triggers, uint64_t* last_dispatch_delta);
uint64_t overlay_autocapture_last_insns_delta();
void overlay_autocapture_get_futility(int32_t* backoff, int32_t* futile_skips);
const char* overlay_autocapture_gate_name();
uint64_t overlay_autocapture_ms_since_sample();
void overlay_autocapture_get_gates(int* capture_active, int* write_state, int* job_pending, uint32_t* job_attempts,
                                   int* provider_pending, uint32_t* provider_attempts);

// Tests: the millisecond clock and the CD-ROM load test (null = the real ones), the provider (null
// = the active one), and every state back to start (a writer still running is joined first).
void overlay_autocapture_set_clock_for_test(uint64_t (*now_ms)());
void overlay_autocapture_set_cd_loading_for_test(int (*loading)());
void overlay_autocapture_set_provider_for_test(const CodeProviderOps* provider);
// Blocks until a writer thread that runs has finished (its result is taken by the next tick).
void overlay_autocapture_wait_writer_for_test();
void overlay_autocapture_reset_for_test();
