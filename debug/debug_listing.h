// A listing reply built in one heap buffer: a head, elements while the text stays within a budget,
// and a tail that always closes the brackets (debug server internals).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "debug/debug_command.h"

class DebugListing {
public:
    DebugListing() = default;
    DebugListing(const DebugListing&) = delete;
    DebugListing& operator=(const DebugListing&) = delete;
    ~DebugListing() { std::free(buf_); }

    // Room for `budget` bytes of head and elements plus the tail; false when it cannot be had.
    bool open(size_t budget)
    {
        std::free(buf_);
        cap_ = budget + kTailRoom;
        buf_ = static_cast<char*>(std::malloc(cap_));
        budget_ = budget;
        len_ = 0;
        items_ = 0;
        if (buf_ == nullptr) {
            cap_ = 0;
            return false;
        }
        buf_[0] = '\0';
        return true;
    }
    // The head, whole or not at all.
    void head(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        va_list args;
        va_start(args, format);
        put(cap_, format, args);
        va_end(args);
    }
    // One element: false, with nothing added, when it would take the text past the budget (the
    // listing stops there).
    bool item(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        va_list args;
        va_start(args, format);
        const bool added = put(budget_ + 1, format, args);
        va_end(args);
        items_ += added ? 1 : 0;
        return added;
    }
    void tail(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        va_list args;
        va_start(args, format);
        put(cap_, format, args);
        va_end(args);
    }
    // What goes before the next element.
    const char* sep() const { return items_ == 0 ? "" : ","; }
    int items() const { return items_; }
    size_t size() const { return len_; }
    const char* text() const { return buf_ != nullptr ? buf_ : ""; }
    void send() const { debug_server_send_line(text()); }

private:
    static constexpr size_t kTailRoom = 256;

    // Appends when the text then stays below `limit` bytes (terminator included).
    bool put(size_t limit, const char* format, va_list args)
    {
        if (buf_ == nullptr) {
            return false;
        }
        limit = limit < cap_ ? limit : cap_;
        if (len_ >= limit) {
            return false;
        }
        const int n = std::vsnprintf(buf_ + len_, limit - len_, format, args);
        if (n >= 0 && size_t(n) < limit - len_) {
            len_ += size_t(n);
            return true;
        }
        buf_[len_] = '\0';
        return false;
    }

    char* buf_ = nullptr;
    size_t cap_ = 0;
    size_t budget_ = 0;
    size_t len_ = 0;
    int items_ = 0;
};
