// A window with the OpenGL renderer's context for each test, on the X display the test program
// runs under, plus helpers to observe the renderer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

struct SDL_Window;

// The 24-bit display that the renderer's upload policy sees (gpu_display_is_depth24 and
// gpu_get_display_info are replaced for this program).
extern int g_fake_depth24;
extern int32_t g_fake_display_x, g_fake_display_y, g_fake_display_w, g_fake_display_h;
extern int g_fake_depth24_span_resets;

// glDrawArrays calls counted while the counting loader is installed.
extern int g_gl_draw_calls;
// Entry points looked up through SDL, except the one named here, which is reported missing.
extern const char* g_gl_missing_entry;
void* gl_test_loader(const char* name);

class GlRender : public ::testing::Test {
protected:
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512);
    SDL_Window* window = nullptr;

    // The OpenGL table current and initialised on this test's VRAM, no context yet.
    void SetUp() override;
    void TearDown() override;
    // A window and the renderer's context at this scale; fails the test when either cannot be
    // had (use ASSERT_NO_FATAL_FAILURE). The first flush then brings `vram` to the GPU.
    void open_window();
    void start(int scale = 1, bool dual = false);

    uint16_t& at(int x, int y) { return vram[size_t(y & 511) * 1024 + size_t(x & 1023)]; }
    // Coherence records of a kind from sequence number `since` on.
    static int records_since(uint64_t since, int kind);
    // Differing pixels between the GPU image and `vram` (fails the test when unavailable).
    static uint32_t diff_count();
};
