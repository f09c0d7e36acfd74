/*
 * Formats each message into a single prefixed line, then writes and flushes it. The public
 * functions differ only in stream and prefix; vlog does the work for them.
 */
#include "runtime/core/psx_log.h"

#include <cstdarg>
#include <cstring>

namespace {

void vlog(FILE* stream, const char* prefix, const char* format, va_list args)
{
    // Built in one buffer and written with one call, so concurrent threads do not interleave
    // within a line.
    char line[2048];
    size_t len = std::strlen(prefix);
    if (len >= sizeof(line)) {
        len = sizeof(line) - 1;
    }
    std::memcpy(line, prefix, len);
    int n = std::vsnprintf(line + len, sizeof(line) - len, format, args);
    if (n < 0) {
        n = 0;
    }
    // vsnprintf returns the untruncated length: an 11-character prefix and 5000 characters of text
    // give 5011, cut to 2046 so that the newline fits at index 2046.
    len += static_cast<size_t>(n);
    if (len > sizeof(line) - 2) {
        len = sizeof(line) - 2;
    }
    if (len == 0 || line[len - 1] != '\n') {
        line[len++] = '\n';
    }
    // Written by length, as the added newline may have replaced the terminating null.
    std::fwrite(line, 1, len, stream);
    std::fflush(stream);
}

}  // namespace

void psx_log_line(FILE* stream, const char* prefix, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(stream, prefix, format, args);
    va_end(args);
}

// A variadic function cannot pass on its "..." directly, so each one needs its own va_list.
#define PSX_DEFINE_LOG(fn, stream, prefix)      \
    void fn(const char* format, ...)            \
    {                                           \
        va_list args;                           \
        va_start(args, format);                 \
        vlog(stream, prefix, format, args);     \
        va_end(args);                           \
    }

PSX_DEFINE_LOG(psx_log, stdout, PSX_LOG_PREFIX)
PSX_DEFINE_LOG(psx_log_err, stderr, PSX_LOG_PREFIX)
PSX_DEFINE_LOG(psx_rt_log, stdout, PSX_LOG_RUNTIME_PREFIX)
PSX_DEFINE_LOG(psx_rt_log_err, stderr, PSX_LOG_RUNTIME_PREFIX)
