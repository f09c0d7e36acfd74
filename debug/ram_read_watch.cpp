/*
 * Records reads into a linear buffer that keeps the earliest ones and counts those that no longer
 * fit. Window and frame change only through ram_read_watch_configure, which recomputes the flag
 * that switches the watch on. Start-up supplies just a window; recording begins once a frame is
 * armed and the host reaches it.
 */
#include "debug/ram_read_watch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "debug/debug_server.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/fntrace.h"

namespace {
uint32_t s_rwatch_lo = 0;
uint32_t s_rwatch_hi = 0;
int64_t s_rec_frame = -1;
// 12.8 MiB, taken at the first read recorded.
RamAccessRecord* s_rec_buf = nullptr;
uint32_t s_rec_count = 0;
uint32_t s_rec_overflow = 0;
}  // namespace

void debug_server_trace_ram_read_watch(uint32_t addr, uint32_t value)
{
    // The sign is tested before the cast, which would turn -1 into a huge frame number.
    if (addr < s_rwatch_lo || addr >= s_rwatch_hi || s_rec_frame < 0 || uint64_t(s_rec_frame) != s_frame_count) {
        return;
    }
    if (s_rec_buf == nullptr) {
        s_rec_buf = static_cast<RamAccessRecord*>(std::calloc(kRamReadWatchCapacity, sizeof *s_rec_buf));
    }
    // Without a buffer the read counts as overflow, and the next matching read tries the
    // allocation again.
    if (s_rec_buf == nullptr || s_rec_count >= kRamReadWatchCapacity) {
        ++s_rec_overflow;
        return;
    }
    // pc and ra are stored as 0, since only the address and value are passed in.
    s_rec_buf[s_rec_count++] = RamAccessRecord{4, addr, value, 0, 0, parity_host_cycle()};
}

void ram_read_watch_configure(uint32_t lo, uint32_t hi, int64_t frame)
{
    s_rwatch_lo = lo;
    s_rwatch_hi = hi;
    s_rec_frame = frame < 0 ? -1 : frame;
    // Both parts are required: a window set while the frame is still -1 leaves the flag at 0.
    g_ram_read_watch_active = lo < hi && frame >= 0 ? 1 : 0;
}

void ram_read_watch_arm_frame(int64_t frame)
{
    ram_read_watch_configure(s_rwatch_lo, s_rwatch_hi, frame);
    ram_read_watch_clear();
}

int64_t ram_read_watch_frame() { return s_rec_frame; }
void ram_read_watch_set_window(uint32_t lo, uint32_t hi) { ram_read_watch_configure(lo, hi, s_rec_frame); }

void ram_read_watch_window(uint32_t* lo, uint32_t* hi)
{
    *lo = s_rwatch_lo;
    *hi = s_rwatch_hi;
}

void ram_read_watch_from_env()
{
    const char* value = psx_env_get("PSX_READ_WATCH");
    if (value == nullptr || value[0] == '\0') {
        return;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s", value);
    char* comma = std::strchr(text, ',');
    if (comma == nullptr) {
        return;
    }
    *comma = '\0';
    // Guest addresses: a value past 32 bits means the top of the address space, not a wrap.
    const auto address = [](const char* t) {
        // Without the clamp, an upper bound of 0x100000000 would become 0 and leave the window
        // empty.
        const unsigned long long v = std::strtoull(t, nullptr, 0);
        return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(v);
    };
    ram_read_watch_set_window(address(text), address(comma + 1));
}

void ram_read_watch_clear()
{
    // The buffer is kept for reuse. Its old contents stay unreachable because ram_read_watch_get
    // checks the index against the count.
    s_rec_count = 0;
    s_rec_overflow = 0;
}

uint32_t ram_read_watch_count() { return s_rec_count; }
uint32_t ram_read_watch_overflow() { return s_rec_overflow; }

RamAccessRecord ram_read_watch_get(uint32_t i) { return i < s_rec_count ? s_rec_buf[i] : RamAccessRecord{}; }

void ram_read_watch_reset_for_test()
{
    ram_read_watch_configure(0, 0, -1);
    ram_read_watch_clear();
}
