/*
 * Collects text in the caller's buffer and writes it to the descriptor when the next piece does
 * not fit or on an explicit flush. The first failed write latches, and later text is dropped.
 */
#include "debug/dump_sink.h"

#include <cstdarg>
#include <cstring>

#include "platform/signal_safe.h"

void dump_sink_put(DumpSink* sink, const char* text, size_t size)
{
    if (sink->failed) {
        return;
    }
    // Buffered text goes out first to keep the order; a piece larger than the whole buffer then
    // bypasses it.
    if (sink->len + size > sink->cap) {
        dump_sink_flush(sink);
        if (size > sink->cap) {
            if (sink->fd >= 0 && !safe_write_all(sink->fd, text, size)) {
                sink->failed = true;
            }
            return;
        }
    }
    std::memcpy(sink->buf + sink->len, text, size);
    sink->len += size;
}

void dump_sink_text(DumpSink* sink, const char* text) { dump_sink_put(sink, text, std::strlen(text)); }

void dump_sink_fmt(DumpSink* sink, const char* fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = safe_vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // A result of 1024 or more is dropped whole, not cut short.
    if (n >= 0 && size_t(n) < sizeof line) {
        dump_sink_put(sink, line, size_t(n));
    }
}

bool dump_sink_flush(DumpSink* sink)
{
    if (sink->len > 0 && sink->fd >= 0 && !sink->failed && !safe_write_all(sink->fd, sink->buf, sink->len)) {
        sink->failed = true;
    }
    sink->len = 0;
    return !sink->failed;
}
