// The parity trace: start-up switches, thread filter, watched words and their writers, the
// trigger's freeze, and the read ring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "tests/debug/diag/diag_fixture.h"

namespace {

// Guest words for the recorder's reader: the kernel's process-block pointer at 0x108, the block's
// first word (the current thread) and whatever a test puts there.
struct ParityGuest {
    // An address without an entry reads as zero, so a test only fills in the words it cares about.
    std::map<uint32_t, uint32_t> words;
    // Counts every read through the callback, which lets a test show that the recorder left guest
    // memory alone.
    uint32_t reads = 0;
    // The recorder reaches the current thread in two steps: the word at 0x108 gives the block, and
    // the block's first word gives the thread. Both must be present, otherwise the current thread
    // is 0.
    void set_current(uint32_t tcb)
    {
        words[0x108] = 0xA0010000;
        words[0xA0010000] = tcb;
    }
};

uint32_t parity_guest_read(void* context, uint32_t addr)
{
    auto* g = static_cast<ParityGuest*>(context);
    ++g->reads;
    // Looks the word up with find, because operator[] would insert a zero entry for every address
    // read.
    const auto it = g->words.find(addr);
    return it != g->words.end() ? it->second : 0;
}

class ParityTraceTest : public diag_test::DiagTest {
protected:
    ParityGuest guest;
    // Return address and stack pointer are fixed so that tests can recognise them in a record; pc
    // is passed a second time as the target.
    void dispatch(uint32_t pc) { parity_trace_record(PARITY_DISPATCH, pc, 0x80001111, 0x801FFF00, pc, parity_guest_read, &guest); }
    // Returns at most the newest 16 records, oldest first, cut to the number the recorder really
    // copied.
    std::vector<ParityTraceRecord> records()
    {
        std::vector<ParityTraceRecord> out(16);
        out.resize(size_t(parity_trace_get(out.data(), int(out.size()))));
        return out;
    }
};

// A null watch means the variable is unset, which selects the built-in list. An armed case must
// give all six slots, with zeros for unused ones, because the test indexes every slot; unarmed
// cases leave the list empty.
struct EnvCase {
    const char* parity;
    const char* watch;
    bool armed;
    int watch_count;
    std::vector<uint32_t> slots;
};

TEST_F(ParityTraceTest, StartUpSwitchesArmAndConfigure)
{
    // "0" and the empty string leave the trace off, while "1" and "yes" arm it. In a watch list
    // empty items are skipped, a seventh number is dropped, "zz" takes a slot with value 0, and
    // "020" is octal, giving 16.
    const EnvCase cases[] = {
        {"0", nullptr, false, 0, {}},
        {"", nullptr, false, 0, {}},
        {"1", nullptr, true, 6, {0x801FEB78, 0x8006D9AC, 0x800CD3F8, 0x800CD3FC, 0x800CD404, 0x800200F4}},
        {"1", ",0x80001000,,0x80002000", true, 2, {0x80001000, 0x80002000, 0, 0, 0, 0}},
        {"yes", "1,2,3,4,5,6,7", true, 6, {1, 2, 3, 4, 5, 6}},
        {"1", "0x10,zz,020", true, 3, {0x10, 0, 16, 0, 0, 0}},
    };
    for (const EnvCase& c : cases) {
        SCOPED_TRACE(std::string(c.parity) + " / " + (c.watch ? c.watch : "(unset)"));
        // The cases share global state, so each starts from a reset; otherwise an armed case would
        // carry over into the next.
        diag_test::reset_diagnostics();
        setenv("PSX_PARITY_TRACE", c.parity, 1);
        if (c.watch != nullptr) {
            setenv("PSX_PARITY_WATCH", c.watch, 1);
        } else {
            unsetenv("PSX_PARITY_WATCH");
        }
        testing::internal::CaptureStdout();
        parity_trace_setup_from_env();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(parity_trace_is_armed(), c.armed);
        EXPECT_FALSE(device_trace_is_armed());  // the launch arms that one
        if (!c.armed) {
            EXPECT_EQ(out, "");
            continue;
        }
        const ParityTraceConfig cfg = parity_trace_get_config();
        // These values are the defaults that apply when no thread or trigger is given in the
        // environment.
        EXPECT_EQ(cfg.watched_tcb, 0xA000E35Cu);
        EXPECT_EQ(cfg.trigger, 0x800CD3F8u);
        EXPECT_EQ(cfg.epc_off, 136u);
        ASSERT_EQ(cfg.watch_count, c.watch_count);
        for (int i = 0; i < kParityWatchSlots; ++i) {
            EXPECT_EQ(cfg.watch[i], c.slots[size_t(i)]) << i;
        }
        EXPECT_EQ(out, "kestravin: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (" +
                           std::to_string(c.watch_count) + " watch)\n");
        // Arming sets this bit so that stores are reported to the trace; without it the writer
        // stamps would never change.
        EXPECT_NE(g_psx_store_watch & PSX_STORE_WATCH_PARITY, 0u);
    }
}

TEST_F(ParityTraceTest, ThreadAndTriggerFromTheEnvironment)
{
    setenv("PSX_PARITY_TRACE", "1", 1);
    // A thread of 0 turns the filter off. The trigger on the next line shows that leading blanks
    // and a plus sign are accepted.
    setenv("PSX_PARITY_TCB", "0", 1);
    setenv("PSX_PARITY_TRIGGER", " +0x80020000", 1);
    testing::internal::CaptureStdout();
    parity_trace_setup_from_env();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("tcb=0x00000000 trigger=0x80020000 (6 watch)"),
              std::string::npos);
}

TEST_F(ParityTraceTest, OnlyTheWatchedThreadIsRecorded)
{
    const uint32_t watch[] = {0x80030000};
    // The arguments are thread, trigger, the two offsets into the thread block, then the watch
    // list and its length. Offset 136 feeds tcb_epc and offset 4 feeds tcb_state; trigger 0 means
    // no freeze.
    parity_trace_config(0xA000E35C, 0, 136, 4, watch, 1);
    ASSERT_TRUE(parity_trace_arm(1));
    guest.words[0xA000E35C + 136] = 0x80012340;
    guest.words[0xA000E35C + 4] = 0x4000;
    guest.words[0x80030000] = 77;

    guest.set_current(0xA000E3D0);  // another thread
    dispatch(0x80010000);
    EXPECT_EQ(parity_trace_total(), 0u);
    guest.words.erase(0x108);  // no process block: nothing is current
    dispatch(0x80010000);
    EXPECT_EQ(parity_trace_total(), 0u);

    guest.set_current(0xA000E35C);
    // Only the low 32 bits of the frame count are recorded, so this becomes frame 5.
    s_frame_count = 0x100000005ull;
    dispatch(0x80010010);
    const auto r = records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].seq, 0u);
    EXPECT_EQ(r[0].frame, 5u);
    EXPECT_EQ(r[0].kind, uint32_t(PARITY_DISPATCH));
    EXPECT_EQ(r[0].current_tcb, 0xA000E35Cu);
    EXPECT_EQ(r[0].pc, 0x80010010u);
    EXPECT_EQ(r[0].target, 0x80010010u);
    EXPECT_EQ(r[0].ra, 0x80001111u);
    EXPECT_EQ(r[0].sp, 0x801FFF00u);
    EXPECT_EQ(r[0].tcb_epc, 0x80012340u);
    EXPECT_EQ(r[0].tcb_state, 0x4000u);
    EXPECT_EQ(r[0].value[0], 77u);
    EXPECT_EQ(r[0].value[1], 0u);
}

// With thread 0 configured even a dispatch without a current thread is recorded, as the first
// record shows.
TEST_F(ParityTraceTest, EveryThreadWhenNoneIsWatched)
{
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    ASSERT_TRUE(parity_trace_arm(1));
    dispatch(0x80010000);  // no process block: current 0
    guest.set_current(0xA000E3D0);
    dispatch(0x80010004);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].current_tcb, 0u);
    EXPECT_EQ(r[1].current_tcb, 0xA000E3D0u);
    EXPECT_EQ(r[1].tcb_epc, 0u);  // no watched thread: its words are not read
}

TEST_F(ParityTraceTest, WritesStampOverlappingSlotsOnly)
{
    // The zero in the middle is an unused slot. It still counts towards the length of 3, so the
    // slot after it keeps index 2.
    const uint32_t watch[] = {0x80040000, 0, 0x80040010};
    parity_trace_config(0, 0, 136, 0, watch, 3);
    ASSERT_TRUE(parity_trace_arm(1));
    guest.set_current(0xA000E400);
    dispatch(0x80010000);  // notes the current thread for the stamps

    s_frame_count = 9;
    // Stores arrive with physical addresses, while the watch list uses 0x8004xxxx, so both must be
    // reduced to the same form before comparing. Bytes 0x40002 and 0x40003 lie inside the watched
    // word 0x40000 to 0x40003, so slot 0 is stamped.
    parity_trace_note_write(0x00040002, 2, 0x80015550);  // halfword at watch + 2
    parity_trace_note_write(0x0003FFFC, 4, 0x80015554);  // word at watch - 4: no overlap
    parity_trace_note_write(0x00040013, 0, 0x80015558);  // size 0 counts as a byte: last byte of slot 2
    parity_trace_note_write(0x00000000, 4, 0x8001555C);  // the empty slot never matches
    dispatch(0x80010004);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].wpc[0], 0x80015550u);
    EXPECT_EQ(r[1].wframe[0], 9u);
    // A store does not say which thread made it, so the stamp takes the thread seen at the last
    // dispatch.
    EXPECT_EQ(r[1].wtcb[0], 0xA000E400u);
    EXPECT_EQ(r[1].wpc[1], 0u);
    EXPECT_EQ(r[1].wpc[2], 0x80015558u);
    EXPECT_EQ(r[0].wpc[0], 0u);  // stamps are copied when the record is made
}

TEST_F(ParityTraceTest, TriggerIsRecordedAsKindSixAndFreezes)
{
    setenv("PSX_PARITY_TRACE", "1", 1);
    setenv("PSX_PARITY_TCB", "0", 1);
    testing::internal::CaptureStdout();
    parity_trace_setup_from_env();
    testing::internal::GetCapturedStdout();
    dispatch(0x80010000);
    // This is the default trigger address. The dispatch is recorded first and the ring freezes
    // after it, so the total is 2 and the trigger is the last record.
    dispatch(0x800CD3F8);
    EXPECT_TRUE(parity_trace_is_frozen());
    EXPECT_EQ(parity_trace_total(), 2u);
    EXPECT_EQ(g_psx_store_watch & PSX_STORE_WATCH_PARITY, 0u);  // the bus stops calling

    parity_trace_note_write(0x001FEB78, 4, 0x80099990);  // a watched word, after the freeze
    dispatch(0x80010004);
    EXPECT_EQ(parity_trace_total(), 2u);
    const auto r = records();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1].kind, uint32_t(PARITY_TRIGGER));
    EXPECT_STREQ(parity_kind_str(r[1].kind), "trigger");

    parity_trace_reset();  // back to armed and empty; the stamps did not move while frozen
    EXPECT_TRUE(parity_trace_is_armed());
    EXPECT_FALSE(parity_trace_is_frozen());
    EXPECT_EQ(parity_trace_total(), 0u);
    dispatch(0x80010008);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].wpc[0], 0u);
}

TEST_F(ParityTraceTest, RingKeepsTheNewestOldestFirst)
{
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    ASSERT_TRUE(parity_trace_arm(1));
    // The records run from seq 0 to kParityRingSize + 2, so the four newest start at
    // kParityRingSize - 1.
    for (uint32_t i = 0; i < kParityRingSize + 3; ++i) {
        dispatch(0x80010000 + 4 * i);
    }
    ParityTraceRecord out[4];
    ASSERT_EQ(parity_trace_get(out, 4), 4);
    EXPECT_EQ(out[0].seq, uint64_t(kParityRingSize) - 1);
    EXPECT_EQ(out[3].seq, uint64_t(kParityRingSize) + 2);
    EXPECT_EQ(parity_trace_get(nullptr, 4), 0);
    EXPECT_EQ(parity_trace_get(out, 0), 0);
}

// Configuring alone does not arm. An unarmed dispatch must return before it looks for the current
// thread, which the read count of 0 proves.
TEST_F(ParityTraceTest, NothingIsRecordedOrReadWhileUnarmed)
{
    parity_trace_config(0, 0, 136, 0, nullptr, 0);
    dispatch(0x80010000);
    parity_trace_note_write(0x00040000, 4, 1);
    EXPECT_EQ(parity_trace_total(), 0u);
    EXPECT_EQ(guest.reads, 0u);
    EXPECT_EQ(g_psx_store_watch & PSX_STORE_WATCH_PARITY, 0u);
}

TEST_F(ParityTraceTest, ReadRingRecordsReadsOfWatchedWords)
{
    const uint32_t watch[] = {0x80050000, 0x80050004};
    parity_trace_config(0, 0, 136, 0, watch, 2);
    ASSERT_TRUE(parity_trace_arm(1));
    // This stamps slot 1 before the reads, so the read record can also name the last writer of the
    // word.
    parity_trace_note_write(0x00050004, 4, 0x80017770);
    parity_trace_note_read(0x80050008, 1, 0x80018880);  // not watched
    parity_trace_note_read(0x80050004, 0xCAFE, 0x80018884);
    ASSERT_EQ(parity_trace_reads_total(), 1u);
    ParityTraceRecord r{};
    ASSERT_EQ(parity_trace_reads_get(&r, 1), 1);
    // Read records reuse the dispatch layout: pc is the reader, tcb_epc holds the address read and
    // target the value. The value also appears in the slot that matched, while slot 0 stays zero.
    EXPECT_EQ(r.pc, 0x80018884u);
    EXPECT_EQ(r.tcb_epc, 0x80050004u);
    EXPECT_EQ(r.target, 0xCAFEu);
    EXPECT_EQ(r.value[1], 0xCAFEu);
    EXPECT_EQ(r.value[0], 0u);
    EXPECT_EQ(r.wpc[1], 0x80017770u);
}

}  // namespace
