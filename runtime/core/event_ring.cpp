/*
 * Keeps the newest guest events in a fixed array and prints them as JSON, to a file or into a
 * caller's buffer. A record combines the caller's kind and detail with the cycle count, guest
 * addresses, interrupt registers and execution mode of that moment. The running number s_seq ties
 * it together: its low bits choose the slot, and the dumps walk from s_seq minus the held count up
 * to s_seq, so records come out oldest first.
 */
#include "runtime/core/event_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/json_text.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace {

// Stands in for a modulo, so the capacity must stay a power of two: sequence 65,537 lands in slot
// 1, over the record with sequence 1.
constexpr uint32_t kIndexMask = EVENT_RING_CAPACITY - 1;
constexpr int kDefaultJsonCount = 256;
// Room a record needs in the buffer form, with the closing brackets.
constexpr size_t kJsonRecordRoom = 600;

GuestEvent* s_ring = nullptr;   // allocated on first use: 3 MB nobody needs until an event happens
uint64_t s_seq = 0;

const char* kind_name(uint16_t kind)
{
    // Indexed by the kind's number, so the order must follow PsxEventKind.
    static const char* const names[] = {"NONE",      "IRQ_DELIVER", "IRQ_GATE", "ISTAT_RAISE",
                                        "ISTAT_CHANGE", "DMA_KICK", "DMA_DONE", "MODE",
                                        "DMA_SCHED", "ENQ",         "DEQ"};
    return kind < sizeof(names) / sizeof(names[0]) ? names[kind] : "NONE";
}

const char* mode_name(uint8_t mode)
{
    switch (mode) {
    case PSX_EV_MODE_STATIC:
        return "STATIC";
    case PSX_EV_MODE_NATIVE_OVERLAY:
        return "NATIVE_OVERLAY";
    case PSX_EV_MODE_INTERP:
        return "INTERP";
    default:
        return "UNKNOWN";
    }
}

#define EVENT_JSON_FORMAT                                                                         \
    "{\"seq\":%llu,\"cycle\":%llu,\"kind\":\"%s\",\"mode\":\"%s\",\"pc\":\"0x%08X\",\"func\":\"0x%08X\"," \
    "\"ovl\":\"0x%08X\",\"istat\":\"0x%08X\",\"imask\":\"0x%08X\",\"detail\":%u,\"aux\":\"0x%08X\"}"
#define EVENT_JSON_ARGS(e)                                                                        \
    static_cast<unsigned long long>((e).seq), static_cast<unsigned long long>((e).cycle),         \
        kind_name((e).kind), mode_name((e).mode), (e).pc, (e).func, (e).ovl, (e).istat, (e).imask, \
        static_cast<unsigned>((e).detail), (e).aux

// Zero without an array keeps the dump loops off a null pointer. After 70,000 events it is 65,536,
// and a full dump starts at sequence 4,464.
uint64_t held_count() { return s_ring ? std::min<uint64_t>(s_seq, EVENT_RING_CAPACITY) : 0; }

}  // namespace

int event_ring_record_aux(int32_t kind, int32_t detail, uint32_t aux)
{
    const uint32_t ovl = overlay_loader_get_inprogress();
    uint8_t mode = PSX_EV_MODE_STATIC;
    if (dirty_ram_interp_is_active()) {
        mode = PSX_EV_MODE_INTERP;
    } else if (ovl != 0) {
        mode = PSX_EV_MODE_NATIVE_OVERLAY;
    }
    if (!s_ring) {
        s_ring = static_cast<GuestEvent*>(std::calloc(EVENT_RING_CAPACITY, sizeof(GuestEvent)));
        // The mode is still returned and no sequence number is used up; the next record tries the
        // allocation again.
        if (!s_ring) {
            return mode;
        }
    }
    const uint64_t seq = s_seq++;
    GuestEvent& e = s_ring[seq & kIndexMask];
    e.seq = seq;
    e.cycle = psx_get_cycle_count();
    e.pc = g_debug_last_store_pc;
    e.func = g_debug_current_func_addr;
    e.ovl = ovl;
    e.istat = i_stat;
    e.imask = i_mask;
    e.aux = aux;
    e.kind = static_cast<uint16_t>(kind);
    e.mode = mode;
    e.detail = static_cast<uint8_t>(detail);
    return mode;
}

int event_ring_record(int32_t kind, int32_t detail) { return event_ring_record_aux(kind, detail, 0); }

// The array stays allocated and numbering restarts at 0, so event_ring_total counts from the last
// clear.
void event_ring_clear()
{
    s_seq = 0;
    if (s_ring) {
        std::memset(s_ring, 0, EVENT_RING_CAPACITY * sizeof(GuestEvent));
    }
}

uint64_t event_ring_total() { return s_seq; }

int event_ring_dump_file(const char* path)
{
    FILE* f = std::fopen(path ? path : "event_ring.json", "w");
    if (!f) {
        return -1;
    }
    const uint64_t n = held_count();
    std::fputs("[", f);
    for (uint64_t i = s_seq - n; i < s_seq; ++i) {
        const GuestEvent& e = s_ring[i & kIndexMask];
        std::fprintf(f, "%s" EVENT_JSON_FORMAT, i == s_seq - n ? "" : ",\n", EVENT_JSON_ARGS(e));
    }
    std::fputs("]\n", f);
    // Read before fclose, which ends the stream; fclose can itself fail while writing out buffered
    // text, so both results count.
    const bool failed = std::ferror(f) != 0;
    if (std::fclose(f) != 0 || failed) {
        return -1;
    }
    return static_cast<int>(n);
}

int event_ring_dump_json(char* buf, size_t size, int count)
{
    JsonText out(buf, size);
    out.printf("{\"total\":%llu,\"events\":[", static_cast<unsigned long long>(s_seq));
    const uint64_t want = count <= 0 ? kDefaultJsonCount : static_cast<uint64_t>(count);
    const uint64_t n = std::min(want, held_count());
    for (uint64_t i = s_seq - n; i < s_seq; ++i) {
        // Stops while the closing brackets still fit. The walk starts at the oldest record chosen,
        // so a short buffer leaves out the newest ones.
        if (out.room() < kJsonRecordRoom) {
            break;
        }
        const GuestEvent& e = s_ring[i & kIndexMask];
        out.printf("%s" EVENT_JSON_FORMAT, i == s_seq - n ? "" : ",", EVENT_JSON_ARGS(e));
    }
    out.append("]}");
    return out.length();
}
