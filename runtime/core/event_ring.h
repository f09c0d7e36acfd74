// Guest event ring: interrupt, DMA and scheduling events with the guest time and context at
// which they happened, for the debugger.
#pragma once

#include <cstdint>

enum GuestEventKind : uint16_t {
    GUEST_EVENT_IRQ_DELIVER = 1,
    GUEST_EVENT_IRQ_GATE = 2,
    GUEST_EVENT_ISTAT_RAISE = 3,
    GUEST_EVENT_ISTAT_CHANGE = 4,
    GUEST_EVENT_DMA_KICK = 5,
    GUEST_EVENT_DMA_DONE = 6,
    GUEST_EVENT_MODE = 7,
    GUEST_EVENT_DMA_SCHED = 8,
    GUEST_EVENT_ENQ = 9,
    GUEST_EVENT_DEQ = 10,
};

// Appends one record; returns the execution mode recorded with it.
int event_ring_record_aux(uint16_t kind, uint8_t detail, uint32_t aux);
int event_ring_record(uint16_t kind, uint8_t detail);
