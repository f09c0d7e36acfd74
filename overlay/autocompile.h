// The background compile job: runs the overlay toolchain as a child process, one run at a time,
// hands every library it publishes to the loader (prepared on a job thread, committed on the main
// thread between frames) and keeps a failing toolchain from being run again at once. The child is
// started from an argument vector, never through a shell; a command given as text is split into
// words by the job's own rules (overlay_command_split).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 1 when a compile command is configured.
int autocompile_configured();
// 1 when a run was started.
int autocompile_request();
// 1 while a run is in progress.
int autocompile_busy();
// Main thread, once per host frame: commits what the job published and finishes its run.
void autocompile_poll_main();

// The command (text, split into words when a run starts; null = none) and the child's working
// folder (null or empty = the program's own). Reports what cannot work (an interpreter that is not
// on the search path, a --recompiler or --runtime-include path that does not exist) as the
// degraded reason, with a warning on standard output; runs are attempted all the same.
void autocompile_configure(const char* command, const char* working_dir);
// What the child finds in PSX_OVERLAY_CACHE_DIR and PSX_OVERLAY_CAPTURES (null = not set).
void autocompile_set_cache_paths(const char* cache_dir, const char* capture_path);
// 1 when gcc, cc or clang is on the search path (asked once).
int autocompile_toolchain_available();
// Ends a run in progress (its whole process group) and its threads; drops what was not committed.
// Returns the state before: 0 idle, 1 running, 2 done.
int autocompile_shutdown();
// The job as JSON; returns the length written (at most size - 1).
int autocompile_status_json(char* out, size_t size);
// The first thing found broken about the job, or null.
const char* autocompile_degraded_reason();

// Words of a command written as text, with the quoting of a POSIX shell and nothing else: blanks
// separate words; '...' keeps everything; "..." keeps everything but \" \\ \$ \` (and drops
// backslash-newline); a backslash outside quotes keeps the next character. $, `, *, ~, ;, | and &
// are ordinary characters: no command is ever run by a shell. False (with the reason) for an
// unterminated quote or a trailing backslash.
bool overlay_command_split(std::string_view text, std::vector<std::string>& words, std::string* why);
// The words as text that overlay_command_split turns back into the same words.
std::string overlay_command_join(const std::vector<std::string>& words);

// The toolchain's command when the game names none (exe_dir = the program's folder E): the bundled
// toolchain folder E/overlay_toolchain holds compile_overlays.py, the recompiler (psxrecomp) and
// the include folder; the interpreter is its python/bin/python3 when present, else python3 from
// the search path; libraries go to E/cache. compiler is "gcc" or "tcc" (tcc: the folder's
// tcc/tcc when present, else tcc from the search path).
std::vector<std::string> overlay_toolchain_command(std::string_view exe_dir, std::string_view capture_path,
                                                   std::string_view game_toml, std::string_view compiler, bool cps);

// The job's counters (tests and diagnostics).
struct AutocompileCounters {
    int state;
    uint32_t runs, fails, rescans, consecutive_fails;
    int last_exit;
    uint64_t retry_not_before_ms;
    int shard_result_seen;
    uint32_t shard_ok, shard_failed, shard_skipped, shard_fail_total;
    uint32_t drops, parse_failures, load_failures;
    uint32_t prepare_count, prepare_fail, prepare_retry, prepare_giveup;
    int broken_reported;
};
AutocompileCounters autocompile_counters();

// Tests: the clock of the back-off (milliseconds; null = the monotonic clock), and everything back
// to before the first configuration (a run in progress is shut down first).
void autocompile_set_clock_for_test(uint64_t (*now_ms)());
void autocompile_reset_for_test();
