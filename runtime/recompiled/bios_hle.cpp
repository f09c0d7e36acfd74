/*
 * Answers the kernel's B0 event calls natively, skips the BIOS shell once during boot, and logs
 * the calls in a ring that can be read back by sequence number. psx_bios_hle_configure picks the
 * tiers and installs bios_hle_dispatch as the hook, which returns 1 for a finished call and 0 to
 * leave it to the compiled BIOS. A B0 call goes through b0_call, which reads the event table's
 * place and size, then emulate_b0, then hle_record. Event state stays in guest memory; the host
 * keeps just the switches and the ring.
 */
#include "runtime/recompiled/bios_hle.h"

#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/core/traps.h"
#include "runtime/recompiled/fntrace.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "runtime/recompiled/psx_runtime.h"
#include "runtime/recompiled/recompiled_neighbours.h"

namespace {

enum : uint32_t { REG_V0 = 2, REG_A0 = 4, REG_A1, REG_A2, REG_A3, REG_T1 = 9, REG_RA = 31 };

// Kernel variables the event functions work on.
constexpr uint32_t EVCB_TABLE_PTR = 0xA0000120;
// This word holds a size in bytes, which b0_call divides by the block size: 448 bytes make 16
// blocks.
constexpr uint32_t EVCB_TABLE_SIZE = 0xA0000124;
constexpr uint32_t EVCB_BYTES = 28;
// A table that seems larger than this is not believed; b0_call then passes the call to the BIOS,
// which also bounds the scans below.
constexpr uint32_t EVCB_MAX = 4096;
enum : uint32_t { EVCB_CLASS = 0, EVCB_STATUS = 4, EVCB_SPEC = 8, EVCB_MODE = 12, EVCB_HANDLER = 16 };
// An event goes from free to disabled when opened, to enabled by EnableEvent, to ready by a
// delivery in ready mode, and back to enabled by a successful TestEvent. The two mode values equal
// two status values but are compared with the mode word alone.
enum : uint32_t {
    EV_FREE = 0,
    EV_DISABLED = 0x1000,
    EV_ENABLED = 0x2000,
    EV_READY = 0x4000,
    EV_MODE_CALL = 0x1000,
    EV_MODE_READY = 0x2000,
};
enum : uint32_t {
    B0_DELIVER_EVENT = 0x07,
    B0_OPEN_EVENT = 0x08,
    B0_CLOSE_EVENT = 0x09,
    B0_TEST_EVENT = 0x0B,
    B0_ENABLE_EVENT = 0x0C,
    B0_DISABLE_EVENT = 0x0D,
};
// A handle is this base plus the block index, so block 3 is 0xF1000003; handle_block reads back
// the low 16 bits.
constexpr uint32_t EVENT_HANDLE_BASE = 0xF1000000;
constexpr uint32_t RING_RECENT = 8;

uint32_t s_call_hle_on = 0;
uint32_t s_boot_skip_on = 0;
uint32_t s_shell_skipped = 0;
PsxHleRingRecord s_ring[PSX_HLE_RING_RECORDS];
// Sequence number of the next record. It keeps counting up, and its low bits choose the slot,
// which works because the record count is a power of two.
uint64_t s_ring_seq = 0;

struct CallArgs {
    uint32_t fn;
    uint32_t a[4];
    uint32_t ra;
};

CallArgs call_args(const CPUState* ctx, uint32_t fn)
{
    return CallArgs{fn, {ctx->gpr[REG_A0], ctx->gpr[REG_A1], ctx->gpr[REG_A2], ctx->gpr[REG_A3]}, ctx->gpr[REG_RA]};
}

// A call that repeats one of the last few records exactly adds to its count, so a polling loop
// does not flood the ring.
void hle_record(CPUState* ctx, uint32_t kind, const CallArgs& c, uint32_t result, uint8_t outcome)
{
    const uint64_t now = psx_get_cycle_count();
    // The block pointer is guest data: follow it only into the first 2 MB, where no read has side effects.
    const uint32_t tcb = (ctx->read_word(PSX_GUEST_PCB_PTR) & 0x1FE00000) == 0 ? psx_sched_current_tcb(ctx) : 0;
    const uint8_t in_exc = psx_get_in_exception() != 0 ? 1 : 0;
    // The limit keeps s_ring_seq - k from wrapping while the ring is young: with 3 records, k runs
    // from 1 to 3 and visits records 2, 1 and 0.
    const uint64_t look = s_ring_seq < RING_RECENT ? s_ring_seq : RING_RECENT;
    for (uint64_t k = 1; k <= look; ++k) {
        PsxHleRingRecord& r = s_ring[(s_ring_seq - k) & (PSX_HLE_RING_RECORDS - 1)];
        // Everything but the times must match. Looking back over several records also merges loops
        // that poll a few events in turn.
        if (r.kind == kind && r.fn == c.fn && r.outcome == outcome && r.a0 == c.a[0] && r.a1 == c.a[1] &&
            r.a2 == c.a[2] && r.a3 == c.a[3] && r.ra == c.ra && r.result == result && r.tcb == tcb &&
            r.in_exception == in_exc) {
            ++r.repeat;
            r.last_cycle = now;
            return;
        }
    }
    s_ring[s_ring_seq & (PSX_HLE_RING_RECORDS - 1)] =
        PsxHleRingRecord{s_ring_seq, now, now, kind, c.fn, c.a[0], c.a[1], c.a[2], c.a[3], c.ra, result, 1, tcb,
                         outcome, in_exc};
    ++s_ring_seq;
}

struct EventTable {
    uint32_t base;
    uint32_t count;
};

// The block a handle names. A handle outside the table is refused rather than written through:
// the kernel's own data lies behind the table.
bool handle_block(const EventTable& t, uint32_t handle, uint32_t* blk)
{
    // The block address is filled in even for a refused handle, so callers may use it only after a
    // true result.
    const uint32_t index = handle & 0xFFFF;
    *blk = t.base + index * EVCB_BYTES;
    return index < t.count;
}

// Serves every enabled block whose class and spec match exactly, in table order. A ready block no
// longer counts as enabled, so a second delivery before TestEvent leaves it as it is.
void deliver_event(CPUState* ctx, const EventTable& t, uint32_t cls, uint32_t spec)
{
    for (uint32_t i = 0; i < t.count; ++i) {
        const uint32_t blk = t.base + i * EVCB_BYTES;
        if (ctx->read_word(blk + EVCB_STATUS) != EV_ENABLED || ctx->read_word(blk + EVCB_CLASS) != cls ||
            ctx->read_word(blk + EVCB_SPEC) != spec) {
            continue;
        }
        const uint32_t mode = ctx->read_word(blk + EVCB_MODE);
        if (mode == EV_MODE_READY) {
            ctx->write_word(blk + EVCB_STATUS, EV_READY);
        } else if (mode == EV_MODE_CALL) {
            // Call mode leaves the status enabled, so the next delivery calls the handler again.
            const uint32_t handler = ctx->read_word(blk + EVCB_HANDLER);
            if (handler != 0) {
                const uint32_t anchor = psx_bios_image.deliver_event_ret;
                const uint32_t saved_ra = ctx->gpr[REG_RA];
                const int32_t saved_phase = g_exec_phase;
                // The handler must return to the same address that psx_dispatch_call is given. The
                // old ra comes back afterwards because the finished call continues at ra, in
                // DeliverEvent's caller.
                ctx->gpr[REG_RA] = anchor;
                g_exec_phase = static_cast<int32_t>(ExecPhase::Compiled);
                psx_dispatch_call(ctx, handler, anchor);
                g_exec_phase = saved_phase;
                ctx->gpr[REG_RA] = saved_ra;
            }
        }
    }
}

// Runs one emulated B0 event function; returns v0 and the cycles it costs.
uint32_t emulate_b0(CPUState* ctx, const EventTable& t, const CallArgs& c, uint32_t* cycles)
{
    switch (c.fn) {
    case B0_DELIVER_EVENT:
        // The charge depends on the table's length, not on the matches: 16 blocks cost 12 * 16 +
        // 36 = 228 cycles.
        deliver_event(ctx, t, c.a[0], c.a[1]);
        *cycles = 12 * t.count + 36;
        return 0;
    case B0_OPEN_EVENT:
        // The first free block wins. If that is block 2, the call costs 6 * 2 + 46 = 58 cycles and
        // returns 0xF1000002.
        for (uint32_t i = 0; i < t.count; ++i) {
            const uint32_t blk = t.base + i * EVCB_BYTES;
            if (ctx->read_word(blk + EVCB_STATUS) == EV_FREE) {
                ctx->write_word(blk + EVCB_CLASS, c.a[0]);
                ctx->write_word(blk + EVCB_SPEC, c.a[1]);
                ctx->write_word(blk + EVCB_MODE, c.a[2]);
                ctx->write_word(blk + EVCB_HANDLER, c.a[3]);
                ctx->write_word(blk + EVCB_STATUS, EV_DISABLED);
                *cycles = 6 * i + 46;
                return EVENT_HANDLE_BASE + i;
            }
        }
        *cycles = 6 * t.count + 40;
        return 0xFFFFFFFF;
    case B0_CLOSE_EVENT: {
        *cycles = 36;
        uint32_t blk;
        if (!handle_block(t, c.a[0], &blk)) {
            return 0;
        }
        ctx->write_word(blk + EVCB_STATUS, EV_FREE);
        return 1;
    }
    case B0_TEST_EVENT: {
        *cycles = 40;
        uint32_t blk;
        if (!handle_block(t, c.a[0], &blk) || ctx->read_word(blk + EVCB_STATUS) != EV_READY) {
            return 0;
        }
        // Testing consumes the event: the block is armed again, and another test returns 0 until
        // the next delivery.
        ctx->write_word(blk + EVCB_STATUS, EV_ENABLED);
        return 1;
    }
    default: {  // enable or disable
        *cycles = 40;
        uint32_t blk;
        if (!handle_block(t, c.a[0], &blk)) {
            return 0;
        }
        // A free block stays free, or a closed handle could bring an unopened event to life; the
        // call still returns 1.
        if (ctx->read_word(blk + EVCB_STATUS) != EV_FREE) {
            ctx->write_word(blk + EVCB_STATUS, c.fn == B0_ENABLE_EVENT ? EV_ENABLED : EV_DISABLED);
        }
        return 1;
    }
    }
}

// Must name just the functions emulate_b0 handles, since its default case treats any other number
// as a disable.
bool is_emulated_b0(uint32_t fn)
{
    return fn == B0_DELIVER_EVENT || fn == B0_OPEN_EVENT || fn == B0_CLOSE_EVENT || fn == B0_TEST_EVENT ||
           fn == B0_ENABLE_EVENT || fn == B0_DISABLE_EVENT;
}

int b0_call(CPUState* ctx)
{
    const CallArgs c = call_args(ctx, ctx->gpr[REG_T1]);
    EventTable t{0, 0};
    if (s_call_hle_on != 0) {
        t.base = ctx->read_word(EVCB_TABLE_PTR);
        t.count = ctx->read_word(EVCB_TABLE_SIZE) / EVCB_BYTES;
    }
    if (s_call_hle_on == 0 || t.base == 0 || t.count < 1 || t.count > EVCB_MAX || !is_emulated_b0(c.fn)) {
        hle_record(ctx, 0xB0, c, 0, PSX_HLE_PASSED);
        return 0;
    }
    uint32_t cycles = 0;
    const uint32_t v0 = emulate_b0(ctx, t, c, &cycles);
    // Set after the emulation, so a v0 left by an event handler does not reach the caller.
    ctx->gpr[REG_V0] = v0;
    psx_cyc_charge(cycles);
    hle_record(ctx, 0xB0, c, v0, PSX_HLE_EMULATED);
    return 1;
}

}  // namespace

void psx_bios_hle_configure(int event_tier, int boot_skip)
{
    const bool has_shell = psx_bios_image.shell_entry_phys != 0;
    // Without the handler's return address deliver_event could not call handlers, so the tier
    // stays off. The hook may still be installed for the skip alone; B0 calls are then logged as
    // passed.
    if (event_tier != 0 && psx_bios_image.deliver_event_ret != 0) {
        s_call_hle_on = 1;
        s_boot_skip_on = boot_skip != 0 && has_shell;
        g_psx_bios_hle_hook = bios_hle_dispatch;
    } else {
        s_call_hle_on = 0;
        s_boot_skip_on = boot_skip != 0 && has_shell;
        g_psx_bios_hle_hook = s_boot_skip_on != 0 ? bios_hle_dispatch : nullptr;
    }
    s_shell_skipped = 0;
}

int bios_hle_dispatch(CPUState* ctx, uint32_t phys_pc)
{
    if (phys_pc == 0xB0) {
        return b0_call(ctx);
    }
    if (phys_pc == 0xA0 || phys_pc == 0xC0) {
        hle_record(ctx, phys_pc, call_args(ctx, ctx->gpr[REG_T1]), 0, PSX_HLE_PASSED);
        return 0;
    }
    const uint32_t shell = psx_bios_image.shell_entry_phys;
    if (shell != 0 && phys_pc == shell && s_boot_skip_on != 0 && s_shell_skipped == 0 &&
        fntrace_is_game_started() == 0) {
        // The shell returns at once to the code that would have waited for the intro to finish.
        s_shell_skipped = 1;
        ctx->gpr[REG_V0] = 0;
        hle_record(ctx, shell, call_args(ctx, 0), 0, PSX_HLE_SHELL_SKIPPED);
        return 1;
    }
    return 0;
}

int psx_bios_hle_enabled()
{
    return static_cast<int>(s_call_hle_on);
}

int psx_bios_hle_boot_skip_enabled()
{
    return static_cast<int>(s_boot_skip_on);
}

int psx_bios_hle_boot_turbo_active()
{
    return s_boot_skip_on != 0 && fntrace_is_game_started() == 0 ? 1 : 0;
}

const char* psx_bios_hle_backend_name()
{
    return s_call_hle_on != 0 ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

uint64_t psx_hle_ring_seq()
{
    return s_ring_seq;
}

bool psx_hle_ring_entry(uint64_t seq, PsxHleRingRecord* out)
{
    // The second test must precede the subtraction, which would wrap for a future seq. With
    // s_ring_seq at 20000, records 3616 to 19999 can be read.
    if (out == nullptr || seq >= s_ring_seq || s_ring_seq - seq > PSX_HLE_RING_RECORDS) {
        return false;
    }
    *out = s_ring[seq & (PSX_HLE_RING_RECORDS - 1)];
    return true;
}
