// The end of a run: the exit trace written when the guest's top-level dispatch returns, the
// orderly teardown, and the return path of the start-up sequence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/recompiled/fntrace.h"

struct CPUState;

inline constexpr const char* EXIT_TRACE_FILE = "psx_cps_exit_trace.json";
// What the display showed when the run ended, beside the exit trace.
inline constexpr const char* LAST_FRAME_FILE = "kestravin_last_frame.png";
inline constexpr uint32_t EXIT_TRACE_TAIL_MAX = 128;
inline constexpr uint32_t EXIT_TRACE_STACK_WORDS = 40;
inline constexpr uint32_t FNTRACE_RING_MASK = PSX_FNTRACE_RECORDS - 1;
static_assert((PSX_FNTRACE_RECORDS & FNTRACE_RING_MASK) == 0, "the ring index is masked");

// Entry `ring_index` of the function-entry trace: frame, target, ra, a0, a1, sp.
using FntraceEntryFn = const uint32_t* (*)(uint32_t ring_index);

// JSON: the final PC/ra/sp, the sequence counter, the last min(seq, 128) trace entries oldest
// first, and 40 stack words from (sp - 64) & ~3 read through the context's word hook. False when
// the file cannot be written (nothing else happens then; `error`, when given, gets the errno).
bool exit_trace_write(const std::filesystem::path& path, const CPUState& ctx, uint64_t seq,
                      FntraceEntryFn entry_at, int* error = nullptr);

enum class LastFrameWrite { Written, DisplayOff, Failed };

// The displayed picture at 1x (the display area as the GPU's registers describe it, or, while
// native widescreen shows a widened frame, the wide picture the window shows) as a PNG at `path`.
// DisplayOff when the display is off or empty; Failed when the file cannot be written (`error`,
// when given, gets the errno).
LastFrameWrite last_frame_write(const std::filesystem::path& path, int* error = nullptr);

// Stops what runs beside the guest and puts buffered user data on disk. Cannot fail; the caller
// ends the process right after. A memory card that could not be written back is remembered for
// the exit code.
void shutdown_runtime();

// After the guest's top-level dispatch has returned: exit trace and last frame (a line on
// standard error for each that cannot be written), a line saying where both went, PSX_EXIT_HALT
// (a fatal halt, exit code 1), completion lines with the interpreter's slice counters, teardown.
// Returns the exit code: 0, or 1 when a memory card could not be written back (saves were lost;
// each such card is named on standard error).
int launch_finish_run(CPUState* ctx);

// The guest context of the running launch, for ending the run from inside the guest.
void launch_exit_set_guest_context(CPUState* ctx);

// Ends a run that was asked to stop (SIGINT, SIGTERM) from inside the guest, the way closing the
// window does: exit trace, completion lines and teardown as after a normal end, then the process
// exits with the code launch_finish_run gives.
[[noreturn]] void launch_end_run_on_stop();

// From here on a BREAK with our BIOS's failed-boot code (tools/bios/boot_failure.h) ends the run
// as a failed boot of `disc` (empty: no disc), through launch_end_run_on_failed_boot.
void launch_watch_for_failed_boot(const std::string& disc);

// The BIOS could not start a program from `disc`, for the reason `why`: the "Disc Could Not Be
// Booted" warning naming both, teardown, then the process exits with 1. No exit trace: the guest
// did not come to an end.
[[noreturn]] void launch_end_run_on_failed_boot(const std::string& disc, const std::string& why);

// The failed-boot text the BIOS left at `addr` (RAM or BIOS ROM only, at most the contract's
// length, printable ASCII; anything else becomes '?'). Empty when `addr` is elsewhere.
std::string launch_failed_boot_text(const CPUState& ctx, uint32_t addr);
