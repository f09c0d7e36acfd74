// What a debug-server command handler works with: the command table's row, the reply it appends
// to, the readers of its request's arguments, and the safe ways to reach files and guest memory.
//
// Handlers run on the emulation thread inside debug_server_poll. A request is one line of text;
// it is not parsed as JSON: arguments are found by searching for the quoted key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/psx_log.h"

// A handler gets the request's id (0 when it has none) and the whole request line, and says
// everything through the reply writers below.
using DebugCommandHandler = void (*)(int32_t id, const char* line);

struct DebugCommand {
    const char* name;             // null ends a table
    DebugCommandHandler handler;  // null: the command is not part of this build yet
};

// The command table, ending with a null-name row. Exact, case-sensitive names; aliases share
// their handler with another row.
const DebugCommand* debug_command_table();
// The row a request name runs: the first row of that name, else null (an unknown name, or a row
// whose handler is not there).
const DebugCommand* debug_command_find(const char* name);

// --- Replies. ---
//
// Each call appends one fragment and a line feed to the reply of the command that runs; outside
// a command nothing is appended. A reply may grow to 64 MiB; when a fragment does not fit (or
// memory runs out) the whole reply becomes {"id":N,"ok":false,"error":"reply too large"} (or
// "oom"), so a client never takes a cut reply for a whole one.
inline constexpr size_t kDebugReplyMaxBytes = 67108864;
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* format, ...) PSX_PRINTF_LIKE(1, 2);
// Hands the reply so far to the client at once and waits until it has gone out (the quit
// command's acknowledgement must leave before the process ends). Later fragments go nowhere.
void debug_server_reply_now();

// --- Arguments. ---

// The integer after "key": blanks and colons skipped, then one opening double quote; a digit or
// '-' starts a number read with C's base prefixes ("0x" hexadecimal, leading 0 octal), saturated
// to 32 bits. Absent, or anything else (true, false, null, text): `fallback`.
int32_t json_get_int(const char* line, const char* key, int32_t fallback);

// The text after "key" into `buf` (at most size - 1 characters): a quoted string up to the next
// double quote (no escapes), or a bare token up to ',', '}', a blank or the end; an empty text
// when the value is missing. A bare token of decimal digits is rewritten as "0x%llX" of its value,
// so readers that parse hexadecimal keep its value. Null (and `buf` untouched) when the key is
// absent; else `buf`.
const char* json_get_str_n(const char* line, const char* key, char* buf, size_t size);
template <size_t N>
const char* json_get_str(const char* line, const char* key, char (&buf)[N])
{
    return json_get_str_n(line, key, buf, N);
}

// A guest address argument: the text (32-character form) without a leading "0x", read as
// hexadecimal ("80010000", "0x80010000" and the bare 2147549184 agree). `fallback` when absent;
// values past 32 bits saturate.
uint32_t json_get_addr(const char* line, const char* key, uint32_t fallback);

// The byte-sequence window of the "..._window" commands: byte_seq (required), before (8) and
// after (16). False, with the "missing byte_seq" error sent, when byte_seq is absent.
struct DebugSeqWindowArgs {
    int32_t byte_seq, before, after;
};
bool json_get_seq_window(int32_t id, const char* line, DebugSeqWindowArgs* out);

// `text` as the inside of a JSON string: control characters as \u00XX, '"' and '\' escaped,
// everything else copied; stops before an escape that would not fit, always terminated. Null
// gives "".
inline constexpr size_t kJsonEscapeBytes = 1024;
void json_escape_string(char (&out)[kJsonEscapeBytes], const char* text);

// --- Files and guest memory. ---

// Where a command writes the file (or folder) a client names: always below the diagnostics
// folder (the working folder when the server started). The name must be one a package archive
// may hold (relative, '/' or '\' separated, never above the folder, no drive), and may not lead
// through a link out of the folder or onto anything but a regular file or folder. False with
// `error` set (the reply's error text) otherwise. Commands that write the file open it through
// DebugOutputFile (debug/debug_output_file.h), which never follows a link on the way.
inline constexpr const char* kDebugPathRefused = "path must be relative and stay inside the diagnostics folder";
bool debug_output_path(const char* name, std::string* path, const char** error);
// The diagnostics folder (absolute); debug_server_init sets it to the working folder.
void debug_output_folder_set(const std::string& folder);
const std::string& debug_output_folder();

// Guest memory as the debugger sees it: RAM (with its mirrors), scratchpad and BIOS ROM read
// directly, without the bus and its watchers; I/O ports and everything else read 0, so looking
// never acknowledges a register or pops a FIFO.
uint8_t debug_guest_peek_byte(uint32_t addr);
uint32_t debug_guest_peek_word(uint32_t addr);  // little-endian, from four byte peeks

// --- The commands built into the server itself. ---
void dbg_cmd_quit(int32_t id, const char* line);
void dbg_cmd_synth_recurse(int32_t id, const char* line);

// --- Test seams. ---
// How long the I/O thread waits for the emulation thread before the busy reply (30,000 ms).
void debug_server_test_set_reply_timeout_ms(uint32_t ms);
// The largest reply (kDebugReplyMaxBytes; a power of two of at least 65,536 bytes).
void debug_server_test_set_reply_limit(size_t bytes);
// Rows looked up after the table (null: none); the caller keeps them alive.
void debug_server_test_commands(const DebugCommand* rows);
// Stops a started server and forgets everything (the trace rings keep their storage), so the
// next debug_server_init starts afresh.
void debug_server_test_reset();
