// A plan's writes into the game's executable: applied at the first dispatch of its entry point,
// once the BIOS has loaded it, all of them or none, and put back after save-state restores.
#include <map>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"

namespace {

using namespace KestravinV4;
using mod_runtime::state;

bool is_exe(const ModResolution::Write& w) { return w.target == ModPatchTarget::main_exe; }

uint32_t address_of(const ModResolution::Write& w) { return static_cast<uint32_t>(w.offset); }

// Each written run is marked as code, so that the game-text route interprets it rather than
// running compiled code made from the stock bytes.
void apply_main_write(const ModResolution::Write& w)
{
    const uint32_t base = address_of(w);
    if (w.fields.empty()) {
        for (size_t k = 0; k < w.replace.size(); ++k) {
            psx_write_byte(base + static_cast<uint32_t>(k), w.replace[k]);
        }
        dirty_ram_mark_executable_range(base & 0x1FFFFFFF, static_cast<uint32_t>(w.replace.size()));
        return;
    }
    for (const ModResolution::Write::Field& field : w.fields) {
        const uint32_t at = base + static_cast<uint32_t>(field.offset);
        for (size_t k = 0; k < field.bytes.size(); ++k) {
            psx_write_byte(at + static_cast<uint32_t>(k), field.bytes[k]);
        }
        dirty_ram_mark_executable_range(at & 0x1FFFFFFF, static_cast<uint32_t>(field.bytes.size()));
    }
}

// Address to the byte the plan leaves there; a later write wins.
using PlanBytes = std::map<uint32_t, uint8_t>;

PlanBytes plan_bytes(const ModResolution& plan)
{
    PlanBytes out;
    for (const ModResolution::Write& w : plan.writes) {
        if (!is_exe(w)) {
            continue;
        }
        const uint32_t base = address_of(w);
        if (w.fields.empty()) {
            for (size_t k = 0; k < w.replace.size(); ++k) {
                out[base + static_cast<uint32_t>(k)] = w.replace[k];
            }
        }
        for (const ModResolution::Write::Field& field : w.fields) {
            for (size_t k = 0; k < field.bytes.size(); ++k) {
                out[base + static_cast<uint32_t>(field.offset + k)] = field.bytes[k];
            }
        }
    }
    return out;
}

// Whether RAM under the write's guard holds, byte by byte, the stock byte or the plan's own; the
// first byte that holds neither goes to `bad`.
bool restored_guard_holds(const ModResolution::Write& w, const PlanBytes& plan, uint32_t& bad)
{
    const uint32_t base = address_of(w);
    for (size_t i = 0; i < w.expected.size(); ++i) {
        const uint32_t at = base + static_cast<uint32_t>(i);
        const uint8_t found = psx_read_byte(at);
        if (found == w.expected[i]) {
            continue;
        }
        const auto it = plan.find(at);
        if (it == plan.end() || it->second != found) {
            bad = at;
            return false;
        }
    }
    return true;
}

void decide_at_entry(RuntimeMods& mods)
{
    const ModResolution& plan = mods.plan;
    for (const ModResolution::Write& w : plan.writes) {
        if (!is_exe(w)) {
            continue;
        }
        const uint32_t base = address_of(w);
        for (size_t i = 0; i < w.expected.size(); ++i) {
            const uint32_t at = base + static_cast<uint32_t>(i);
            if (psx_read_byte(at) != w.expected[i]) {
                psx_log_err("mod plan %s rejected at 0x%08X (expected-byte guard failed; booting unmodified)",
                            plan.id.c_str(), at);
                mods.entry_decision = ModEntryDecision::rejected;
                return;
            }
        }
    }
    mods.entry_decision = ModEntryDecision::applied;
    if (plan.writes.empty()) {
        return;
    }
    for (const ModResolution::Write& w : plan.writes) {
        if (is_exe(w)) {
            apply_main_write(w);
        }
    }
    psx_log("applied mod plan %s", plan.id.c_str());
}

// The plan was applied before the restore. The restored RAM may hold anything where the
// executable was (another overlay, a state of another plan): a write goes back only where its
// bytes still hold the stock or the plan's own values, never blind over other data.
void reapply_after_restore(RuntimeMods& mods)
{
    const ModResolution& plan = mods.plan;
    const PlanBytes bytes = plan_bytes(plan);
    size_t applied = 0;
    size_t skipped = 0;
    uint32_t first_bad = 0;
    for (const ModResolution::Write& w : plan.writes) {
        if (!is_exe(w)) {
            continue;
        }
        uint32_t bad = 0;
        if (!restored_guard_holds(w, bytes, bad)) {
            if (skipped++ == 0) {
                first_bad = bad;
            }
            continue;
        }
        apply_main_write(w);
        ++applied;
    }
    if (applied != 0) {
        psx_log("reapplied mod plan %s after savestate restore", plan.id.c_str());
    }
    if (skipped != 0) {
        psx_log_err("mod plan %s: %zu executable write(s) not reapplied after savestate restore (0x%08X holds "
                    "neither the stock nor the mod's bytes)",
                    plan.id.c_str(), skipped, first_bad);
    }
}

void verify_pending_after_restore(RuntimeMods& mods)
{
    const ModResolution& plan = mods.plan;
    if (plan.writes.empty()) {
        mods.entry_decision = ModEntryDecision::applied;
        return;
    }
    {
        const PlanBytes bytes = plan_bytes(plan);
        for (const ModResolution::Write& w : plan.writes) {
            uint32_t bad = 0;
            if (is_exe(w) && !restored_guard_holds(w, bytes, bad)) {
                psx_log_err("mod plan %s rejected after savestate restore at 0x%08X (expected-byte guard failed)",
                            plan.id.c_str(), bad);
                return;
            }
        }
    }
    size_t applied = 0;
    for (const ModResolution::Write& w : plan.writes) {
        if (is_exe(w)) {
            apply_main_write(w);
            ++applied;
        }
    }
    mods.entry_decision = ModEntryDecision::applied;
    if (applied != 0) {
        psx_log("reapplied mod plan %s after savestate restore", plan.id.c_str());
    }
}

}  // namespace

extern "C" void mod_runtime_on_dispatch(uint32_t pc)
{
    RuntimeMods& mods = state();
    if (!mods.available || mods.entry_decision != ModEntryDecision::pending ||
        (pc & 0x1FFFFFFF) != mods.entry_pc) {
        return;
    }
    decide_at_entry(mods);
}

extern "C" void mod_runtime_on_savestate_loaded()
{
    RuntimeMods& mods = state();
    if (!mods.available || !mods.plan.ok) {
        return;
    }
    switch (mods.entry_decision) {
    case ModEntryDecision::applied:
        reapply_after_restore(mods);
        break;
    case ModEntryDecision::pending:
        verify_pending_after_restore(mods);
        break;
    case ModEntryDecision::rejected:
        break;
    }
}
