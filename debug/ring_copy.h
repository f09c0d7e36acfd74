// Copying the newest records of a ring whose record of sequence s sits in slot s mod size.
#pragma once

#include <cstdint>

// The newest min(total, size, max) records into out, oldest first; how many. 0 when the ring has no
// storage, out is null or max is not positive.
template <typename Record>
int ring_copy_newest(const Record* ring, uint64_t total, uint32_t size, Record* out, int max)
{
    if (ring == nullptr || out == nullptr || max <= 0) {
        return 0;
    }
    uint64_t n = total < size ? total : size;
    n = n < uint64_t(max) ? n : uint64_t(max);
    for (uint64_t i = 0; i < n; ++i) {
        out[i] = ring[(total - n + i) % size];
    }
    return int(n);
}
