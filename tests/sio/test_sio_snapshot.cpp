// The serial port's state image: sizes it takes, the image without the rumble tail, and a card
// read that resumes from an image taken in its middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "runtime/core/psx_cycles.h"
#include "sio/sio.h"
#include "tests/sio/sio_bus.h"
#include "tests/support/temp_files.h"

namespace {

class SioSnapshot : public sio_test::FreshSio {};

using namespace sio_test;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes image()
{
    Bytes b(sio_snapshot_bytes());
    EXPECT_EQ(sio_snapshot_write(b.data()), SIO_SNAPSHOT_BYTES);
    return b;
}

TEST_F(SioSnapshot, OnlyFullImagesAndImagesWithoutTheRumbleTailAreTaken)
{
    sio_init();
    EXPECT_EQ(sio_snapshot_bytes(), 557u);
    EXPECT_EQ(sio_snapshot_write(nullptr), 557u) << "sizing pass";
    sio_set_pad_connected(0, 1);
    exchange(0, {0x01, 0x42});
    const Bytes before = image();
    Bytes other = before;
    other[0] ^= 0xFF;
    other[12] = 0;
    for (uint32_t size : {0u, 540u, 542u, 556u, 558u}) {
        other.resize(std::max<size_t>(other.size(), size));
        EXPECT_EQ(sio_snapshot_read(other.data(), size), 0) << size;
        EXPECT_EQ(image(), before) << "nothing changed by a refused image of " << size;
    }
    EXPECT_EQ(sio_snapshot_read(nullptr, 557), 0);
    EXPECT_EQ(sio_snapshot_read(before.data(), 557), 1);
    EXPECT_EQ(image(), before) << "round trip";

    SioSnapshotSections s{};
    sio_snapshot_section_ends(&s);
    EXPECT_EQ((std::vector<uint32_t>{s.header_end, s.pads_end, s.card_end, s.pacing_end, s.image_end}),
              (std::vector<uint32_t>{10, 38, 475, 533, 557}));
}

// An image written before the rumble tail existed gives both pads the default motor map: the
// poll's fourth and fifth bytes drive the small and the large motor.
TEST_F(SioSnapshot, ImageWithoutRumbleTailLoadsTheDefaultMap)
{
    sio_init();
    sio_set_pad_connected(0, 1);
    const Bytes full = image();
    const Bytes short_image(full.begin(), full.begin() + 541);
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0xC0});
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0) << "a fresh pad maps no motor";
    ASSERT_EQ(sio_snapshot_read(short_image.data(), 541), 1);
    exchange(0, {0x01, 0x42, 0x00, 0x40, 0xC0});
    sio_get_pad_rumble(0, &small, &large);
    EXPECT_EQ(small, 0x40);
    EXPECT_EQ(large, 0xC0);
}

Bytes read_cmd()
{
    Bytes b = {0x81, 0x52, 0x00, 0x00, 0x00, 0x3F, 0, 0, 0, 0};
    b.insert(b.end(), 130, 0x00);
    return b;
}

// The rest of a card read from the current point: the byte in flight, then the remaining ones.
Bytes finish(const Bytes& rest, uint64_t in_flight_left)
{
    run(in_flight_left);
    Bytes out = {rx()};
    ctrl(CTRL_SELECT | CTRL_ACKNOWLEDGE);
    for (const Reply& r : send(0, rest)) {
        out.push_back(r.value);
    }
    ctrl(0);
    return out;
}

TEST_F(SioSnapshot, CardReadResumesFromAnImageTakenInItsMiddle)
{
    TempDir dir;
    sio_init();
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    Bytes sector(128);
    for (size_t i = 0; i < sector.size(); ++i) {
        sector[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    memcard_write_sector(0, 0x3F, sector.data());
    memcard_flush(0);

    const Bytes cmd = read_cmd();
    send(0, Bytes(cmd.begin(), cmd.begin() + 40));
    tx(cmd[40]);
    run(600);  // the byte is halfway through the shifter
    const Bytes saved = image();
    const uint64_t left = SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES - 600;
    const Bytes rest(cmd.begin() + 41, cmd.end());
    const Bytes expected = finish(rest, left);
    EXPECT_EQ(expected.back(), 'G');

    sio_init();
    memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    ASSERT_EQ(sio_snapshot_read(saved.data(), static_cast<uint32_t>(saved.size())), 1);
    EXPECT_TRUE(sio_card_protocol_active());
    EXPECT_EQ(finish(rest, left), expected);
    EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 98), Bytes(sector.begin() + 30, sector.end()));
}

}  // namespace
