/*
 * Checks how a BIOS file is matched to an image compiled into the program, and what is reported
 * when none matches. The tests fill fake::registry with fake images and write candidate files into
 * a temporary folder; a backend is returned only when both size and CRC32 agree. The text listing
 * the accepted images is built from the same registry and reappears inside the mismatch message,
 * so a change of its wording shows up in two tests. Validation builds on the lookup: a refusal
 * activates nothing, and an accepted file is activated once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include "frontend/bios_identify.h"
#include "frontend/launch.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class BiosIdentify : public FreshLaunch {};

std::string crc_text(const std::vector<uint8_t>& bytes)
{
    // Eight digits and the terminating zero take 9 of the 16 bytes; the zero padding has to match
    // the CRC in the mismatch message.
    char text[16];
    std::snprintf(text, sizeof text, "%08X", crc32_compute(bytes.data(), bytes.size()));
    return text;
}

}  // namespace

TEST_F(BiosIdentify, MatchesBySizeAndCrc)
{
    TempDir dir;
    const std::vector<uint8_t> good = bios_bytes(1);
    std::vector<uint8_t> flipped = good;
    // One flipped bit keeps the size at 524288 bytes but is certain to change a CRC32, so only the
    // CRC comparison can refuse this file.
    flipped[0x12345] ^= 0x01;
    const std::vector<uint8_t> small = bios_bytes(2, 1000);
    fake::Image image("GOOD", good, false);
    // A descriptor with the small file's CRC but the BIOS size: a CRC match alone is not enough.
    fake::Image crc_only("CRCONLY", small, false);
    crc_only.image.size = 512 * 1024;
    // The null entry has to be stepped over. crc_only stands ahead of the good image, so a lookup
    // by CRC alone would return it for small.bin.
    fake::registry = {nullptr, &crc_only.backend, &image.backend};

    write_bytes(dir / "good.bin", good);
    write_bytes(dir / "flipped.bin", flipped);
    write_bytes(dir / "small.bin", small);
    write_file(dir / "empty.bin", "");
    fs::create_directories(dir / "folder.bin");
    // A plain open of a FIFO for reading blocks until a writer appears, so a lookup that did so
    // would hang the test here.
    ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    // Far larger than any image: refused with its size, never read.
    {
        std::FILE* f = std::fopen((dir / "huge.iso").c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(ftruncate(fileno(f), off_t(8) << 30), 0);
        std::fclose(f);
    }

    struct Case {
        const char* name;
        const PsxBiosBackend* backend;
        uint64_t size;   // ~0: not written
        uint32_t crc;    // ~0: not written
    };
    const Case cases[] = {
        {"good.bin", &image.backend, good.size(), crc32_compute(good.data(), good.size())},
        {"flipped.bin", nullptr, flipped.size(), crc32_compute(flipped.data(), flipped.size())},
        {"small.bin", nullptr, small.size(), crc32_compute(small.data(), small.size())},
        {"empty.bin", nullptr, 0, ~0u},
        {"huge.iso", nullptr, uint64_t(8) << 30, ~0u},
        {"absent.bin", nullptr, ~uint64_t(0), ~0u},
        {"folder.bin", nullptr, ~uint64_t(0), ~0u},
        {"fifo.bin", nullptr, ~uint64_t(0), ~0u},
    };
    for (const Case& c : cases) {
        // Both outputs start at a value that means "not written", which tells an untouched output
        // from a written zero: empty.bin gets size 0 but no CRC.
        uint32_t crc = ~0u;
        uint64_t size = ~uint64_t(0);
        EXPECT_EQ(bios_backend_for_file(dir / c.name, &crc, &size), c.backend) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(crc, c.crc) << c.name;
    }
    EXPECT_EQ(bios_backend_for_file(dir / "good.bin", nullptr, nullptr), &image.backend);
}

TEST_F(BiosIdentify, AcceptedImagesText)
{
    const std::vector<uint8_t> bytes = bios_bytes(3);
    fake::Image own("OPENBIOS", bytes, true);
    fake::Image a("SCPH1001", bytes, false);
    fake::Image b("SCPH7502", bios_bytes(4, 256 * 1024), false);
    fake::registry = {&own.backend};
    EXPECT_EQ(bios_accepted_images(), "(this build ships its own BIOS)");
    // The null entry and the build's own image are left out of the list; the others keep their
    // registry order.
    fake::registry = {&a.backend, nullptr, &own.backend, &b.backend};
    EXPECT_EQ(bios_accepted_images(), "SCPH1001 (512 KB), SCPH7502 (256 KB)");
}

TEST_F(BiosIdentify, ValidationActivatesOrExplains)
{
    TempDir dir;
    quiet_surroundings();
    g_headless = 1;
    const std::vector<uint8_t> good = bios_bytes(5);
    std::vector<uint8_t> flipped = good;
    flipped[100] ^= 0x80;
    fake::Image own("OPENBIOS", bios_bytes(6), true);
    fake::Image image("SCPH1001", good, false);
    fake::registry = {&own.backend, &image.backend};
    write_bytes(dir / "good.bin", good);
    write_bytes(dir / "flipped.bin", flipped);
    write_file(dir / "empty.bin", "");

    const std::string tail = " is not an image this build was compiled from.\n\nThis build accepts: SCPH1001 "
                             "(512 KB)\n\nThe compiled-in code would execute against mismatched data and crash.\n";
    // An empty and an absent file give the same text, because both are reported with size 0 and
    // CRC 0.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.bin", "BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000)" + tail},
        {"absent.bin", "BIOS Mismatch: That BIOS (0 bytes, CRC32 00000000)" + tail},
        {"flipped.bin", "BIOS Mismatch: That BIOS (524288 bytes, CRC32 " + crc_text(flipped) + ")" + tail},
    };
    for (const auto& [name, message] : cases) {
        OutputCapture capture(dir.path());
        EXPECT_FALSE(validate_bios_for_launch(dir / name)) << name;
        capture.stop();
        EXPECT_EQ(capture.err, message) << name;
    }
    // Counted after the three refusals, so an activation that came before the check would show up
    // here.
    EXPECT_EQ(fake::activations, 0);

    OutputCapture capture(dir.path());
    EXPECT_TRUE(validate_bios_for_launch(dir / "good.bin"));
    capture.stop();
    EXPECT_EQ(capture.err, "");
    EXPECT_EQ(fake::activations, 1);
    EXPECT_STREQ(psx_bios_image.image_id, "SCPH1001");
}
