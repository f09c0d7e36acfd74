// Save-state requests and the poll that performs them inside the interrupt check.
//
// The poll's frames are skipped by the long jump of a successful load: nothing in them may own a
// destructor, so this file keeps fixed buffers and plain records.
#include "savestate/savestate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host_time.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/boot_state.h"
#include "savestate/savestate_neighbours.h"

namespace {

constexpr uint64_t kBlobMax = BOOT_STATE_MAX_BYTES;  // the bound of every image
constexpr uint32_t kPhysMask = 0x1FFFFFFFu;

// A pending slot is 0..11, and -1 means no request. Zero is a real slot, so tests for a pending
// request compare with >= 0.
int s_save_pending = -1;
int s_load_pending = -1;
// The slot whose waiting time is running, started at s_defer_start_ms; -1 when no save is waiting.
int s_deferred_slot = -1;
double s_defer_start_ms = 0;
uint32_t s_last_save_pc = 0;
int s_save_failed = 0;
int s_load_failed = 0;
int s_load_completed = 0;
// A staged image, owned here, allocated with malloc and released by free_blob. While it is set,
// poll_load takes it instead of the slot file.
uint8_t* s_blob = nullptr;
uint64_t s_blob_len = 0;

// Rises by one for each finished save or load, failed ones included, so a reader that polls the
// status can tell a new result from an old one. Requests alone do not change it.
uint32_t s_generation = 0;
int s_status_pending = 0;
int s_status_last_ok = 0;
int s_status_last_is_load = 0;
int s_status_last_slot = -1;

// poll_load clears it before each attempt and accept_restored fills it, so a non-zero value
// afterwards belongs to the load just tried.
uint32_t s_rejected_pc = 0;  // the restored PC that the last load's check refused

void (*s_cdrom_post_load)() = nullptr;
void (*s_on_loaded)() = nullptr;
void (*s_on_notify)(int, int, int) = nullptr;

// The host clock that the front end's timing reads too, so tests can install their own.
double host_ms()
{
    const uint64_t frequency = host_clock_frequency();
    // The division is done in double to keep fractions of a millisecond: 1500 ticks at 1000000 per
    // second give 1.5. A zero frequency gives 0 instead of a division by zero.
    return frequency != 0 ? double(host_clock_counter()) * 1000.0 / double(frequency) : 0.0;
}

// The cast folds both range tests into one: -1 becomes 4294967295, which is not below 12.
bool slot_ok(int slot) { return static_cast<unsigned>(slot) < unsigned(SAVESTATE_SLOT_COUNT); }

void notify(int is_load, int slot, int ok)
{
    if (s_on_notify != nullptr) {
        s_on_notify(is_load, slot, ok);
    }
}

void free_blob()
{
    std::free(s_blob);
    s_blob = nullptr;
    s_blob_len = 0;
}

// True means the request must be refused, so callers can chain these tests with ||; the message is
// printed as part of the test.
bool refuse_unconfigured()
{
    if (savestate_is_configured()) {
        return false;
    }
    std::fputs("savestate: not configured\n", stderr);
    return true;
}

bool refuse_without_scheduler()
{
    if (psx_hle_scheduler_enabled()) {
        return false;
    }
    std::fputs("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n",
               stderr);
    return true;
}

// Only the front end's request functions ask this; the protocol forms go straight to record_save
// and record_load.
bool refuse_in_netplay()
{
    if (!psx_netplay_active()) {
        return false;
    }
    std::fputs(psx_netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                     : "savestate: netplay guest cannot save/load (host-only)\n",
               stderr);
    return true;
}

// Checks come before any assignment, so a refused request leaves an earlier pending one and its
// status as they were.
int record_save(int slot)
{
    if (refuse_unconfigured() || !slot_ok(slot)) {
        return 0;
    }
    s_save_failed = 0;
    s_last_save_pc = 0;
    // Asking again for the same slot also starts a new waiting period, because poll_save starts
    // its clock when this differs from the pending slot.
    s_deferred_slot = -1;
    s_save_pending = slot;
    s_status_last_slot = slot;
    s_status_pending = 1;
    s_status_last_is_load = 0;
    return 1;
}

int record_load(int slot)
{
    if (refuse_unconfigured() || !slot_ok(slot) || refuse_without_scheduler()) {
        return 0;
    }
    s_load_pending = slot;
    s_status_last_slot = slot;
    s_load_failed = 0;
    s_load_completed = 0;
    s_status_pending = 1;
    s_status_last_is_load = 1;
    return 1;
}

// Where the guest could resume; not a null PC, not misaligned, not an exception vector.
bool usable_pc(uint32_t pc)
{
    // Masking off the top bit rejects both 0 and 0x80000000 as null. The dispatch lookup comes
    // last, so it is asked only about PCs that passed the plain comparisons.
    return (pc & 0x7FFFFFFFu) != 0 && (pc & 3) == 0 && pc != 0x80000080u && pc != 0xBFC00180u &&
           psx_is_dispatchable(pc);
}

// Accepts the same PCs as usable_pc, with the two null forms tested one by one. The two must stay
// in agreement, or a save could store a PC that its own load then refuses.
bool usable_restored_pc(uint32_t pc)
{
    return pc != 0 && (pc & 3) == 0 && psx_is_dispatchable(pc) && pc != 0x80000000u && pc != 0x80000080u &&
           pc != 0xBFC00180u;
}

// Shown the restored context before the load applies anything, so that an image whose PC the
// guest cannot resume at changes nothing.
int accept_restored(const CPUState* restored)
{
    if (usable_restored_pc(restored->pc)) {
        return 1;
    }
    // The callback can only answer yes or no, so the PC is left here for poll_load's message.
    s_rejected_pc = restored->pc;
    return 0;
}

// What a save had to choose from, kept together so that a deferred or failed save can log it. The
// PCs stand in order of preference; safe is the snapshot's verdict on the chosen PC.
struct SaveCandidates {
    uint32_t hint, cpu, compiled, last, sticky, ra;
    int safe, site;
};

void print_candidates(const char* head, int slot, const SaveCandidates& c)
{
    std::fprintf(stderr,
                 "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X compiled=0x%08X last=0x%08X "
                 "sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
                 head, slot, c.hint, c.cpu, c.compiled, c.last, c.sticky, c.ra, c.safe, c.site);
}

// The common end of a save that never reached boot_state_save. It does not clear s_save_pending;
// both callers do that first. The notice goes last, so the callback sees the final status.
void finish_failed_save(int slot)
{
    ++s_generation;
    s_last_save_pc = 0;
    s_save_failed = 1;
    s_status_pending = 0;
    s_status_last_ok = 0;
    notify(0, slot, 0);
}

// false: the save is deferred, and so is any load behind it.
bool poll_save(CPUState* ctx, uint32_t hint)
{
    const int slot = s_save_pending;
    const uint32_t site = psx_irq_resume_context_snapshot_site();
    SaveCandidates c{};
    c.hint = hint;
    c.cpu = ctx != nullptr ? ctx->pc : 0;
    c.compiled = psx_compiled_irq_resume_pc();
    c.last = psx_last_irq_check_pc();
    c.sticky = psx_netplay_rb_sticky_bb_pc();
    c.ra = ctx != nullptr ? ctx->gpr[31] : 0;
    c.site = static_cast<int>(site);

    // Room for the snapshot's PC and the six others.
    uint32_t list[7];
    int n = 0;
    // The snapshot's PC takes part only when its site is non-zero, and then outranks the rest.
    if (site != 0) {
        list[n++] = psx_irq_resume_context_snapshot_pc();
    }
    const uint32_t rest[6] = {c.hint, c.cpu, c.compiled, c.last, c.sticky, c.ra};
    for (uint32_t pc : rest) {
        list[n++] = pc;
    }
    uint32_t pick = 0;
    bool found = false;
    for (int i = 0; i < n && !found; ++i) {
        if (usable_pc(list[i])) {
            pick = list[i];
            found = true;
        }
    }
    c.safe = psx_irq_resume_context_snapshot_safe_at(pick) ? 1 : 0;
    // A hint is enough by itself. Without one, the choice must be the address the CPU stands at,
    // compared without the segment bits: 0x80010000 and 0xA0010000 differ by 0x20000000, which the
    // mask removes, so they count as the same place.
    const bool resumable = hint != 0 || (c.cpu != 0 && ((pick ^ c.cpu) & kPhysMask) == 0);

    if (found && resumable && c.safe) {
        // Cleared before the work, so that a new request made from the notify callback stays
        // pending instead of being wiped afterwards.
        s_save_pending = -1;
        s_deferred_slot = -1;
        if (hint == 0) {
            std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, pick);
        }
        uint32_t bios = 0;
        uint32_t entry = 0;
        savestate_get_integrity(&bios, &entry);
        char path[SAVESTATE_PATH_MAX + 64];
        if (ctx == nullptr || !savestate_is_configured() || !savestate_slot_path(slot, path, sizeof path)) {
            finish_failed_save(slot);
            return true;
        }
        // The chosen PC goes into a copy; the running guest keeps its own PC.
        CPUState copy = *ctx;
        copy.pc = pick;
        const bool ok = boot_state_save(&copy, bios, entry, path) != 0;
        if (ok) {
            s_last_save_pc = pick;
            s_save_failed = 0;
            // The picture is taken only once the state is written, and its result is ignored: a
            // missing thumbnail does not make the save a failure.
            savestate_capture_thumb(slot);
        } else {
            s_last_save_pc = 0;
            s_save_failed = 1;
        }
        s_status_last_ok = ok ? 1 : 0;
        s_status_pending = 0;
        ++s_generation;
        std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED", slot, pick,
                     path);
        notify(0, slot, ok ? 1 : 0);
        return true;
    }

    const double now = host_ms();
    // The first unsuccessful poll for a slot starts the clock and logs the candidates once; later
    // polls only compare times. With a start at 5000 ms, a poll at 6999 still waits and one at
    // 7000 gives the save up.
    if (s_deferred_slot != slot) {
        s_deferred_slot = slot;
        s_defer_start_ms = now;
        print_candidates("deferring", slot, c);
    }
    if (now - s_defer_start_ms < SAVESTATE_DEFER_MS) {
        return false;
    }
    s_save_pending = -1;
    s_deferred_slot = -1;
    print_candidates("SAVE FAILED", slot, c);
    finish_failed_save(slot);
    return true;
}

// Loads from the staged image if there is one, else from the slot file, with accept_restored as
// the last word on the PC in both cases. A failed load returns to the caller; a successful one
// leaves through the scheduler at the end.
void poll_load(CPUState* ctx)
{
    const int slot = s_load_pending;
    // Cleared at the start because the successful path never comes back here; a request left set
    // would load again at every later poll.
    s_load_pending = -1;
    const double t0 = host_ms();
    const bool blob = s_blob != nullptr && s_blob_len != 0;
    uint32_t bios = 0;
    uint32_t entry = 0;
    savestate_get_integrity(&bios, &entry);
    s_rejected_pc = 0;
    bool ok = false;
    bool pc_refused = false;
    if (ctx == nullptr) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no context)\n", slot);
    } else if (blob) {
        ok = boot_state_load_buffer_checked(s_blob, s_blob_len, bios, entry, ctx, accept_restored) != 0;
        // A refused PC gets its own message below, so the general one is kept for other failures.
        pc_refused = !ok && s_rejected_pc != 0;
        if (!ok && !pc_refused) {
            std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n", size_t(s_blob_len), entry);
        }
        // Released here for success and failure alike: the jump at the end would skip a later
        // release, and a kept image would take the place of the next slot load.
        free_blob();
    } else {
        char path[SAVESTATE_PATH_MAX + 64];
        if (!savestate_is_configured() || !savestate_slot_path(slot, path, sizeof path)) {
            std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
        } else {
            ok = boot_state_load_checked(path, bios, entry, ctx, accept_restored) != 0;
            pc_refused = !ok && s_rejected_pc != 0;
            if (!ok && !pc_refused) {
                std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
            }
        }
    }
    if (pc_refused) {
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n", slot,
                     s_rejected_pc, blob ? " [blob]" : "");
    }
    if (!ok) {
        // Everything was checked before anything was applied: the guest goes on as it was.
        s_load_failed = 1;
        notify(1, slot, 0);
        ++s_generation;
        s_status_pending = 0;
        s_status_last_ok = 0;
        return;
    }

    const double t1 = host_ms();
    // Cycles and interrupts are brought into line with the restored state first, so the CD-ROM
    // step and the front end's hook work on a consistent machine.
    psx_cycles_resync_after_restore(ctx);
    interrupts_resync_after_restore();
    if (s_cdrom_post_load != nullptr) {
        s_cdrom_post_load();
    }
    // The status is complete before the hook runs, so a front end that asks for it there already
    // sees the finished load.
    ++s_generation;
    s_load_completed = 1;
    s_status_pending = 0;
    s_status_last_ok = 1;
    if (s_on_loaded != nullptr) {
        s_on_loaded();
    }
    const double t2 = host_ms();
    std::fprintf(stderr, "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f poll_total=%.1f ms)%s\n",
                 slot, ctx->pc, t1 - t0, t2 - t1, t2 - t0, blob ? " [blob]" : "");
    notify(1, slot, 1);
    // Control does not return from here, so the log line and the notice have to come before it.
    // The PC is the one accept_restored approved, unless a step above changed the context.
    psx_scheduler_resume_at(ctx->pc);
}

}  // namespace

int savestate_request_save(int slot) { return refuse_in_netplay() ? 0 : record_save(slot); }

int savestate_request_load(int slot) { return refuse_in_netplay() ? 0 : record_load(slot); }

int savestate_request_save_protocol(int slot) { return record_save(slot); }

int savestate_request_load_protocol(int slot)
{
    // poll_load prefers a staged image, so one left from an earlier request must go before a slot
    // file can be asked for.
    free_blob();
    return record_load(slot);
}

int savestate_request_load_blob_protocol(const void* data, uint64_t size)
{
    if (!savestate_is_configured()) {
        std::fputs("savestate: load_blob — not configured\n", stderr);
        return 0;
    }
    if (data == nullptr || size == 0 || size > kBlobMax) {
        return 0;
    }
    if (!psx_hle_scheduler_enabled()) {
        std::fputs("savestate: load_blob requires the HLE scheduler\n", stderr);
        return 0;
    }
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (copy == nullptr) {
        std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size_t(size));
        return 0;
    }
    std::memcpy(copy, data, size);
    // The earlier image is released only now, after every check and the copy have succeeded, so a
    // refused call leaves an earlier staged load intact.
    free_blob();
    s_blob = copy;
    s_blob_len = size;
    s_load_failed = 0;
    s_load_completed = 0;
    // Only marks a load as pending: poll_load reads the staged image, not the file of slot 0.
    s_load_pending = 0;
    return 1;
}

int savestate_pending() { return s_save_pending >= 0 || s_load_pending >= 0 ? 1 : 0; }

void savestate_stage_env_load_slot()
{
    const char* value = psx_env_get("PSX_LOAD_SLOT");
    if (value == nullptr || value[0] == '\0') {
        return;
    }
    // A value that is not a slot number would otherwise read as slot 0 and load it.
    int64_t slot = -1;
    if (!psx_parse_number(value, &slot)) {
        std::printf("kestravin: PSX_LOAD_SLOT=%s ignored (not a slot number)\n", value);
        std::fflush(stdout);
        return;
    }
    if (slot < 0 || slot >= SAVESTATE_SLOT_COUNT) {
        return;
    }
    // savestate_request_load would refuse this as well; testing here gives a message that names
    // the setting.
    if (psx_netplay_active()) {
        std::printf("kestravin: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n", int(slot));
    } else if (savestate_request_load(int(slot))) {
        std::printf("kestravin: PSX_LOAD_SLOT=%d staged\n", int(slot));
    }
    std::fflush(stdout);
}

// With both kinds pending the save goes first, so saving and then loading slot 3 reads the state
// just written. A deferred save holds the load back for the same reason.
void savestate_poll(CPUState* ctx, uint32_t resume_hint)
{
    if (s_save_pending >= 0 && !poll_save(ctx, resume_hint)) {
        return;
    }
    if (s_load_pending >= 0) {
        poll_load(ctx);
    }
}

void savestate_status_json(char* buf, size_t size)
{
    if (buf == nullptr || size == 0) {
        return;
    }
    // Before any request the fields read 0, 0, 0, "save" and -1. Text that does not fit is cut off
    // and still terminated.
    std::snprintf(buf, size, "\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
                  s_generation, s_status_pending, s_status_last_ok, s_status_last_is_load ? "load" : "save",
                  s_status_last_slot);
}

// Reading clears the flag, so each completed load is reported to one caller once. The two
// functions below do the same for failures.
int savestate_take_load_completed()
{
    const int v = s_load_completed;
    s_load_completed = 0;
    return v;
}

int savestate_take_load_failed()
{
    const int v = s_load_failed;
    s_load_failed = 0;
    return v;
}

int savestate_take_save_failed()
{
    const int v = s_save_failed;
    s_save_failed = 0;
    return v;
}

// The PC stored by the last successful save; a new save request or a failed save sets it back to
// 0.
uint32_t savestate_last_save_pc() { return s_last_save_pc; }

void savestate_set_cdrom_post_load(void (*fn)()) { s_cdrom_post_load = fn; }

void savestate_set_frontend_hooks(void (*on_loaded)(), void (*on_notify)(int is_load, int slot, int ok))
{
    s_on_loaded = on_loaded;
    s_on_notify = on_notify;
}

void savestate_reset_for_test()
{
    savestate_store_reset_for_test();
    s_save_pending = s_load_pending = s_deferred_slot = -1;
    s_defer_start_ms = 0;
    s_last_save_pc = 0;
    s_save_failed = s_load_failed = s_load_completed = 0;
    free_blob();
    s_generation = 0;
    s_status_pending = s_status_last_ok = s_status_last_is_load = 0;
    s_status_last_slot = -1;
    s_rejected_pc = 0;
    s_cdrom_post_load = nullptr;
    s_on_loaded = nullptr;
    s_on_notify = nullptr;
}
