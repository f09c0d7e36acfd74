// Around the card protocol: the present hold, and the other title's card workaround, which acts
// only where a game's configuration enables it and PSX_YOL_CARD_UNSTICK does not say "0".
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <vector>

#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "sio/sio.h"
#include "tests/sio/sio_bus.h"
#include "tests/support/temp_files.h"

namespace {

class CardWorkarounds : public sio_test::FreshSio {};

using namespace sio_test;
using test_support::TempDir;

constexpr uint32_t kImask = 0x1F801074;

struct Card {
    TempDir dir;
    explicit Card(bool workaround)
    {
        sio_init();
        memcard_init_slots(dir.path().c_str(), nullptr, nullptr);
        sio_set_card_unstick_enabled(workaround ? 1 : 0);
    }
};

// The other title's three words: its read outstanding (word 1 >= 0, word 3 = 0) and waiting for
// the serial interrupt (word 2 != 0).
void other_game_words(int32_t w1, int32_t w2, int32_t w3)
{
    uint8_t* ram = memory_get_ram_ptr();
    std::memcpy(ram + 0xA6C10, &w1, 4);
    std::memcpy(ram + 0xB4E30, &w2, 4);
    std::memcpy(ram + 0xB4E38, &w3, 4);
}

uint32_t handoff_kinds(uint8_t kind, std::vector<uint64_t>* cycles = nullptr)
{
    const SioCardHandoffEntry* log = nullptr;
    uint32_t next = 0;
    const uint64_t total = sio_get_card_handoff(&log, &next);
    uint32_t n = 0;
    for (uint64_t i = 0; i < std::min<uint64_t>(total, SIO_CARD_HANDOFF_ENTRIES); ++i) {
        const SioCardHandoffEntry& e = log[(next + SIO_CARD_HANDOFF_ENTRIES - total % SIO_CARD_HANDOFF_ENTRIES + i) %
                                           SIO_CARD_HANDOFF_ENTRIES];
        if (e.kind == kind) {
            ++n;
            if (cycles != nullptr) {
                cycles->push_back(e.cycle);
            }
        }
    }
    return n;
}

// Interrupt 7 raised by the workaround over a long stretch of pumps, counted as a handler would.
uint32_t pulses_while_pumping(uint64_t step, int pumps)
{
    uint32_t n = 0;
    for (int i = 0; i < pumps; ++i) {
        clear_line7();
        sio_yol_card_unstick_pump();
        n += line7() ? 1 : 0;
        psx_cycle_count += step;
    }
    return n;
}

TEST_F(CardWorkarounds, PresentHoldEndsAfterTenFramesWithoutProgress)
{
    Card card(false);
    EXPECT_EQ(sio_hold_present_for_card(), 0);
    send(0, {0x81, 0x52, 0x00});
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    psx_cycle_count += 5644799;
    EXPECT_EQ(sio_hold_present_for_card(), 1);
    psx_cycle_count += 1;
    EXPECT_EQ(sio_hold_present_for_card(), 0) << "no byte moved for 5,644,800 cycles";
    send(0, {0x00});
    EXPECT_EQ(sio_hold_present_for_card(), 1) << "progress starts a new hold";
    ctrl(0);
    EXPECT_EQ(sio_hold_present_for_card(), 0);
}

// Without the game's configuration the other title's words change nothing: no pulses, no hold.
TEST_F(CardWorkarounds, OffUnlessTheGameEnablesIt)
{
    Card card(false);
    other_game_words(0, 1, 0);
    exchange(0, {0x81, 0x52, 0x00});  // a read torn off by the deselect
    EXPECT_EQ(sio_card_handoff_armed(), 1) << "the log still records";
    EXPECT_EQ(sio_card_unstick_active(), 0);
    EXPECT_EQ(pulses_while_pumping(20000, 10), 0u);
    i_mask = 0x80;
    psx_write_word(kImask, 0);
    EXPECT_EQ(i_mask & 0x80, 0u);
}

TEST_F(CardWorkarounds, EnvironmentZeroTurnsItOffEvenWhenEnabled)
{
    setenv("PSX_YOL_CARD_UNSTICK", "0", 1);
    Card card(true);
    other_game_words(0, 1, 0);
    exchange(0, {0x81, 0x52, 0x00});
    EXPECT_EQ(sio_card_unstick_active(), 0);
    EXPECT_EQ(pulses_while_pumping(20000, 10), 0u);
    i_mask = 0x80;
    psx_write_word(kImask, 0);
    EXPECT_EQ(i_mask & 0x80, 0u);
}

// Enabled: a torn read pulses interrupt 7 at once, then the pump re-pulses at most once per
// 17,640 cycles and at most 128 times.
TEST_F(CardWorkarounds, UnstickPulsesAreSpacedAndCapped)
{
    Card card(true);
    other_game_words(0, 1, 0);
    i_mask = 0;
    exchange(0, {0x81, 0x52, 0x00});
    EXPECT_TRUE(line7());
    EXPECT_NE(i_mask & 0x80, 0u) << "the interrupt is made deliverable";
    EXPECT_EQ(handoff_kinds(HANDOFF_TORN_READ), 1u);
    EXPECT_EQ(pulses_while_pumping(17640 / 4, 4 * 200), 127u) << "128 with the one at the torn read";
    std::vector<uint64_t> at;
    EXPECT_EQ(handoff_kinds(HANDOFF_UNSTICK_PULSE, &at), 128u);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_GE(at[i] - at[i - 1], 17640u);
    }
}

TEST_F(CardWorkarounds, UnstickStopsWhenTheOtherReadIsOver)
{
    Card card(true);
    other_game_words(0, 1, 0);
    exchange(0, {0x81, 0x52, 0x00});
    psx_cycle_count += 17640;
    other_game_words(-1, 1, 0);
    EXPECT_EQ(pulses_while_pumping(17640, 5), 0u);
    other_game_words(0, 1, 0);
    EXPECT_EQ(pulses_while_pumping(17640, 5), 0u) << "nothing pending any more";
}

// A guest write that clears I_MASK bit 7 is held 32 times in a row; the 33rd goes through.
TEST_F(CardWorkarounds, ThirtyThirdMaskClearPasses)
{
    Card card(true);
    other_game_words(0, 0, 0);
    exchange(0, {0x81});
    ASSERT_EQ(sio_card_handoff_armed(), 1);
    i_mask = 0x81;
    for (int i = 1; i <= 32; ++i) {
        i_stat = 0;
        psx_write_word(kImask, 0x01);
        ASSERT_NE(i_mask & 0x80, 0u) << "write " << i << " held";
        EXPECT_NE(i_stat & 0x80, 0u);
    }
    psx_write_word(kImask, 0x01);
    EXPECT_EQ(i_mask, 0x01u);
    EXPECT_EQ(handoff_kinds(HANDOFF_IMASK_HELD), 32u);
}

TEST_F(CardWorkarounds, ReadSummaryKeepsTheFirst32Reads)
{
    Card card(false);
    std::vector<uint8_t> read = {0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0};
    read.insert(read.end(), 130, 0x00);
    for (int i = 0; i < 33; ++i) {
        read[5] = static_cast<uint8_t>(i);
        exchange(1, read);
    }
    const CardReadSummaryEntry* s = nullptr;
    ASSERT_EQ(card_read_summary_get(&s), 32u);
    EXPECT_EQ(s[31].sector, 31);
    EXPECT_EQ(s[31].port, 1);
    EXPECT_EQ(sio_get_mc_read_done(), 33u);
    card_read_summary_reset();
    EXPECT_EQ(card_read_summary_get(&s), 0u);
    const SioCardTxn* log = nullptr;
    uint32_t next = 0;
    int32_t open = 1;
    EXPECT_EQ(sio_get_card_txns(&log, &next, &open), 33u);
    EXPECT_EQ(open, 0);
    EXPECT_EQ(log[0].close_kind, 1);
    EXPECT_EQ(log[0].bytes, 140);
}

// A store of the byte the game just read from a card's data is recorded once, then the watch
// disarms.
TEST_F(CardWorkarounds, DataWritesWatchRecordsTheFirstMatchingStore)
{
    Card card(false);
    std::vector<uint8_t> head = {0x81, 0x52, 0x00, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0};
    send(0, head);  // the last byte read is data byte 0: 'M'
    psx_write_byte(0x80001000, 0x11);
    psx_write_byte(0x80001001, 'M');
    psx_write_byte(0x80001002, 'M');
    const CardDataWrite* ring = nullptr;
    uint64_t total = 0;
    uint32_t next = 0;
    ASSERT_EQ(card_data_writes_get(&ring, &total, &next), 1u);
    EXPECT_EQ(ring[0].addr, 0x1001u);
    EXPECT_EQ(ring[0].card_state, 10);
    EXPECT_EQ(g_psx_store_watch & PSX_STORE_WATCH_SIO_CARD, 0u) << "stores go the fast way again";
    ctrl(0);
}

}  // namespace
