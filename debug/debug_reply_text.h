// One large reply line built in a heap buffer of a size fixed up front, then handed to the reply
// as a whole (debug server internals).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_command.h"

class DebugReplyText {
public:
    DebugReplyText() = default;
    DebugReplyText(const DebugReplyText&) = delete;
    DebugReplyText& operator=(const DebugReplyText&) = delete;
    ~DebugReplyText() { std::free(buf_); }

    // False when the buffer cannot be had. Opening again starts a new text (the old one is freed).
    bool open(size_t capacity)
    {
        std::free(buf_);
        buf_ = static_cast<char*>(std::malloc(capacity));
        cap_ = buf_ != nullptr ? capacity : 0;
        len_ = 0;
        if (buf_ != nullptr) {
            buf_[0] = '\0';
        }
        return buf_ != nullptr;
    }
    // Appends a fragment whole, or nothing when it does not fit.
    void add(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        if (buf_ == nullptr) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf_ + len_, cap_ - len_, format, args);
        va_end(args);
        if (n >= 0 && size_t(n) < cap_ - len_) {
            len_ += size_t(n);
        } else {
            buf_[len_] = '\0';
        }
    }
    size_t size() const { return len_; }
    // The text as one reply line.
    void send() const
    {
        if (buf_ != nullptr) {
            debug_server_send_line(buf_);
        }
    }

private:
    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t len_ = 0;
};

// The common refusal.
inline void debug_reply_error(int32_t id, const char* message)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, message);
}
inline void debug_reply_ok(int32_t id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }
