// The debug server's function-entry ring: one record per guest function entered while the server
// runs, the newest 262,144 kept. The server's start-up allocates it; nothing records into it in
// this program, so its readers (the freeze check, the freeze dump) see it empty. Emulation thread.
#pragma once

#include <cstdint>

struct FnEntryRecord {
    uint64_t seq;
    uint64_t exit_seq;  // the matching exit's sequence
    uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3, depth, frame;
};

inline constexpr uint32_t kFnEntryCapacity = 262144;  // a power of two: slot = seq & (capacity - 1)

// Allocates the ring zero-filled when it is missing; false when it cannot be had.
bool fn_entry_ring_start();
// The ring (null until started) and the records ever written.
const FnEntryRecord* fn_entry_ring();
uint64_t fn_entry_ring_total();
// The record of sequence seq, or null when the ring is missing or its slot holds a newer one.
const FnEntryRecord* fn_entry_ring_get(uint64_t seq);

// --- Test seams. ---
// Appends a record as the recorder would (seq set here); false when the ring is not allocated.
bool fn_entry_ring_test_push(const FnEntryRecord& r);
// Forgets every record; the ring keeps its storage, as it does for the process.
void fn_entry_ring_test_reset();
