// Bounded text building for the diagnostic JSON dumps: never writes past the buffer, always
// leaves it terminated, and a piece that does not fit is cut at the end of the buffer.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/core/psx_log.h"

class JsonText {
public:
    JsonText(char* buf, size_t size) : buf_(size ? buf : nullptr), size_(buf ? size : 0)
    {
        if (buf_) {
            buf_[0] = '\0';
        }
    }

    void printf(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        if (!buf_ || len_ + 1 >= size_) {
            return;
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buf_ + len_, size_ - len_, format, args);
        va_end(args);
        if (n > 0) {
            len_ = std::min(len_ + static_cast<size_t>(n), size_ - 1);
        }
    }

    void append(const char* text) { printf("%s", text); }

    // Bytes of the buffer not yet used (the terminator's byte included).
    size_t room() const { return size_ - len_; }
    int length() const { return static_cast<int>(len_); }

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};
