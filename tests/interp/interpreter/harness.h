// A machine for interpreter tests: the real bus, text guard, clock and cycle forms, with scripted
// stand-ins for exception delivery, system calls, the dispatcher's call form and the overlay
// loader. Programs are word tables loaded into RAM and run through the game-text route, one
// dispatch at a time as the dispatcher would, until they return to a sentinel address.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/recompiled/psx_game_dispatch.h"

namespace harness {

// A return address with no code: physical 0xF00 in kernel RAM that nothing writes.
inline constexpr uint32_t kSentinel = 0x80000F00u;
inline constexpr uint32_t kStackTop = 0x801FFF00u;

// One call of an interrupt check as exception delivery saw it.
struct IrqCheck {
    bool at;             // psx_check_interrupts_at (the latched resume PC in pc)
    uint32_t pc;         // context PC, or the latched PC of the _at form
    uint32_t safe_pc;    // g_dirty_safe_resume_pc
    int32_t site;        // g_cosim_dirty_pump_site
};

struct Fakes {
    std::vector<IrqCheck> checks;
    std::function<void(CPUState*)> on_check;  // runs inside every check (may redirect ctx->pc)
    std::vector<uint32_t> syscalls;           // a0 at each SYSCALL
    // The address a SYSCALL or an overflow reported (ctx->pc at the call) and CAUSE.BD then.
    struct Trap {
        uint32_t pc;
        bool bd;
        bool operator==(const Trap&) const = default;
    };
    std::vector<Trap> syscall_sites;
    std::vector<Trap> overflows;
    // Answers a SYSCALL instead of the default (pc 0, served on the spot: 0).
    std::function<int(CPUState*)> on_syscall;
    struct Call {
        uint32_t target;
        uint32_t ret;
    };
    std::vector<Call> dispatch_calls;
    std::function<void(CPUState*, uint32_t, uint32_t)> on_dispatch_call;
    struct Bail {
        uint32_t site_ra, site_sp, wild_pc, guest_sp;
    };
    std::vector<Bail> bails;
    uint32_t overlay_pc = 0;    // the one PC a native overlay function serves
    uint32_t overlay_next = 0;  // where it leaves execution
    std::vector<uint32_t> overlay_runs;
};
extern Fakes g_fakes;

// Fresh bus (RAM zero), interpreter state, clock and fakes; the instruction cache off so that
// cycle counts show only the instructions' own costs.
void boot();

// Words into RAM at a guest address (direct, as a loader would). The _code form also records the
// range as code that must be interpreted.
void load(uint32_t addr, const std::vector<uint32_t>& words);
void load_code(uint32_t addr, const std::vector<uint32_t>& words);
uint32_t ram_word(uint32_t addr);
void set_ram_word(uint32_t addr, uint32_t value);

// Installs compiled-game tables and registers RAM over [text_lo, text_lo + text_size) as the
// compiled image (so the code there is intact until RAM changes).
void install_game(const PsxGameTables* tables);

// Power-on context: hooks on the bus, SR with BEV, sp below the top of RAM, ra = the sentinel.
CPUState new_context();

enum class Ended { Sentinel, NoPc, NotHandled, Limit };
// Dispatches from entry through the game-text route until the sentinel, a next PC of 0, a route
// that does not handle its PC, or max_dispatches.
Ended run(CPUState* ctx, uint32_t entry, uint32_t max_dispatches = 1000);

// The guest clock including cycles charged but not yet added.
uint64_t cycles();

}  // namespace harness
