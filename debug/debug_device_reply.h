// What the device command families share (debug server internals): the three ways a dump picks
// records from a ring, inclusive bounds where a negative bound is none, and the names of codes.
#pragma once

#include <cstdint>

#include "debug/debug_reply_text.h"

// Window A (oldest first): the first sequence number a dump of the newest `requested` records
// visits; it then walks up to total - 1, skipping slots that no longer hold the wanted number.
inline uint64_t window_a_first(uint64_t total, uint64_t capacity, uint64_t requested)
{
    const uint64_t oldest = total < capacity ? 0 : total - capacity;
    const uint64_t first = requested < total ? total - requested : 0;
    return first > oldest ? first : oldest;
}

// Window H (by the slot the next record takes): the slots of the `shown` newest records, oldest
// first.
struct HeadWindow {
    uint32_t shown;
    uint32_t head;
    uint32_t capacity;
    uint32_t slot(uint32_t k) const { return uint32_t((uint64_t(head) + capacity - shown + k) % capacity); }
};
inline HeadWindow head_window(uint64_t requested, uint64_t total, uint32_t capacity, uint32_t head)
{
    uint64_t shown = requested < total ? requested : total;
    shown = shown < capacity ? shown : capacity;
    return {uint32_t(shown), head % capacity, capacity};
}

// The dump of a ring whose record of sequence number s sits in slot s % capacity and carries s in
// its `seq`: the header with total and oldest, then the records that pass, either forward from
// `first` (window A, or a walk from the oldest) or, `newest_first`, from total - 1 down to the
// oldest (window B); at most `count` entries and count x per_entry less `margin` characters of
// text, then the emitted count. A null ring is an empty one.
template <typename Record, typename Pass, typename Entry>
void seq_ring_dump(int32_t id, const Record* ring, uint64_t total, uint64_t capacity, int32_t count,
                   bool newest_first, uint64_t first, size_t per_entry, size_t margin, Pass pass, Entry entry)
{
    DebugReplyText text;
    if (!text.open(size_t(count) * per_entry + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    const size_t limit = size_t(count) * per_entry - margin;
    const uint64_t oldest = total < capacity ? 0 : total - capacity;
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"entries\":[", id, (unsigned long long)total,
             (unsigned long long)oldest);
    uint32_t emitted = 0;
    const uint64_t span = ring == nullptr ? 0 : total - (newest_first ? oldest : (first < total ? first : total));
    for (uint64_t i = 0; i < span && emitted < uint32_t(count) && text.size() < limit; ++i) {
        const uint64_t seq = newest_first ? total - 1 - i : first + i;
        const Record& r = ring[seq % capacity];
        if (r.seq != seq || !pass(r)) {
            continue;
        }
        entry(text, emitted == 0 ? "" : ",", r);
        ++emitted;
    }
    text.add("],\"emitted\":%u}", emitted);
    text.send();
}

// Inclusive bounds; a negative one is absent.
struct DeviceBounds {
    int64_t lo, hi;
    bool holds(int64_t v) const { return (lo < 0 || v >= lo) && (hi < 0 || v <= hi); }
};
inline DeviceBounds device_bounds(const char* line, const char* lo_key, const char* hi_key)
{
    return {json_get_int(line, lo_key, -1), json_get_int(line, hi_key, -1)};
}

// An argument clamped into lo..hi.
inline int32_t device_arg_clamped(const char* line, const char* key, int32_t fallback, int32_t lo, int32_t hi)
{
    const int32_t v = json_get_int(line, key, fallback);
    return v < lo ? lo : (v > hi ? hi : v);
}

// A name table entry; codes outside the table print as `other`.
inline const char* device_code_name(const char* const* names, uint32_t count, uint32_t code, const char* other)
{
    return code < count && names[code] != nullptr ? names[code] : other;
}

// `bytes` as two hex digits each (lower or upper case), appended in pieces.
inline void device_add_hex(DebugReplyText& text, const uint8_t* bytes, uint32_t count, bool upper)
{
    static const char kLower[] = "0123456789abcdef";
    static const char kUpper[] = "0123456789ABCDEF";
    const char* digits = upper ? kUpper : kLower;
    char piece[513];
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; ++i) {
        piece[used++] = digits[bytes[i] >> 4];
        piece[used++] = digits[bytes[i] & 15];
        if (used == 512 || i + 1 == count) {
            piece[used] = '\0';
            text.add("%s", piece);
            used = 0;
        }
    }
}
