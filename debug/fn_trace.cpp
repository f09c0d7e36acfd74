// The debug server's function-entry and function-exit trace (see fn_trace.h).
#include "debug/fn_trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Null means no storage, and the functions that touch records test for it first. Once allocated, a
// ring keeps its address until the test reset frees it.
FnEntryRecord* s_fn_entry = nullptr;
FnExitRecord* s_fn_exit = nullptr;
// Counts up without wrapping at the ring size; the slot is the low 18 bits of a sequence number.
uint64_t s_fn_entry_seq = 0;
uint64_t s_fn_exit_seq = 0;
FnTraceCounters s_counters = {};
uint32_t s_fn_trace_filter_lo = 0;
uint32_t s_fn_trace_filter_hi = 0xFFFFFFFFu;
bool s_fn_trace_active = false;

template <typename T>
void allocate(T** ring)
{
    // Keeping an existing ring lets the start-up run again without a leak, and a retry after a
    // failure allocates just the missing one.
    if (*ring == nullptr) {
        *ring = static_cast<T*>(std::calloc(kFnTraceRingSize, sizeof(T)));
    }
}

bool blank(char c) { return c == ' ' || c == '\t'; }

const char* skip_blanks(const char* p)
{
    while (blank(*p)) {
        ++p;
    }
    return p;
}

// A number at p (which must start with a digit) with C's base prefixes, at most 32 bits.
bool read_number(const char** p, uint32_t* out)
{
    // strtoull itself would skip white space and accept a sign, turning -1 into a huge value,
    // hence the demand for a digit first.
    if (**p < '0' || **p > '9') {
        return false;
    }
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    // Base 0 goes by the prefix: 0x10 gives 16, 010 gives 8 and 10 gives 10.
    const unsigned long long v = std::strtoull(*p, &end, 0);
    if (end == *p || errno == ERANGE || v > 0xFFFFFFFFull) {
        return false;
    }
    *p = end;
    *out = uint32_t(v);
    return true;
}

}  // namespace

// Writes the outputs only after the whole text has parsed, so a false result leaves the caller's
// values alone. The ends are not compared here: 0x20-0x10 parses to 32 and 16.
bool fn_trace_parse_window(const char* text, uint32_t* lo, uint32_t* hi)
{
    if (text == nullptr) {
        return false;
    }
    const char* p = skip_blanks(text);
    uint32_t a = 0;
    uint32_t b = 0;
    if (!read_number(&p, &a)) {
        return false;
    }
    p = skip_blanks(p);
    if (*p != '-' && *p != ':' && *p != ';' && *p != ',') {
        return false;
    }
    p = skip_blanks(p + 1);
    if (!read_number(&p, &b) || *skip_blanks(p) != '\0') {
        return false;
    }
    *lo = a;
    *hi = b;
    return true;
}

bool fn_trace_start()
{
    allocate(&s_fn_entry);
    allocate(&s_fn_exit);
    s_fn_entry_seq = 0;
    s_fn_exit_seq = 0;
    s_counters = {};
    s_fn_trace_filter_lo = 0;
    s_fn_trace_filter_hi = 0xFFFFFFFFu;
    s_fn_trace_active = false;
    uint32_t lo = 0;
    uint32_t hi = 0;
    // An unset variable gives null, which the parser rejects. Equal or reversed ends also leave
    // the filter off.
    if (fn_trace_parse_window(std::getenv("PSX_FN_FILTER"), &lo, &hi) && lo < hi) {
        fn_trace_filter_set(lo, hi);
    }
    return s_fn_entry != nullptr && s_fn_exit != nullptr;
}

const FnEntryRecord* fn_trace_entry_ring() { return s_fn_entry; }
const FnExitRecord* fn_trace_exit_ring() { return s_fn_exit; }
uint64_t fn_trace_entry_total() { return s_fn_entry_seq; }
uint64_t fn_trace_exit_total() { return s_fn_exit_seq; }

const FnEntryRecord* fn_trace_entry_at(uint64_t seq)
{
    // A zero-filled slot 0 carries seq 0 and would pass for record 0, so the total has to be
    // checked too.
    if (s_fn_entry == nullptr || seq >= s_fn_entry_seq) {
        return nullptr;
    }
    // After records 0 to 262149, sequence 5 maps to slot 5, which holds 262149, so the result is
    // null.
    const FnEntryRecord& r = s_fn_entry[seq & kFnTraceRingMask];
    return r.seq == seq ? &r : nullptr;
}

FnTraceCounters fn_trace_counters() { return s_counters; }

void fn_trace_filter_set(uint32_t lo, uint32_t hi)
{
    s_fn_trace_filter_lo = lo;
    s_fn_trace_filter_hi = hi;
    s_fn_trace_active = true;
}

void fn_trace_filter_off() { s_fn_trace_active = false; }

void fn_trace_filter_get(uint32_t* lo, uint32_t* hi, bool* active)
{
    *lo = s_fn_trace_filter_lo;
    *hi = s_fn_trace_filter_hi;
    *active = s_fn_trace_active;
}

void fn_trace_clear()
{
    // The filter's window and switch survive a clear.
    s_fn_entry_seq = 0;
    s_fn_exit_seq = 0;
    s_counters = {};
    if (s_fn_entry != nullptr) {
        std::memset(s_fn_entry, 0, sizeof(FnEntryRecord) * kFnTraceRingSize);
    }
    if (s_fn_exit != nullptr) {
        std::memset(s_fn_exit, 0, sizeof(FnExitRecord) * kFnTraceRingSize);
    }
}

void fn_trace_test_put_entry(const FnEntryRecord& record)
{
    if (s_fn_entry != nullptr) {
        s_fn_entry[record.seq & kFnTraceRingMask] = record;
        // The total never moves back when records arrive out of order. Sequence 262145 goes to
        // slot 1 and raises a lower total to 262146.
        if (s_fn_entry_seq <= record.seq) {
            s_fn_entry_seq = record.seq + 1;
        }
    }
}

void fn_trace_test_put_exit(const FnExitRecord& record)
{
    if (s_fn_exit != nullptr) {
        s_fn_exit[record.seq & kFnTraceRingMask] = record;
        if (s_fn_exit_seq <= record.seq) {
            s_fn_exit_seq = record.seq + 1;
        }
    }
}

void fn_trace_reset_for_test()
{
    std::free(s_fn_entry);
    std::free(s_fn_exit);
    s_fn_entry = nullptr;
    s_fn_exit = nullptr;
    s_fn_entry_seq = 0;
    s_fn_exit_seq = 0;
    s_counters = {};
    s_fn_trace_filter_lo = 0;
    s_fn_trace_filter_hi = 0xFFFFFFFFu;
    s_fn_trace_active = false;
}
