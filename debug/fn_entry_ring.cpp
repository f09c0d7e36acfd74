/*
 * Stores function-entry records in a ring where the sequence number picks the slot, so a lookup by
 * sequence needs no search and only has to check that the slot was not reused.
 */
#include "debug/fn_entry_ring.h"

#include <cstdlib>
#include <cstring>

namespace {
FnEntryRecord* s_fn_entry = nullptr;  // 16 MiB once started, never freed
uint64_t s_fn_entry_seq = 0;

constexpr uint32_t kSlotMask = kFnEntryCapacity - 1;
}  // namespace

bool fn_entry_ring_start()
{
    if (s_fn_entry == nullptr) {
        s_fn_entry = static_cast<FnEntryRecord*>(std::calloc(kFnEntryCapacity, sizeof(FnEntryRecord)));
    }
    return s_fn_entry != nullptr;
}

const FnEntryRecord* fn_entry_ring() { return s_fn_entry; }

uint64_t fn_entry_ring_total() { return s_fn_entry_seq; }

const FnEntryRecord* fn_entry_ring_get(uint64_t seq)
{
    // Zeroed slots carry seq 0, so without this bound an empty ring would appear to hold record 0.
    if (s_fn_entry == nullptr || seq >= s_fn_entry_seq) {
        return nullptr;
    }
    const FnEntryRecord* r = &s_fn_entry[seq & kSlotMask];
    // Sequence 262149 shares slot 5 with sequence 5; once it is written, asking for 5 gives null.
    return r->seq == seq ? r : nullptr;
}

bool fn_entry_ring_test_push(const FnEntryRecord& r)
{
    if (s_fn_entry == nullptr) {
        return false;
    }
    FnEntryRecord& slot = s_fn_entry[s_fn_entry_seq & kSlotMask];
    slot = r;
    slot.seq = s_fn_entry_seq++;
    return true;
}

void fn_entry_ring_test_reset()
{
    if (s_fn_entry != nullptr) {
        const uint64_t used = s_fn_entry_seq < kFnEntryCapacity ? s_fn_entry_seq : kFnEntryCapacity;
        std::memset(s_fn_entry, 0, size_t(used) * sizeof(FnEntryRecord));
    }
    s_fn_entry_seq = 0;
}
