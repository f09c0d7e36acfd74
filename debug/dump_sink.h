// A diagnostic file written through a fixed buffer with write(2): what the freeze dumps and their
// trace sections append to, usable inside a crash handler.
#pragma once

#include <cstddef>

struct DumpSink {
    int fd;          // -1: nothing is written, the text is only counted
    char* buf;
    size_t cap;
    size_t len;
    bool failed;     // a write to the file failed; later appends are dropped
};

void dump_sink_put(DumpSink* sink, const char* text, size_t size);
void dump_sink_text(DumpSink* sink, const char* text);
// printf-style (platform/signal_safe.h formats); a fragment longer than the buffer is dropped.
void dump_sink_fmt(DumpSink* sink, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes what is buffered; false when any write failed.
bool dump_sink_flush(DumpSink* sink);
