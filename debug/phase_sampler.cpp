/*
 * Samples the emulation thread's execution phase into 64 one-second buckets, reused in a circle,
 * and two hash tables of hot addresses. Starting it creates one detached thread that loops over
 * sleeping, reading the clock and taking a sample, and the sample step does all the counting.
 * Readers load each word separately, so the fields of a returned structure may come from slightly
 * different moments.
 */
#include "debug/phase_sampler.h"

#include <pthread.h>
#include <time.h>

#include <cstring>
#include <initializer_list>

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_dispatch.h"
#include "runtime/core/exceptions.h"
#include "runtime/recompiled/psx_cps.h"

namespace {
// Written by the sampler thread, read by the debug commands on the emulation thread: each count is
// one relaxed atomic word, so a reader sees some recent value, never a torn one.
uint64_t s_phase_sec[kPhaseBuckets];
uint32_t s_phase_total[kPhaseBuckets];
uint32_t s_phase_interp[kPhaseBuckets];
uint32_t s_phase_native[kPhaseBuckets];
uint32_t s_phase_static[kPhaseBuckets];
uint32_t s_phase_gpu[kPhaseBuckets];
uint32_t s_phase_exc[kPhaseBuckets];
uint64_t s_phase_samples_all = 0;
uint64_t s_phase_interp_all = 0;
uint64_t s_phot_native_total = 0;
uint64_t s_phot_static_total = 0;

// An open-addressed table: cnt[i] belongs to addr[i], and address 0 marks a free slot, so callers
// must not count address 0. Sampling never removes an entry, which is why a search may stop at the
// first free slot.
struct HotTable {
    uint32_t addr[kPhaseHotSlots];
    uint64_t cnt[kPhaseHotSlots];
    uint64_t drops;
};
HotTable s_phot;   // native overlay functions
HotTable s_phots;  // compiled functions

bool s_started = false;

template <typename T>
void bump(T& v)
{
    __atomic_fetch_add(&v, T(1), __ATOMIC_RELAXED);
}

template <typename T>
T peek(const T& v)
{
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}

template <typename T>
void put(T& v, T value)
{
    __atomic_store_n(&v, value, __ATOMIC_RELAXED);
}

void count_hot(HotTable& t, uint32_t addr)
{
    // The product modulo 4096 depends only on address bits 2 to 13, so addresses 16 KiB apart,
    // such as 0x80010000 and 0x80014000, start at the same slot and are separated by the probing
    // below.
    uint32_t slot = ((addr >> 2) * 0x9E3779B1u) % kPhaseHotSlots;
    for (uint32_t probe = 0; probe < kPhaseHotProbes; ++probe) {
        const uint32_t key = peek(t.addr[slot]);
        if (key == addr) {
            bump(t.cnt[slot]);
            return;
        }
        if (key == 0) {
            // Plain stores suffice for inserting because only one thread counts. A reader arriving
            // between the two can see the new address with a count of 0.
            put(t.addr[slot], addr);
            put(t.cnt[slot], uint64_t(1));
            return;
        }
        slot = (slot + 1) % kPhaseHotSlots;
    }
    // All 16 probed slots belong to other addresses. The sample is counted as dropped, which
    // bounds the work per sample however full the table is.
    bump(t.drops);
}

uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

void* sampler_thread(void*) { phase_sampler_main(); }
}  // namespace

uint64_t phase_sampler_now_ms() { return now_ms(); }

void phase_sampler_sample(uint64_t ms)
{
    const uint64_t s = ms / 1000;
    const int b = int(s % kPhaseBuckets);
    // Second 130 uses bucket 2, as second 66 did; the stored second differs, so the counts are
    // zeroed before reuse. A second without samples leaves its bucket as it was, so readers must
    // check the second field, not just the index.
    if (peek(s_phase_sec[b]) != s) {
        put(s_phase_sec[b], s);
        for (uint32_t* a : {s_phase_total, s_phase_interp, s_phase_native, s_phase_static, s_phase_gpu, s_phase_exc}) {
            put(a[b], 0u);
        }
    }
    bump(s_phase_total[b]);
    bump(s_phase_samples_all);
    // Plain loads of the emulation thread's state, by design: a sample may see it mid-change.
    switch (__atomic_load_n(&g_exec_phase, __ATOMIC_RELAXED)) {
    case 1:
        bump(s_phase_interp[b]);
        bump(s_phase_interp_all);
        break;
    case 2: {
        bump(s_phase_native[b]);
        bump(s_phot_native_total);
        // 0 means no function address is available: the sample still counts for the phase, but not
        // in the hot table.
        const uint32_t fn = overlay_loader_native_inprogress();
        if (fn != 0) {
            count_hot(s_phot, fn);
        }
        break;
    }
    case 3: {
        bump(s_phase_static[b]);
        bump(s_phot_static_total);
        const uint32_t fn = __atomic_load_n(&g_psx_last_fn_entry, __ATOMIC_RELAXED);
        if (fn != 0) {
            count_hot(s_phots, fn);
        }
        break;
    }
    case 4:
        bump(s_phase_gpu[b]);
        break;
    default:
        break;
    }
    // Tested apart from the switch, so one sample can count both for a phase and as an exception.
    // The exception count overlaps the others and must not be added to them.
    if (psx_get_in_exception() != 0) {
        bump(s_phase_exc[b]);
    }
}

void phase_sampler_main()
{
    for (;;) {
        // The sleep is relative, so each round lasts 1 ms plus the sampling work and wake-up
        // delay. Shares of a second should be taken from its total, not from an assumed 1000
        // samples.
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
        phase_sampler_sample(now_ms());
    }
}

bool phase_sampler_start()
{
    // The flag is a plain bool without a lock, so calls must not run concurrently. It is set only
    // after the thread exists, which lets a failed start be tried again.
    if (s_started) {
        return true;
    }
    pthread_t thread{};
    if (pthread_create(&thread, nullptr, sampler_thread, nullptr) != 0) {
        return false;
    }
    pthread_setname_np(thread, "psx-phase");
    pthread_detach(thread);
    s_started = true;
    return true;
}

PhaseBucket phase_sampler_bucket(int b)
{
    if (b < 0 || b >= kPhaseBuckets) {
        return PhaseBucket{};
    }
    return PhaseBucket{peek(s_phase_sec[b]),    peek(s_phase_total[b]), peek(s_phase_interp[b]),
                       peek(s_phase_native[b]), peek(s_phase_static[b]), peek(s_phase_gpu[b]),
                       peek(s_phase_exc[b])};
}

PhaseTotals phase_sampler_totals()
{
    return PhaseTotals{peek(s_phase_samples_all), peek(s_phase_interp_all), peek(s_phot_native_total),
                       peek(s_phot_static_total), peek(s_phot.drops),       peek(s_phots.drops)};
}

PhaseHotSlot phase_sampler_hot_slot(bool native, uint32_t i)
{
    const HotTable& t = native ? s_phot : s_phots;
    return i < kPhaseHotSlots ? PhaseHotSlot{peek(t.addr[i]), peek(t.cnt[i])} : PhaseHotSlot{};
}

// Uses ordinary writes, not the atomic helpers, hence the need for a stopped thread. s_started is
// left alone, so a reset never leads to a second sampler.
void phase_sampler_reset_for_test()
{
    std::memset(s_phase_sec, 0, sizeof s_phase_sec);
    for (uint32_t* a : {s_phase_total, s_phase_interp, s_phase_native, s_phase_static, s_phase_gpu, s_phase_exc}) {
        std::memset(a, 0, sizeof(uint32_t) * kPhaseBuckets);
    }
    s_phase_samples_all = s_phase_interp_all = s_phot_native_total = s_phot_static_total = 0;
    std::memset(&s_phot, 0, sizeof s_phot);
    std::memset(&s_phots, 0, sizeof s_phots);
}
