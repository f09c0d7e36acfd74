// Text and files that a crash handler may produce: formatting without locale, allocation or
// locks, and whole-buffer writes with write(2), so the same code serves a signal handler and the
// ordinary exit paths.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// printf-style formatting for the conversions the diagnostics use: %d %i %u %x %X %c %s %p %%,
// flags '0' and '-', a field width, and the length modifiers l, ll and z. Writes at most size - 1
// characters and a terminator (when size > 0); returns the full length the text would have, or -1
// for a conversion it does not know (nothing useful is in the buffer then). "%p" prints "0x" and
// lower-case hexadecimal digits; a null "%s" prints "(null)".
int safe_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int safe_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap);

// Writes all `size` bytes to fd, retrying short writes and EINTR. False on any other failure.
bool safe_write_all(int fd, const void* data, size_t size);

// Creates or truncates `path` and writes `size` bytes to it. False when it cannot be opened or
// written (whatever was written stays).
bool safe_write_file(const char* path, const void* data, size_t size);

// UTC as "YYYY-MM-DDTHH:MM:SSZ" (21 bytes with the terminator) from seconds since 1970, without
// the time-zone machinery.
void safe_format_utc(int64_t seconds, char out[21]);
