// The window icon's search and decoding, and the host volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/host_osd.h"
#include "frontend/png_image.h"
#include "frontend/psx_window_icon.h"
#include "frontend/video_bring_up.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

// A 2 x 1 RGBA PNG: opaque red, then half-transparent blue.
const std::vector<uint8_t> kPng = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xF4, 0x22, 0x7F, 0x8A, 0x00, 0x00, 0x00,
    0x0E, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0x00, 0x42, 0x0D, 0x00, 0x0F, 0x7A, 0x03,
    0x7E, 0x77, 0xE9, 0x7F, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

}  // namespace

// The volume is state shared across calls, so each case first sets its own start. The deltas pass
// both ends of the range: 98 + 5 is held at 100 and 3 - 5 at 0.
TEST(HostVolume, ClampsToZeroToHundred)
{
    struct Case {
        // The last case adds INT_MAX to 100, a sum that overflows a plain int, so the limit has to
        // hold without forming it that way.
        int start, delta, want;
    } const cases[] = {{98, 5, 100}, {3, -5, 0}, {50, 10, 60}, {0, -1, 0}, {100, 2147483647, 100}};
    for (const Case& c : cases) {
        host_volume_set(c.start);
        host_volume_adjust(c.delta);
        EXPECT_EQ(host_volume_get(), c.want) << c.start << " " << c.delta;
    }
    // The return value is not the volume: setting 150 returns 0 while the stored level becomes
    // 100.
    EXPECT_EQ(host_volume_set(150), 0);
    EXPECT_EQ(host_volume_get(), 100);
    host_volume_set(-3);
    EXPECT_EQ(host_volume_get(), 0);
}

TEST(HostOsd, OffersNoImagesToThePresenter)
{
    // A non-null pointer and sizes of 7 go in, so the checks below prove that the call overwrites
    // all three outputs. The pointer is never read through.
    const uint32_t* pixels = reinterpret_cast<const uint32_t*>(&kPng);
    int w = 7, h = 7;
    // A message is pushed first, so the empty answers hold even just after a push.
    host_osd_push("Saved slot 1", 1500);
    EXPECT_EQ(host_osd_image(&pixels, &w, &h), 0);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(host_osd_needs_present(), 0);
    host_osd_draw_sdl(nullptr);  // nothing to draw on: nothing happens
}

TEST(WindowIcon, FirstRegularFileAmongTheCandidates)
{
    test_support::TempDir dir;
    const fs::path base = dir.path() / "bin";
    fs::create_directories(base);
    // With no icon anywhere the search answers an empty path.
    EXPECT_EQ(window_icon_candidate(base), fs::path());

    // Only the third place: the program's sibling assets folder.
    test_support::write_bytes(dir.path() / "assets" / "kestravin.png", kPng);
    // Path equality compares the elements as written, so the result must keep its ".." and a
    // normalised path would fail here.
    EXPECT_EQ(window_icon_candidate(base), base / ".." / "assets" / "kestravin.png");

    // Beside the program beats the sibling folder; the program's own assets folder beats both.
    test_support::write_bytes(base / "kestravin.png", kPng);
    EXPECT_EQ(window_icon_candidate(base), base / "kestravin.png");
    // Files are added from the lowest rank to the highest and none is removed, so each check pits
    // the new file against the earlier ones.
    test_support::write_bytes(base / "assets" / "kestravin.png", kPng);
    EXPECT_EQ(window_icon_candidate(base), base / "assets" / "kestravin.png");
}

TEST(WindowIcon, ADirectoryNamedLikeTheIconIsSkipped)
{
    test_support::TempDir dir;
    // The folder takes the first candidate's place, where a mere existence test would accept it.
    fs::create_directories(dir.path() / "assets" / "kestravin.png");
    EXPECT_EQ(window_icon_candidate(dir.path()), fs::path());
    test_support::write_bytes(dir.path() / "kestravin.png", kPng);
    // The search must go on past the folder to the next candidate.
    EXPECT_EQ(window_icon_candidate(dir.path()), dir.path() / "kestravin.png");
}

TEST(PngRgba, DecodesToRgbaBytesAndRefusesTheRest)
{
    PngRgba image;
    ASSERT_TRUE(png_rgba_decode(kPng.data(), kPng.size(), &image));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.height, 1);
    // The blue stays 255 beside an alpha of 128: colours are not premultiplied.
    const std::vector<uint8_t> want = {255, 0, 0, 255, 0, 0, 255, 128};
    EXPECT_EQ(std::vector<uint8_t>(image.pixels, image.pixels + 8), want);
    png_rgba_free(&image);
    EXPECT_EQ(image.pixels, nullptr);

    // The signature and IHDR take 8 + 25 = 33 bytes, so 40 bytes keep a whole header and end
    // inside the IDAT chunk's type.
    std::vector<uint8_t> cut(kPng.begin(), kPng.begin() + 40);
    EXPECT_FALSE(png_rgba_decode(cut.data(), cut.size(), &image));
    EXPECT_FALSE(png_rgba_decode(kPng.data(), 0, &image));
    // A refused decode leaves no pixels behind, so there is nothing to free before the struct is
    // used again.
    EXPECT_EQ(image.pixels, nullptr);

    test_support::TempDir dir;
    test_support::write_bytes(dir.path() / "empty.png", {});
    fs::create_directories(dir.path() / "folder.png");
    test_support::write_bytes(dir.path() / "good.png", kPng);
    EXPECT_FALSE(png_rgba_load_file(dir.path() / "empty.png", &image));
    EXPECT_FALSE(png_rgba_load_file(dir.path() / "folder.png", &image));
    EXPECT_FALSE(png_rgba_load_file(dir.path() / "missing.png", &image));
    ASSERT_TRUE(png_rgba_load_file(dir.path() / "good.png", &image));
    EXPECT_EQ(image.width, 2);
    png_rgba_free(&image);
}

// Artwork that decodes but that the renderer does not take (here: no OpenGL context) is not
// reported as loaded.
TEST(BezelArtwork, LoadedOnlyWhenTheRendererTakesIt)
{
    test_support::TempDir dir;
    test_support::write_bytes(dir.path() / "bezel.png", kPng);
    // The outcome is also reported on stdout, so both calls run inside the capture.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(video_load_bezel((dir.path() / "bezel.png").string()));
    EXPECT_FALSE(video_load_bezel((dir.path() / "missing.png").string()));
    const std::string out = testing::internal::GetCapturedStdout();
    // 2x1 is the size of kPng, which decodes, so this text would mean success was reported despite
    // the refusal.
    EXPECT_EQ(out.find("bezel artwork 2x1"), std::string::npos) << out;
    EXPECT_NE(out.find("bezel artwork not loaded: " + (dir.path() / "bezel.png").string()), std::string::npos) << out;
}
