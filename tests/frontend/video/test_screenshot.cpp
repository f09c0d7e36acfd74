// Screenshots: the request/take/done handshake, where a requested file may be written, and (under
// Xvfb) a requested screenshot of the software present compared with the window.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "frontend/launch.h"
#include "frontend/png_image.h"
#include "frontend/present.h"
#include "frontend/present_shot.h"
#include "frontend/video_bring_up.h"
#include "gpu/gpu.h"
#include "gpu/gpu_render.h"
#include "tests/frontend/video/video_window.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

struct Screenshot : video_window::FreshVideo {
    void SetUp() override
    {
        FreshVideo::SetUp();
        present_shot_reset_for_tests();
        g_headless = 0;
        g_vk_active = false;
    }
};

}  // namespace

TEST_F(Screenshot, ARequestIsTakenOnceWithItsPath)
{
    char buf[PRESENT_SHOT_PATH_MAX];
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "nothing waiting";
    ASSERT_EQ(present_shot_request("/tmp/first.png"), 1);
    ASSERT_EQ(present_shot_request("/tmp/second.png"), 1);  // replaces the first
    EXPECT_EQ(present_shot_take(nullptr, 10), 0);
    EXPECT_EQ(present_shot_take(buf, 0), 0);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "/tmp/second.png");
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "taken once";

    // Completion: the sequence moves on for a failure too, after the result is stored.
    const uint32_t seq = present_shot_seq();
    present_shot_done(0);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0u);
    present_shot_done(7);
    EXPECT_EQ(present_shot_seq(), seq + 2);
    EXPECT_EQ(present_shot_ok(), 1u);
}

TEST_F(Screenshot, RequestsThatCannotBeServedAreRefused)
{
    EXPECT_EQ(present_shot_request(nullptr), 0);
    EXPECT_EQ(present_shot_request(""), 0);
    // A path that does not fit is refused whole: a shortened one would name another file.
    const std::string longest(PRESENT_SHOT_PATH_MAX - 1, 'a');
    EXPECT_EQ(present_shot_request(std::string(600, 'a').c_str()), 0);
    EXPECT_EQ(present_shot_request((longest + "b").c_str()), 0);
    char buf[PRESENT_SHOT_PATH_MAX];
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);
    ASSERT_EQ(present_shot_request(longest.c_str()), 1);
    ASSERT_EQ(present_shot_take(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), longest);

    // A presenter whose buffer is too small takes the request and reports it failed.
    ASSERT_EQ(present_shot_request("/tmp/shot.png"), 1);
    const uint32_t seq = present_shot_seq();
    char small[8];
    EXPECT_EQ(present_shot_take(small, sizeof small), 0);
    EXPECT_EQ(present_shot_seq(), seq + 1);
    EXPECT_EQ(present_shot_ok(), 0u);
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0);

    g_headless = 1;
    EXPECT_EQ(present_shot_request("/tmp/shot.png"), 0);
    g_headless = 0;
    g_vk_active = true;
    EXPECT_EQ(present_shot_request("/tmp/shot.png"), 0);
    EXPECT_EQ(present_shot_take(buf, sizeof buf), 0) << "nothing is ever taken";
}

TEST_F(Screenshot, ARequesterOnAnotherThreadSeesItsResult)
{
    test_support::TempDir dir;
    const std::string path = (dir / "shot.png").string();
    const uint32_t before = present_shot_seq();
    uint32_t ok = 2;
    std::thread requester([&] {
        ASSERT_EQ(present_shot_request(path.c_str()), 1);
        while (present_shot_seq() == before) {
            std::this_thread::yield();
        }
        ok = present_shot_ok();
    });
    // The presenter's side, as each present runs it.
    char taken[PRESENT_SHOT_PATH_MAX];
    while (!present_shot_take(taken, sizeof taken)) {
        std::this_thread::yield();
    }
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    present_shot_done(present_shot_write_png(taken, rgb, 2, 1));
    requester.join();
    EXPECT_EQ(ok, 1u);
    EXPECT_TRUE(fs::is_regular_file(path));
}

TEST_F(Screenshot, OnlyARegularFileIsWrittenAndAFailedWriteKeepsTheOldOne)
{
    test_support::TempDir dir;
    const uint8_t rgb[3] = {9, 8, 7};
    std::vector<uint8_t> want;
    ASSERT_TRUE(png_encode_rgb(rgb, 1, 1, &want));

    // A new file, and an existing regular file replaced.
    const fs::path shot = dir / "shot.png";
    ASSERT_EQ(present_shot_write_png(shot.c_str(), rgb, 1, 1), 1);
    test_support::write_file(dir / "old.png", "old");
    ASSERT_EQ(present_shot_write_png((dir / "old.png").c_str(), rgb, 1, 1), 1);
    EXPECT_EQ(test_support::read_bytes(dir / "old.png"), want);

    // A link is neither followed nor replaced; a FIFO, a device and a directory are refused.
    test_support::write_file(dir / "target.txt", "keep");
    fs::create_symlink(dir / "target.txt", dir / "link.png");
    fs::create_symlink(dir / "nowhere.txt", dir / "dangling.png");
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.png");
    for (const char* name : {"link.png", "dangling.png", "fifo.png", "folder.png"}) {
        EXPECT_EQ(present_shot_write_png((dir / name).c_str(), rgb, 1, 1), 0) << name;
    }
    EXPECT_EQ(present_shot_write_png("/dev/null", rgb, 1, 1), 0);
    EXPECT_TRUE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(test_support::read_file(dir / "target.txt"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere.txt"));
    EXPECT_EQ(fs::status(dir / "fifo.png").type(), fs::file_type::fifo);

    // No folder to put it in, or nothing to encode: the old file stays whole.
    EXPECT_EQ(present_shot_write_png((dir / "missing" / "shot.png").c_str(), rgb, 1, 1), 0);
    EXPECT_EQ(present_shot_write_png(shot.c_str(), rgb, 0, 1), 0);
    EXPECT_EQ(test_support::read_bytes(shot), want);
    EXPECT_EQ(present_shot_write_png(nullptr, rgb, 1, 1), 0);
    EXPECT_EQ(present_shot_write_png("", rgb, 1, 1), 0);
}

TEST_F(Screenshot, ARequestedScreenshotIsThePresentedPicture)
{
    if (!video_window::have_display()) {
        GTEST_SKIP() << "needs a display (scripts/test runs it under Xvfb)";
    }
    video_window::bring_up(GR_SOFTWARE);
    ASSERT_NE(sdl_renderer, nullptr);
    // A 320 x 224 NTSC picture of four coloured quarters, none of them black, so the window's
    // black bars frame it.
    video_window::show_display(224, true);
    const uint32_t fills[][3] = {{0x0200C0FFu, 0u, (224u << 16) | 320u},
                                 {0x0280FF00u, 0u, (112u << 16) | 160u},
                                 {0x02FF4020u, (112u << 16) | 160u, (112u << 16) | 160u}};
    for (const auto& fill : fills) {
        for (const uint32_t word : fill) {
            gpu_write_gp0(word);
        }
    }
    presentation_reset_for_boot();
    test_support::TempDir dir;

    // The window at its own size, and at a size that scales the logical area by a fraction.
    for (const int resize : {0, 1}) {
        SCOPED_TRACE(resize ? "1000 x 700 window" : "the bring-up's window");
        if (resize) {
            present_set_logical_size(1);
            SDL_SetWindowSize(sdl_window, 1000, 700);
            int ow = 0, oh = 0;
            for (int i = 0; i < 200 && (ow != 1000 || oh != 700); ++i) {
                SDL_PumpEvents();
                SDL_Delay(5);
                SDL_GetRendererOutputSize(sdl_renderer, &ow, &oh);
            }
            ASSERT_EQ(ow, 1000);
            ASSERT_EQ(oh, 700);
            SDL_PumpEvents();
        }
        const fs::path path = dir / (resize ? "resized.png" : "shot.png");
        const uint32_t seq = present_shot_seq();
        ASSERT_EQ(present_shot_request(path.c_str()), 1);
        present_frame();
        ASSERT_EQ(present_shot_seq(), seq + 1);
        ASSERT_EQ(present_shot_ok(), 1u);

        // The window's back buffer is undefined once shown: the frame is drawn again as the present
        // drew it (the staged texture into the fitted 4:3 area) and read before it is shown.
        const PresentRect d = present_sw_destination(true, 224, 1, g_logical_w);
        const SDL_Rect src{0, 0, 320, 224}, dst{d.x, d.y, d.w, d.h};
        SDL_SetRenderDrawColor(sdl_renderer, 0, 0, 0, 255);
        SDL_RenderClear(sdl_renderer);
        SDL_RenderCopy(sdl_renderer, sdl_texture, &src, &dst);
        std::vector<uint32_t> px;
        int ow = 0, oh = 0;
        ASSERT_NO_FATAL_FAILURE(video_window::read_window(&px, &ow, &oh));
        // The picture's area in the window: everything that is not black.
        int left = ow, top = oh, right = -1, bottom = -1;
        for (int y = 0; y < oh; ++y) {
            for (int x = 0; x < ow; ++x) {
                if (px[size_t(y) * size_t(ow) + size_t(x)] & 0xFFFFFF) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
            }
        }
        PngRgba shot;
        ASSERT_TRUE(png_rgba_load_file(path, &shot));
        ASSERT_GE(right, left);
        EXPECT_EQ(shot.width, right - left + 1);
        EXPECT_EQ(shot.height, bottom - top + 1);
        EXPECT_GT(top, 0) << "224 lines are letterboxed";
        if (shot.width == right - left + 1 && shot.height == bottom - top + 1) {
            size_t differing = 0;
            for (int y = 0; y < shot.height; ++y) {
                for (int x = 0; x < shot.width; ++x) {
                    const uint8_t* s = shot.pixels + (size_t(y) * size_t(shot.width) + size_t(x)) * 4;
                    const uint32_t got = uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 | s[2];
                    differing += got != (px[size_t(top + y) * size_t(ow) + size_t(left + x)] & 0xFFFFFF);
                }
            }
            EXPECT_EQ(differing, 0u);
        }
        png_rgba_free(&shot);
    }
    presentation_release();
}
