// What the capture tests share: a clean capture module, RAM and executed-code bitmaps around each
// test, a scratch capture folder and bitmap helpers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/cpu_state.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"
#include "tests/support/temp_files.h"

namespace capture_test {

namespace fs = std::filesystem;

inline void set_bit(uint8_t* bitmap, uint32_t addr)
{
    bitmap[addr >> 5] |= uint8_t(1u << ((addr >> 2) & 7));
}

inline bool bit(const uint8_t* bitmap, uint32_t addr)
{
    return (bitmap[addr >> 5] >> ((addr >> 2) & 7)) & 1;
}

// The interpreter ran `addr` (and entered it as a function with `entry`).
inline void executed(uint32_t addr, bool entry = false)
{
    set_bit(g_dirty_ram_exec_pc_bitmap, addr);
    if (entry) {
        set_bit(g_dirty_ram_dispatch_pc_bitmap, addr);
    }
    g_dirty_ram_exec_page_bitmap[addr >> 17] |= 1u << ((addr >> 12) & 31);
}

inline void clear_machine()
{
    capture_clear_live_bitmaps();
    std::memset(memory_get_ram_ptr(), 0, CAPTURE_RAM_BYTES);
    fntrace_set_game_range(0);
    g_overlay_region_floor = 0x98000;
}

// The capture folder's files, names only, sorted.
inline std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return lines;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        overlay_capture_reset_for_test();
        clear_machine();
        capture_path = (dir / "overlay_captures.json").string();
    }
    void TearDown() override
    {
        overlay_capture_reset_for_test();
        clear_machine();
    }

    // Capture switched on and active, as after the game's first CD-ROM transfer.
    void activate()
    {
        overlay_capture_set_enabled(1);
        CPUState ctx{};
        fntrace_mark_game_started(&ctx);
        static const uint8_t word[4] = {};
        overlay_capture_on_dma(0x1F0000, 4, word);
        ASSERT_EQ(overlay_capture_active(), 1);
    }

    test_support::TempDir dir;
    std::string capture_path;
};

}  // namespace capture_test
