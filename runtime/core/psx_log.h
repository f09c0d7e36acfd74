// Log lines of the runtime. Every line carries a prefix: "kestravin: " for the program,
// "kestravin runtime: " for the guest machine, or a module's own ("savestate: ").
#pragma once

#include <cstdio>

#define PSX_PRINTF_LIKE(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

inline constexpr const char* PSX_LOG_PREFIX = "kestravin: ";
inline constexpr const char* PSX_LOG_RUNTIME_PREFIX = "kestravin runtime: ";

// One line: prefix, formatted text, newline (added when the text lacks one). Flushed at once, so
// lines from stdout and stderr keep their order in a combined log and survive a hard exit.
void psx_log_line(FILE* stream, const char* prefix, const char* format, ...) PSX_PRINTF_LIKE(3, 4);

// "kestravin: " on standard output / standard error.
void psx_log(const char* format, ...) PSX_PRINTF_LIKE(1, 2);
void psx_log_err(const char* format, ...) PSX_PRINTF_LIKE(1, 2);
// "kestravin runtime: " on standard output / standard error.
void psx_rt_log(const char* format, ...) PSX_PRINTF_LIKE(1, 2);
void psx_rt_log_err(const char* format, ...) PSX_PRINTF_LIKE(1, 2);
