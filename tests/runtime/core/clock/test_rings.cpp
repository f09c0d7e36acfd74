/*
 * Checks the runtime's recording rings against exact JSON text, so a changed field, order or
 * number format fails a test. The event and latency rings are global state, which is why each has
 * a fixture that clears it first. The event test sets known values in the machine's globals,
 * records, and compares what the dump makes of them, while the latency tests move a fake clock by
 * hand and compare the figures derived from its stamps. Both rings are also overfilled and dumped
 * into small buffers, to pin which records survive and where the text stops.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runtime/core/clock_neighbours.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/starvation_ring.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/runtime/core/clock/fakes.h"
#include "tests/support/temp_files.h"

namespace {

using test_support::read_file;

// The search resumes one character after the start of each match, so overlapping matches count
// too: "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// Each ring starts empty, and the machine whose state a record holds clean, whatever the test
// before recorded.
class EventRing : public testing::Test {
protected:
    void SetUp() override
    {
        fake_machine_reset();
        g_debug_last_store_pc = 0;
        g_debug_current_func_addr = 0;
        event_ring_clear();
    }
};
class LatencyRing : public testing::Test {
protected:
    void SetUp() override { latency_ring_reset_for_test(); }
};

TEST_F(EventRing, RecordAsJson)
{
    fake_machine_reset();
    psx_cycle_count = 123456789;
    // Cycles still waiting in the batch belong to the time a record shows: 123456789 + 11 gives
    // the 123456800 expected below.
    g_psx_cyc_batch = 11;
    i_stat = 0x5;
    i_mask = 0x7FF;
    g_debug_last_store_pc = 0x80012340u;
    g_debug_current_func_addr = 0xBFC00180u;
    event_ring_clear();
    EXPECT_EQ(event_ring_record_aux(PSX_EV_ENQ, 16, 0xFFFFFFFFu), PSX_EV_MODE_STATIC);
    // Kind 99 has no name and must come out as "NONE" instead of failing. This call takes no aux
    // value, so the record shows zero there.
    event_ring_record(99, 2);
    char buf[2048];
    // A limit of 0 means no limit: both records are listed.
    const int len = event_ring_dump_json(buf, sizeof(buf), 0);
    const std::string expected =
        "{\"total\":2,\"events\":["
        "{\"seq\":0,\"cycle\":123456800,\"kind\":\"ENQ\",\"mode\":\"STATIC\",\"pc\":\"0x80012340\","
        "\"func\":\"0xBFC00180\",\"ovl\":\"0x00000000\",\"istat\":\"0x00000005\",\"imask\":\"0x000007FF\","
        "\"detail\":16,\"aux\":\"0xFFFFFFFF\"},"
        "{\"seq\":1,\"cycle\":123456800,\"kind\":\"NONE\",\"mode\":\"STATIC\",\"pc\":\"0x80012340\","
        "\"func\":\"0xBFC00180\",\"ovl\":\"0x00000000\",\"istat\":\"0x00000005\",\"imask\":\"0x000007FF\","
        "\"detail\":2,\"aux\":\"0x00000000\"}]}";
    EXPECT_EQ(std::string(buf), expected);
    EXPECT_EQ(len, static_cast<int>(expected.size()));
}

// 70000 records go into 65536 slots, so the first 70000 - 65536 = 4464 are overwritten and the
// dump must run from seq 4464 to 69999. Sequence numbers keep counting across the wrap.
TEST_F(EventRing, KeepsTheNewest65536)
{
    const test_support::TempDir dir;
    const std::filesystem::path file = dir / "ring.json";

    // Nothing recorded yet: an empty array.
    EXPECT_EQ(event_ring_dump_file(file.c_str()), 0);
    EXPECT_EQ(read_file(file), "[]\n");

    for (int i = 0; i < 70000; ++i) {
        event_ring_record_aux(PSX_EV_DMA_KICK, 2, static_cast<uint32_t>(i));
    }
    EXPECT_EQ(event_ring_dump_file(file.c_str()), 65536);
    const std::string text = read_file(file);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(text.rfind("[{\"seq\":4464,", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(count_of(text, "{\"seq\":"), 65536u);
    EXPECT_EQ(count_of(text, "},\n{"), 65535u);
    EXPECT_NE(text.find("{\"seq\":69999,"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 3), "}]\n");

    // A file that can't be opened gives -1, distinct from the 0 of an empty ring.
    EXPECT_EQ(event_ring_dump_file("/nonexistent-dir/ring.json"), -1);

    // A 600-byte buffer leaves no room for a record; the text is still well formed.
    char small[600];
    const int len = event_ring_dump_json(small, sizeof(small), 10);
    // The total counts what was ever recorded, not the 65536 records still held.
    EXPECT_EQ(std::string(small), "{\"total\":70000,\"events\":[]}");
    EXPECT_EQ(len, 27);
    // Larger buffers take records while 600 bytes remain before each (a record here is 207 bytes).
    char medium[1200];
    event_ring_dump_json(medium, sizeof(medium), 10);
    EXPECT_EQ(count_of(medium, "{\"seq\":"), 4u) << medium;
    // The last ten records begin at 70000 - 10 = 69990. When space runs out the newer ones are
    // dropped, so the four kept are 69990 to 69993.
    EXPECT_EQ(std::string(medium).rfind("{\"total\":70000,\"events\":[{\"seq\":69990,", 0), 0u);

    // A buffer too small for the header is cut, never overrun.
    char tiny[8] = "xxxxxxx";
    // The return value is the number of characters stored, not the length the full text would have
    // had: 5 bytes hold 4 characters and the terminator.
    EXPECT_EQ(event_ring_dump_json(tiny, 5, 1), 4);
    EXPECT_EQ(std::string(tiny), "{\"to");

    event_ring_clear();
    EXPECT_EQ(event_ring_total(), 0u);
    EXPECT_EQ(event_ring_dump_json(medium, sizeof(medium), 0), 23);
}

// Time for the latency ring stands still unless a test assigns this. The value carries over
// between tests, so set it before a frame whose stamps matter.
uint64_t s_fake_ticks = 0;
uint64_t fake_now() { return s_fake_ticks; }

TEST_F(LatencyRing, StampsAndSummary)
{
    latency_ring_set_time_source(fake_now, 1e6);   // one tick = one microsecond
    char buf[4096];

    // Nothing before the first frame.
    latency_ring_mark(1);
    latency_ring_restamp_input();
    latency_ring_summary_json(buf, sizeof(buf), 0);
    EXPECT_EQ(std::string(buf),
              "{\"backend\":\"?\",\"present_mode\":1,\"frames\":0,"
              "\"frame_period\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0},"
              "\"input_to_swap\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0},"
              "\"swap_block\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0},"
              "\"input_to_paced\":{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}}");
    EXPECT_EQ(latency_ring_dump_json(buf, sizeof(buf), 0), 2);

    // Ten frames, 1000 + 10 * i microseconds apart; the swap takes i microseconds.
    uint64_t t = 1000;
    // Frame 0 has no predecessor, so its step of 1000 yields no period and ten frames give nine
    // samples. Marks 1, 2 and 3 become the paced, swap_begin and swap_end stamps of the frame
    // begun last.
    for (int i = 0; i < 10; ++i) {
        t += 1000 + 10 * i;
        s_fake_ticks = t;
        latency_ring_frame_begin();
        s_fake_ticks = t + 100;
        latency_ring_mark(1);
        s_fake_ticks = t + 200;
        latency_ring_mark(2);
        s_fake_ticks = t + 200 + i;
        latency_ring_mark(3);
        latency_ring_mark(4);   // ignored
    }
    // The name is cut to 15 characters, and the null that follows leaves it as it was.
    latency_ring_set_backend("a-very-long-backend-name");
    latency_ring_set_backend(nullptr);
    latency_ring_set_present_mode(0);
    latency_ring_summary_json(buf, sizeof(buf), 0);
    const std::string summary = buf;
    EXPECT_EQ(summary.rfind("{\"backend\":\"a-very-long-bac\",\"present_mode\":0,\"frames\":10,", 0), 0u) << summary;
    // Periods 1010..1090 (9 samples): p50 = sample 4, p95 = sample 8.
    EXPECT_NE(summary.find("\"frame_period\":{\"mean_us\":1050.0,\"min_us\":1010.0,\"max_us\":1090.0,"
                           "\"p50_us\":1050.0,\"p95_us\":1090.0,\"n\":9}"),
              std::string::npos) << summary;
    // The swaps took 0 to 9 microseconds. With ten samples p50 is sorted sample 5 and p95 sample
    // 9, hence 5.0 beside a mean of 4.5.
    EXPECT_NE(summary.find("\"swap_block\":{\"mean_us\":4.5,\"min_us\":0.0,\"max_us\":9.0,"
                           "\"p50_us\":5.0,\"p95_us\":9.0,\"n\":10}"),
              std::string::npos) << summary;
    EXPECT_NE(summary.find("\"input_to_paced\":{\"mean_us\":100.0,"), std::string::npos);

    // The dump's timeline starts at the first listed frame; a missing stamp reads -1.
    s_fake_ticks = t + 5000;
    // An eleventh frame with no marks, begun 5000 ticks after frame 9, supplies the missing
    // stamps.
    latency_ring_frame_begin();
    latency_ring_dump_json(buf, sizeof(buf), 2);
    EXPECT_EQ(std::string(buf),
              "[{\"f\":9,\"input\":0.0,\"paced\":100.0,\"swap_begin\":200.0,\"swap_end\":209.0},"
              "{\"f\":10,\"input\":5000.0,\"paced\":-1.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}]");
}

// Of 5000 frames the newest 4096 are still held, so the list starts at 5000 - 4096 = 904 although
// 6000 were asked for.
TEST_F(LatencyRing, DumpListsOnlyFramesThatKeptTheirSlots)
{
    latency_ring_set_time_source(fake_now, 1e6);
    for (int i = 0; i < 5000; ++i) {
        s_fake_ticks = 1000 + static_cast<uint64_t>(i);
        latency_ring_frame_begin();
    }
    // One megabyte leaves 256 bytes for each of the 4096 frames, so the ring and not the buffer
    // sets the limit here.
    std::string text(1 << 20, '\0');
    const int len = latency_ring_dump_json(text.data(), text.size(), 6000);
    text.resize(static_cast<size_t>(len));
    EXPECT_EQ(count_of(text, "{\"f\":"), 4096u);
    EXPECT_EQ(text.rfind("[{\"f\":904,\"input\":0.0,", 0), 0u) << text.substr(0, 40);
    EXPECT_EQ(text.substr(text.size() - 2), "}]");

    // A small buffer stops once fewer than 128 bytes remain after a record.
    char buf[300];
    // A record here is 69 characters. After three of them with their separators about 210 of the
    // 300 bytes are used, and the 90 left are under the limit.
    latency_ring_dump_json(buf, sizeof(buf), 10);
    EXPECT_EQ(count_of(buf, "{\"f\":"), 3u) << buf;
    EXPECT_EQ(std::string(buf).back(), ']');
}

// Pins that recording is a no-op: after a record and a sample the total is still 0, and fetching
// entry 0 reports failure by returning 0.
TEST(StarvationRing, RecordsNothing)
{
    starvation_ring_record(1, 2, 3, 4);
    starvation_ring_pc_sample();
    StarvationRecord r{};
    EXPECT_EQ(starvation_ring_total(), 0u);
    EXPECT_EQ(starvation_ring_get(0, &r), 0);
}

}  // namespace
