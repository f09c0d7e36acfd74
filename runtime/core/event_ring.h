// Guest event ring: the last 65,536 interrupt, DMA and scheduling events with the guest time and
// context at which they happened. Recording never changes emulation.
#pragma once

#include <cstddef>
#include <cstdint>

enum PsxEventKind : uint16_t {
    PSX_EV_IRQ_DELIVER = 1,
    PSX_EV_IRQ_GATE = 2,
    PSX_EV_ISTAT_RAISE = 3,
    PSX_EV_ISTAT_CHANGE = 4,
    PSX_EV_DMA_KICK = 5,
    PSX_EV_DMA_DONE = 6,
    PSX_EV_MODE = 7,
    PSX_EV_DMA_SCHED = 8,
    PSX_EV_ENQ = 9,
    PSX_EV_DEQ = 10,
};

enum PsxEventMode : uint8_t {
    PSX_EV_MODE_STATIC = 1,
    PSX_EV_MODE_NATIVE_OVERLAY = 2,
    PSX_EV_MODE_INTERP = 3,
};

struct GuestEvent {
    uint64_t seq;
    uint64_t cycle;
    uint32_t pc;      // last guest store PC of the bus
    uint32_t func;    // guest function running
    uint32_t ovl;     // overlay load in progress
    uint32_t istat;
    uint32_t imask;
    uint32_t aux;
    uint16_t kind;
    uint8_t mode;
    uint8_t detail;
};

inline constexpr uint32_t EVENT_RING_CAPACITY = 65536;

// Append one record; the result is the execution mode recorded.
int event_ring_record_aux(int32_t kind, int32_t detail, uint32_t aux);
int event_ring_record(int32_t kind, int32_t detail);
void event_ring_clear();
// Number of events ever recorded.
uint64_t event_ring_total();
// The newest records, oldest first, as a JSON array ("event_ring.json" when path is null);
// the number written, or -1 when the file cannot be opened.
int event_ring_dump_file(const char* path);
// The newest count records (256 when count <= 0) as a JSON object; the text length.
int event_ring_dump_json(char* buf, size_t size, int count);
