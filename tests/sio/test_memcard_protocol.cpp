// The memory-card protocol as a game's card driver sees it over the port: sector reads and
// writes, get ID, FLAG, the end bytes, and a card command that pad traffic interrupts.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <vector>

#include "sio/sio.h"
#include "sio/sio_internal.h"
#include "tests/sio/sio_bus.h"
#include "tests/support/temp_files.h"

namespace {

class MemcardProtocol : public sio_test::FreshSio {};

using namespace sio_test;
using test_support::read_bytes;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;
using Acks = std::vector<bool>;

// Formatted cards in both ports, a digital pad on port 1.
struct Cards {
    TempDir dir;
    Cards()
    {
        sio_init();
        sio_set_pad_connected(0, 1);
        memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
    }
    Bytes file(int port) const { return read_bytes(dir / (port == 0 ? "card1.mcd" : "card2.mcd")); }
};

Bytes read_cmd(uint16_t sector)
{
    Bytes b = {0x81, 0x52, 0x00, 0x00, static_cast<uint8_t>(sector >> 8), static_cast<uint8_t>(sector), 0, 0, 0, 0};
    b.insert(b.end(), 128 + 2, 0x00);
    return b;
}

Bytes write_cmd(uint16_t sector, const Bytes& data, int checksum_error = 0)
{
    const uint8_t msb = static_cast<uint8_t>(sector >> 8);
    const uint8_t lsb = static_cast<uint8_t>(sector);
    Bytes b = {0x81, 0x57, 0x00, 0x00, msb, lsb};
    uint8_t sum = msb ^ lsb;
    for (uint8_t d : data) {
        b.push_back(d);
        sum ^= d;
    }
    b.push_back(static_cast<uint8_t>(sum ^ checksum_error));
    b.insert(b.end(), {0x00, 0x00, 0x00});
    return b;
}

Bytes sector_data(uint8_t seed)
{
    Bytes d(128);
    for (size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<uint8_t>(seed ^ (i * 13));
    }
    return d;
}

Bytes slice(const Bytes& v, size_t from, size_t n) { return Bytes(v.begin() + from, v.begin() + from + n); }

TEST_F(MemcardProtocol, ReadOfSectorZeroOnAFormattedCard)
{
    Cards cards;
    const std::vector<Reply> r = exchange(0, read_cmd(0));
    const Bytes v = values(r);
    ASSERT_EQ(v.size(), 140u);
    EXPECT_EQ(slice(v, 0, 10), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00}));
    Bytes frame0(128, 0x00);
    frame0[0] = 'M';
    frame0[1] = 'C';
    frame0[127] = 0x0E;
    EXPECT_EQ(slice(v, 10, 128), frame0);
    EXPECT_EQ(v[138], 0x00) << "checksum";
    EXPECT_EQ(v[139], 'G');
    Acks expected(140, true);
    expected.back() = false;
    EXPECT_EQ(acks(r), expected);
    EXPECT_EQ(sio_get_mc_read_done(), 1u);
    EXPECT_FALSE(sio_card_protocol_active());
}

TEST_F(MemcardProtocol, ReadPastTheLastSectorGivesFFAndEndByteFF)
{
    Cards cards;
    const Bytes v = values(exchange(0, read_cmd(0x400)));
    EXPECT_EQ(slice(v, 8, 2), (Bytes{0x04, 0x00}));
    EXPECT_EQ(slice(v, 10, 128), Bytes(128, 0xFF));
    EXPECT_EQ(v[138], 0x04 ^ 0x00) << "checksum over the address and 0xFF x 128";
    EXPECT_EQ(v[139], 0xFF);
}

// A good write reaches the file at once and clears FLAG; the next command reports FLAG 0.
TEST_F(MemcardProtocol, WriteStoresTheSectorAndClearsFlag)
{
    Cards cards;
    const Bytes before = cards.file(0);
    const Bytes data = sector_data(0x3C);
    const std::vector<Reply> r = exchange(0, write_cmd(5, data));
    const Bytes v = values(r);
    ASSERT_EQ(v.size(), 138u);
    EXPECT_EQ(slice(v, 0, 7), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x05}));
    EXPECT_EQ(slice(v, 134, 4), (Bytes{0x00, 0x5C, 0x5D, 'G'}));
    EXPECT_FALSE(acks(r).back());
    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 640);
    EXPECT_EQ(cards.file(0), expected);
    EXPECT_EQ(values(exchange(0, {0x81, 0x53}))[1], 0x00) << "FLAG cleared on this port";
    EXPECT_EQ(values(exchange(1, {0x81, 0x53}))[1], 0x08) << "the other port keeps its FLAG";
}

TEST_F(MemcardProtocol, WriteWithABadChecksumEndsWithNAndChangesNothing)
{
    Cards cards;
    const Bytes before = cards.file(0);
    const Bytes v = values(exchange(0, write_cmd(5, sector_data(1), 0x01)));
    EXPECT_EQ(v.back(), 'N');
    EXPECT_EQ(cards.file(0), before);
    Bytes back(128);
    memcard_read_sector(0, 5, back.data());
    EXPECT_EQ(back, slice(before, 640, 128));
    EXPECT_EQ(values(exchange(0, {0x81, 0x53}))[1], 0x00) << "FLAG cleared whatever the end byte";
}

TEST_F(MemcardProtocol, WritePastTheLastSectorEndsWithFF)
{
    Cards cards;
    const Bytes before = cards.file(0);
    EXPECT_EQ(values(exchange(0, write_cmd(0x400, sector_data(2)))).back(), 0xFF);
    EXPECT_EQ(cards.file(0), before);
}

TEST_F(MemcardProtocol, GetIdAnswersWithoutTheAcknowledgePair)
{
    Cards cards;
    const std::vector<Reply> r = exchange(1, {0x81, 0x53, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(values(r), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(acks(r), (Acks{true, true, true, true, true, true, true, false}));
}

TEST_F(MemcardProtocol, AbsentCardAndUnknownCommand)
{
    Cards cards;
    const MemcardSlotConfig off = {nullptr, 0};
    memcard_init_slots(cards.dir.path().c_str(), nullptr, &off);
    const std::vector<Reply> absent = exchange(1, {0x81, 0x52});
    EXPECT_EQ(values(absent), (Bytes{0xFF, 0xFF}));
    EXPECT_EQ(acks(absent), (Acks{false, false}));
    const std::vector<Reply> bad = exchange(0, {0x81, 0x99, 0x00});
    EXPECT_EQ(values(bad), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(acks(bad), (Acks{true, false, false}));
    EXPECT_FALSE(sio_card_protocol_active());
}

// A pad poll that comes as a new selection between the bytes of a card read leaves the read saved
// for its port; the next byte for that port continues it where it stopped.
TEST_F(MemcardProtocol, PadPollBetweenCardBytesResumesTheRead)
{
    Cards cards;
    const Bytes cmd = read_cmd(0);
    const Bytes first = values(send(0, slice(cmd, 0, 12)));
    // The card's part of the exchange ends without DTR falling (as in an image saved between two
    // selections): the next byte starts a new selection.
    sio_impl::g_sio.active_device = sio_impl::DEVICE_NONE;
    const Bytes pad = values(send(0, {0x01, 0x42, 0x00, 0x00, 0x00}));
    EXPECT_EQ(pad, (Bytes{0xFF, 0x41, 0x5A, 0xFF, 0xFF}));
    EXPECT_TRUE(sio_card_protocol_active()) << "the read waits in its port's saved machine";
    sio_impl::g_sio.active_device = sio_impl::DEVICE_NONE;
    const Bytes rest = values(exchange(0, slice(cmd, 12, cmd.size() - 12)));
    Bytes all = first;
    all.insert(all.end(), rest.begin(), rest.end());
    EXPECT_EQ(all, values(exchange(0, cmd))) << "the same bytes as an uninterrupted read";
}

// A selection that starts with 0x81 while its port's command is open restarts the command and
// counts an abort.
TEST_F(MemcardProtocol, ReselectRestartsTheCommand)
{
    Cards cards;
    send(0, {0x81, 0x52, 0x00});
    sio_impl::g_sio.active_device = sio_impl::DEVICE_NONE;
    EXPECT_EQ(values(exchange(0, {0x81, 0x53, 0, 0, 0, 0, 0, 0})), (Bytes{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80}));
    EXPECT_EQ(sio_get_mc_abort_count(), 1u);
}

}  // namespace

namespace {

// A write the file cannot take (here: past the file-size limit) is not reported as saved: the end
// byte is 'N', and card and file keep the previous sector.
TEST_F(MemcardProtocol, WriteTheFileCannotTakeEndsWithN)
{
    Cards cards;
    const Bytes before = cards.file(0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Bytes v = values(exchange(0, write_cmd(5, sector_data(7))));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(v.back(), 'N');
    EXPECT_EQ(cards.file(0), before);
    Bytes back(128);
    memcard_read_sector(0, 5, back.data());
    EXPECT_EQ(back, slice(before, 640, 128));
    EXPECT_EQ(values(exchange(0, write_cmd(5, sector_data(7)))).back(), 'G') << "the next write succeeds";
}

}  // namespace
