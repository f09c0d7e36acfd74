/*
 * Keeps the interrupt lines' pending and mask words and mirrors their masked result into bit IP2
 * of a CAUSE word registered by pointer. Code that changes either word has to call the refresh
 * afterwards, as the raise, vblank and init paths here do. Guest cycles accumulate in a vblank
 * counter; once it reaches a full period, the service loop raises the vblank, unless a handler is
 * running or a memory-card exchange holds it back. A second, optional event runs the audio pump on
 * sample boundaries. The deadline queries tell a caller how far it may advance before either event
 * or a device interrupt is due.
 */
#include "runtime/core/interrupts.h"

#include <algorithm>

#include "interp/dirty_ram_interp.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/dma.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_dispatch.h"

uint32_t i_stat = 0;
uint32_t i_mask = 0;
uint32_t vblank_cycles = PSX_CYCLES_PER_NTSC_FRAME;
uint64_t g_vblank_raise_count = 0;

uint64_t g_spu_sample_deadline_queries = 0;
uint64_t g_spu_sample_enabled_queries = 0;
uint64_t g_spu_sample_mode_rejects = 0;
uint64_t g_spu_sample_pump_null_rejects = 0;
uint64_t g_spu_sample_ctrl_rejects = 0;
uint64_t g_spu_sample_service_checks = 0;
uint64_t g_spu_sample_enabled_services = 0;
uint64_t g_spu_sample_service_pumps = 0;
uint64_t g_spu_sample_raw_boundaries = 0;
uint64_t g_spu_sample_deferred_mismatches = 0;
uint32_t g_spu_sample_last_query_phase = 0;
uint32_t g_spu_sample_last_query_delta = 0;
uint32_t g_spu_sample_last_service_phase = 0;

namespace {

constexpr uint32_t kNoEvent = 0xFFFFFFFFu;
// A card exchange that has not progressed for this many frames no longer holds the vblank.
constexpr uint64_t kCardHoldFrames = 10;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

uint32_t* s_cause_ptr = nullptr;
// May exceed vblank_cycles while a handler or a card exchange delays the vblank; the excess is
// kept, not dropped.
uint32_t s_cycles_since_vblank = 0;
int32_t s_last_sio_seq_seen = 0;
uint64_t s_last_sio_progress_cycle = 0;
uint32_t s_dispatch_count = 0;
void (*s_midframe_audio_pump)() = nullptr;
void (*s_exception_reset)() = nullptr;
int s_spu_sample_events = -1;

bool spu_sample_events_on()
{
    return psx_env_switch(&s_spu_sample_events, "PSX_SPU_SAMPLE_EVENTS", PsxSwitchRule::OnUnlessExactlyZero);
}

// While a memory-card exchange keeps making progress, the vblank waits for it.
bool vblank_held()
{
    if (!clock_sio_card_protocol_active()) {
        return false;
    }
    const uint64_t now = psx_get_cycle_count();
    // Without the comparison, a progress cycle ahead of the clock would wrap the unsigned
    // difference to a huge value and end the hold at once.
    const uint64_t since = now > s_last_sio_progress_cycle ? now - s_last_sio_progress_cycle : 0;
    return since < kCardHoldFrames * vblank_cycles;
}

// The hook is skipped while none is installed, so exception delivery has to install it before an
// init or restore that should reset its state.
void reset_exception_state()
{
    if (s_exception_reset) {
        s_exception_reset();
    }
    g_dirty_safe_resume_pc = 0;
    g_psx_dispatch_depth = 0;
}

// Feeds the low bytes of value, lowest first, so the hash does not depend on the host's byte
// order.
uint64_t fnv1a(uint64_t h, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        h ^= (value >> (8 * i)) & 0xFF;
        h *= kFnvPrime;
    }
    return h;
}

}  // namespace

void psx_irq_refresh_cause_ip2()
{
    // Until a CAUSE word is registered, changes stay in i_stat and i_mask alone;
    // psx_irq_set_cause_ptr refreshes at once to catch up.
    if (!s_cause_ptr) {
        return;
    }
    if (i_stat & i_mask & PSX_IRQ_LINES_MASK) {
        *s_cause_ptr |= PSX_CAUSE_IP2;
    } else {
        *s_cause_ptr &= ~PSX_CAUSE_IP2;
    }
}

void psx_irq_raise(int32_t line, int32_t detail)
{
    // The bit latches even when i_mask disables the line; IP2 follows only once the mask lets it
    // through. Masking with 31 keeps the shift defined.
    i_stat |= 1u << (line & 31);
    psx_irq_refresh_cause_ip2();
    device_trace_note(line, detail);
}

void psx_irq_set_cause_ptr(uint32_t* cause)
{
    s_cause_ptr = cause;
    psx_irq_refresh_cause_ip2();
}

void psx_set_midframe_audio_pump(void (*fn)())
{
    s_midframe_audio_pump = fn;
    // Whether a pump exists decides whether there is a sample deadline at all, so the clock has to
    // be told of the change.
    psx_clock_spu_event_changed();
}

uint32_t interrupts_cycles_to_vblank()
{
    return s_cycles_since_vblank >= vblank_cycles ? 0 : vblank_cycles - s_cycles_since_vblank;
}

uint32_t interrupts_get_cycles_since_vblank() { return s_cycles_since_vblank; }

void interrupts_set_cycles_since_vblank(uint32_t v) { s_cycles_since_vblank = v; }

void interrupts_note_sio_progress()
{
    const int32_t seq = clock_sio_get_seq();
    if (seq != s_last_sio_seq_seen) {
        s_last_sio_seq_seen = seq;
        s_last_sio_progress_cycle = psx_get_cycle_count();
    }
}

void interrupts_service_vblank()
{
    // Catches up one period per pass: at 2.5 periods it raises two vblanks and leaves half a
    // period. Both set the same I_STAT bit, but the raise count, GPU tick and pump run twice. The
    // hold is tested again before each pass.
    while (s_cycles_since_vblank >= vblank_cycles) {
        if (vblank_held()) {
            return;
        }
        s_cycles_since_vblank -= vblank_cycles;
        s_dispatch_count = 0;
        const uint64_t now = psx_get_cycle_count();
        event_ring_record_aux(PSX_EV_DEQ, PSX_EVENT_SOURCE_VBLANK, static_cast<uint32_t>(now));
        event_ring_record_aux(PSX_EV_ENQ, PSX_EVENT_SOURCE_VBLANK, static_cast<uint32_t>(now + vblank_cycles));
        // The line is pending before the GPU tick and the audio pump run, so both see the new
        // I_STAT.
        i_stat |= 1u << PSX_IRQ_VBLANK;
        psx_irq_refresh_cause_ip2();
        device_trace_note(PSX_IRQ_VBLANK, 0);
        ++g_vblank_raise_count;
        event_ring_record(PSX_EV_ISTAT_RAISE, PSX_IRQ_VBLANK);
        clock_gpu_vblank_tick();
        if (s_midframe_audio_pump) {
            s_midframe_audio_pump();
        }
    }
}

void interrupts_advance_cycles(uint32_t n)
{
    s_cycles_since_vblank += n;
    interrupts_service_scheduled_events();
}

void interrupts_service_scheduled_events()
{
    // Noted before the vblank is considered, so that a card step just made renews the hold in
    // time.
    interrupts_note_sio_progress();
    // A vblank due inside a handler waits for the handler to return.
    if (s_cycles_since_vblank >= vblank_cycles && !psx_get_in_exception()) {
        interrupts_service_vblank();
    }
}

uint32_t psx_spu_sample_event_cycles_to_next()
{
    ++g_spu_sample_deadline_queries;
    if (!spu_sample_events_on()) {
        ++g_spu_sample_mode_rejects;
        return kNoEvent;
    }
    if (!s_midframe_audio_pump) {
        ++g_spu_sample_pump_null_rejects;
        return kNoEvent;
    }
    if (!(clock_spu_ctrl_read() & PSX_SPU_CTRL_IRQ_ENABLE)) {
        ++g_spu_sample_ctrl_rejects;
        return kNoEvent;
    }
    ++g_spu_sample_enabled_queries;
    // The result lies between 1 and PSX_CYCLES_PER_SAMPLE: one cycle before a boundary it is 1.
    const uint32_t phase = static_cast<uint32_t>(psx_get_cycle_count() % PSX_CYCLES_PER_SAMPLE);
    g_spu_sample_last_query_phase = phase;
    // At a boundary the next one is a whole sample away, never 0.
    const uint32_t delta = PSX_CYCLES_PER_SAMPLE - phase;
    g_spu_sample_last_query_delta = delta;
    return delta;
}

void psx_spu_sample_event_service()
{
    ++g_spu_sample_service_checks;
    if (!spu_sample_events_on() || !s_midframe_audio_pump) {
        return;
    }
    const bool enabled = (clock_spu_ctrl_read() & PSX_SPU_CTRL_IRQ_ENABLE) != 0;
    const uint32_t raw_phase = static_cast<uint32_t>(psx_cycle_count % PSX_CYCLES_PER_SAMPLE);
    // The pump depends on this clock reading, and only on an exact multiple: a caller that steps
    // over the boundary gets no pump for it. The raw counter above feeds only the diagnostics.
    const bool at_boundary = psx_get_cycle_count() % PSX_CYCLES_PER_SAMPLE == 0;
    if (enabled) {
        ++g_spu_sample_enabled_services;
        g_spu_sample_last_service_phase = raw_phase;
    }
    if (raw_phase == 0) {
        ++g_spu_sample_raw_boundaries;
        if (!at_boundary) {
            ++g_spu_sample_deferred_mismatches;
        }
    }
    if (enabled && at_boundary) {
        ++g_spu_sample_service_pumps;
        s_midframe_audio_pump();
    }
}

uint32_t cycles_to_next_event()
{
    const uint32_t mask = i_mask;
    // The largest value doubles as "no event", so it loses every std::min. An overdue vblank that
    // is enabled makes the result 0, even while it is held back.
    uint32_t d = kNoEvent;
    if (mask & (1u << PSX_IRQ_VBLANK)) {
        d = interrupts_cycles_to_vblank();
    }
    d = std::min(d, timers_cycles_to_irq(mask));
    d = std::min(d, clock_cdrom_cycles_to_irq(mask));
    d = std::min(d, dma_cycles_to_irq(mask));
    d = std::min(d, clock_sio_cycles_to_irq(mask));
    return d;
}

// Field order and byte widths are part of the result, so hashes compare only between runs that use
// the same ones.
uint64_t interrupts_cosim_hash(uint64_t seed)
{
    uint64_t h = fnv1a(seed, s_cycles_since_vblank, 4);
    h = fnv1a(h, s_last_sio_progress_cycle, 8);
    return fnv1a(h, static_cast<uint8_t>(psx_get_in_exception()), 1);
}

void interrupts_cosim_dump(uint32_t* out_since_vblank, int* out_in_exception)
{
    if (out_since_vblank) {
        *out_since_vblank = s_cycles_since_vblank;
    }
    if (out_in_exception) {
        *out_in_exception = psx_get_in_exception();
    }
}

void interrupts_count_dispatch() { ++s_dispatch_count; }

uint32_t interrupts_dispatch_count() { return s_dispatch_count; }

void interrupts_set_exception_reset_hook(void (*fn)()) { s_exception_reset = fn; }

// The CAUSE pointer, audio pump, reset hook and vblank period survive. The refresh comes last so
// that IP2 drops along with the cleared I_STAT.
void interrupts_init()
{
    i_stat = 0;
    i_mask = 0;
    s_cycles_since_vblank = 0;
    s_dispatch_count = 0;
    psx_clock_spu_event_changed();
    g_vblank_raise_count = 0;
    s_last_sio_seq_seen = clock_sio_get_seq();
    s_last_sio_progress_cycle = psx_get_cycle_count();
    reset_exception_state();
    psx_irq_refresh_cause_ip2();
}

// Leaves I_STAT, I_MASK and the vblank phase as they are, unlike interrupts_init.
void interrupts_resync_after_restore()
{
    reset_exception_state();
    s_dispatch_count = 0;
    s_last_sio_seq_seen = clock_sio_get_seq();
    // If the clock moved backwards, the old progress cycle would lie in the future and vblank_held
    // would read it as progress made just now.
    s_last_sio_progress_cycle = psx_get_cycle_count();
    g_ls_suppress_record = 0;
    clock_gpu_clear_deferred_present();
}
