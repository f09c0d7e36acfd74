// The audio trace: tap counters, the ring's wrap, the event ring and its counters, and the WAV
// dump's header, range rules and refusals.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <vector>

#include "spu/audio_trace.h"
#include "tests/support/temp_files.h"

using test_support::TempDir;

namespace {

// Frame k carries its own number: low 16 bits left, high 16 bits right.
StereoFrame numbered(uint32_t k) { return StereoFrame{static_cast<int16_t>(k), static_cast<int16_t>(k >> 16)}; }
// Undoes numbered(): a WAV frame holds the left sample first and each sample low byte first, so
// its four bytes are the frame number in little-endian order. Frame 70000 (0x00011170) has left
// 0x1170 and right 0x0001, stored as 70 11 01 00. It reads any other 32-bit little-endian field
// too, such as the header's data size.
uint32_t number_of(const uint8_t* p)
{
    // Each byte is widened before the shift; a plain uint8_t would promote to int, and a byte of
    // 0x80 or more shifted by 24 would run into the sign bit.
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Feeds `count` frames numbered from `first` in pieces of at most 65,536, so the buffer stays
// small however long the run is. 5,000,000 frames become 76 full pieces and one of 19,264; a count
// of 0 makes no call.
void write_numbered(int tap, uint32_t first, uint32_t count)
{
    std::vector<StereoFrame> chunk;
    for (uint32_t done = 0; done < count;) {
        const uint32_t n = std::min<uint32_t>(count - done, 65536);
        chunk.resize(n);
        for (uint32_t k = 0; k < n; ++k) {
            // Adding `done` carries the numbering over from one piece to the next, so a reader of
            // the dump cannot tell where a piece ended.
            chunk[k] = numbered(first + done + k);
        }
        audio_trace_pcm(tap, chunk.data(), static_cast<int>(n));
        done += n;
    }
}

// Returns a snapshot by value, so a test must call it again to see the effect of later input.
AudioTraceStats stats()
{
    AudioTraceStats s{};
    audio_trace_get_stats(&s);
    return s;
}

TEST(AudioTrace, TapCountsNonZeroLoudAndPeak)
{
    struct Case {
        StereoFrame frame;
        uint64_t nonzero;
        uint64_t loud;
        int32_t peak;
    };
    const Case cases[] = {
        {{0, 0}, 0, 0, 0},
        {{-32768, 0}, 1, 1, 32768},  // the most negative sample counts as 32,768
        {{256, -256}, 1, 0, 256},    // loud is above 256
        {{0, -257}, 1, 1, 257},
        {{1, 0}, 1, 0, 1},
    };
    // Each case starts from a fresh init, so the counters describe exactly one frame. {256, -256}
    // gives a nonzero count of 1, not 2: frames are counted, not channels.
    for (const Case& c : cases) {
        audio_trace_init();
        audio_trace_pcm(AUDIO_TAP_CD, &c.frame, 1);
        const AudioTraceTapStats t = stats().tap[AUDIO_TAP_CD];
        EXPECT_EQ(t.frames, 1u);
        EXPECT_EQ(t.nonzero, c.nonzero) << c.frame.left << "," << c.frame.right;
        EXPECT_EQ(t.loud, c.loud) << c.frame.left << "," << c.frame.right;
        EXPECT_EQ(t.peak, c.peak) << c.frame.left << "," << c.frame.right;
    }
}

TEST(AudioTrace, OutOfRangeTapsAndEmptyInputAreIgnored)
{
    audio_trace_init();
    const StereoFrame f{5, 5};
    // Two bad taps with a good frame, then a good tap with a null pointer, a zero count and a
    // negative count. None may add a frame, which the loop below checks on each real tap.
    audio_trace_pcm(4, &f, 1);
    audio_trace_pcm(-1, &f, 1);
    audio_trace_pcm(0, nullptr, 1);
    audio_trace_pcm(0, &f, 0);
    audio_trace_pcm(0, &f, -3);
    for (int tap = 0; tap < AUDIO_TRACE_TAPS; ++tap) {
        EXPECT_EQ(audio_trace_tap_total(tap), 0u);
    }
    // An unknown tap reports 0, just as an unused one does, so the total alone does not tell them
    // apart.
    EXPECT_EQ(audio_trace_tap_total(7), 0u);

    // An unknown tap answers with the same 44,100 that a real tap has until its rate is set.
    EXPECT_EQ(audio_trace_tap_rate(7), 44100);
    EXPECT_EQ(audio_trace_tap_rate(-1), 44100);
    audio_trace_set_tap_rate(AUDIO_TAP_HOST, 48000);
    audio_trace_set_tap_rate(AUDIO_TAP_HOST, 0);  // ignored
    audio_trace_set_tap_rate(9, 22050);            // ignored
    EXPECT_EQ(audio_trace_tap_rate(AUDIO_TAP_HOST), 48000);
    EXPECT_EQ(audio_trace_tap_rate(AUDIO_TAP_OUTPUT), 44100);
}

TEST(AudioTrace, EventsFeedTheirCountersAndTheRingKeepsTheNewest)
{
    audio_trace_init();
    // This number is stamped on the events that follow; it comes back as `frame` in the event read
    // below.
    audio_trace_note_frame(77);
    const StereoFrame f{1, 1};
    // One output frame before the events, so that their tap0_frames has a value other than 0 to
    // show.
    audio_trace_pcm(AUDIO_TAP_OUTPUT, &f, 1);
    // The second arguments 40, 90, 25 put the highest in the middle and the lowest at the end, so
    // the high-water mark of 90 cannot be just the first or the last value seen.
    audio_trace_event(2, 512, 40);
    audio_trace_event(2, 512, 90);
    audio_trace_event(2, 512, 25);
    audio_trace_event(3, 70, 0);
    // The first arguments 1 and 2 are not summed: two events give an underrun count of 2, not 3.
    audio_trace_event(4, 1, 1);
    audio_trace_event(4, 2, 1);
    audio_trace_event(5, 1764, 0);
    audio_trace_event(6, 1764, 2);
    audio_trace_event(1, 0x1F801DAA, 0x8000);
    const AudioTraceStats s = stats();
    EXPECT_EQ(s.pump_calls, 3u);
    EXPECT_EQ(s.queue_hiwater, 90);
    EXPECT_EQ(s.queue_lowwater, 25);
    EXPECT_EQ(s.pump_skips, 1u);
    EXPECT_EQ(s.underruns, 2u);
    EXPECT_EQ(s.mute_events, 1u);
    EXPECT_EQ(s.fade_in_events, 1u);
    // 3 + 1 + 2 + 1 + 1 + 1 events. The kind 1 event moves the head but none of the counters
    // checked above.
    EXPECT_EQ(s.event_head, 9u);

    AudioTraceEvent e[2];
    // Nine events are held and two are asked for, so the two newest come back, the older first.
    // Sequence numbers start at 0, which makes the ninth event number 8.
    ASSERT_EQ(audio_trace_events_get(e, 2), 2u);
    EXPECT_EQ(e[0].seq, 7u);
    EXPECT_EQ(e[0].kind, 6);
    EXPECT_EQ(e[1].seq, 8u);
    EXPECT_EQ(e[1].kind, 1);
    EXPECT_EQ(static_cast<uint32_t>(e[1].value), 0x1F801DAAu);
    EXPECT_EQ(e[1].value2, 0x8000u);
    EXPECT_EQ(e[1].frame, 77);
    EXPECT_EQ(e[1].tap0_frames, 1u);
    EXPECT_EQ(audio_trace_events_get(nullptr, 2), 0u);
    EXPECT_EQ(audio_trace_events_get(e, 0), 0u);

    // Past the ring's size only the newest entries are kept, oldest first.
    for (uint32_t k = 0; k < AUDIO_TRACE_EVENT_ENTRIES; ++k) {
        // Exactly one ring's worth pushes out the nine earlier events, so the oldest one left is
        // number 9, the first of this loop, with value 0.
        audio_trace_event(10, k, 0);
    }
    // Five entries more than the ring holds, so the returned count is shown to be limited by the
    // ring and not by the buffer.
    std::vector<AudioTraceEvent> all(AUDIO_TRACE_EVENT_ENTRIES + 5);
    ASSERT_EQ(audio_trace_events_get(all.data(), static_cast<uint32_t>(all.size())), AUDIO_TRACE_EVENT_ENTRIES);
    EXPECT_EQ(all[0].seq, 9u);
    EXPECT_EQ(all[0].value, 0);
    EXPECT_EQ(all[AUDIO_TRACE_EVENT_ENTRIES - 1].seq, 9u + AUDIO_TRACE_EVENT_ENTRIES - 1);

    // The low-water level is unset again after init.
    audio_trace_init();
    // Unset reads as 0, yet that 0 takes no part in the minimum: otherwise the 25 seen earlier
    // could never have replaced it.
    EXPECT_EQ(stats().queue_lowwater, 0);
    EXPECT_EQ(stats().pump_calls, 0u);
    EXPECT_EQ(audio_trace_events_total(), 0u);
    EXPECT_EQ(stats().tap[AUDIO_TAP_OUTPUT].frames, 0u);
}

TEST(AudioTraceDump, HeaderBytesAreExact)
{
    TempDir dir;
    audio_trace_init();
    // A rate other than the 44,100 default, so the header can match only if the tap's own rate is
    // used.
    audio_trace_set_tap_rate(AUDIO_TAP_HOST, 48000);
    // Negative, asymmetric and extreme samples: a swapped channel, a swapped byte or a lost sign
    // would each change the data bytes.
    const StereoFrame frames[3] = {{1, -1}, {0x1234, 0x5678}, {-32768, 32767}};
    audio_trace_pcm(AUDIO_TAP_HOST, frames, 3);
    const std::string path = (dir / "host.wav").string();
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_HOST, path.c_str(), -1, 0), 3);

    const std::vector<uint8_t> expected = {
        'R', 'I', 'F', 'F', 48, 0, 0, 0,                // 3 x 4 + 36
        'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',         //
        16, 0, 0, 0, 1, 0, 2, 0,                        // PCM, two channels
        0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0,          // 48,000 Hz, 192,000 bytes/s
        4, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0,   // block align 4, 16 bits, 12 data bytes
        0x01, 0x00, 0xFF, 0xFF, 0x34, 0x12, 0x78, 0x56, 0x00, 0x80, 0xFF, 0x7F,
    };
    EXPECT_EQ(test_support::read_bytes(path), expected);
}

TEST(AudioTraceDump, AfterFiveMillionFramesTheNewestRingFullIsWritten)
{
    TempDir dir;
    audio_trace_init();
    // Must stay above AUDIO_TRACE_TAP_FRAMES, or the ring would not wrap and the unsigned
    // subtractions below would go under zero.
    constexpr uint32_t kTotal = 5'000'000;
    // Numbering from 0 makes a frame's content equal to its position in the tap, so the oldest
    // kept frame must read kTotal - AUDIO_TRACE_TAP_FRAMES.
    write_numbered(AUDIO_TAP_OUTPUT, 0, kTotal);
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_OUTPUT), kTotal);

    const std::string path = (dir / "out.wav").string();
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_OUTPUT, path.c_str(), -1, 0), int64_t{AUDIO_TRACE_TAP_FRAMES});
    const std::vector<uint8_t> wav = test_support::read_bytes(path);
    ASSERT_EQ(wav.size(), 44u + 4u * AUDIO_TRACE_TAP_FRAMES);
    EXPECT_EQ(number_of(&wav[40]), 4u * AUDIO_TRACE_TAP_FRAMES);  // data size
    EXPECT_EQ(number_of(&wav[44]), kTotal - AUDIO_TRACE_TAP_FRAMES);
    EXPECT_EQ(number_of(&wav[wav.size() - 4]), kTotal - 1);
    // Every frame in order across the ring's wrap.
    bool in_order = true;
    // Stops at the first mismatch and reports once, instead of failing separately for a long run
    // of frames.
    for (uint32_t k = 0; k < AUDIO_TRACE_TAP_FRAMES && in_order; ++k) {
        in_order = number_of(&wav[44 + 4 * k]) == kTotal - AUDIO_TRACE_TAP_FRAMES + k;
    }
    EXPECT_TRUE(in_order);

    // A start before the oldest kept frame is raised to it; a start at the end is refused.
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_OUTPUT, path.c_str(), 0, 2), 2);
    EXPECT_EQ(number_of(&test_support::read_bytes(path)[44]), kTotal - AUDIO_TRACE_TAP_FRAMES);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_OUTPUT, path.c_str(), kTotal, 0), -1);
}

TEST(AudioTraceDump, StartAndCountRules)
{
    TempDir dir;
    audio_trace_init();
    write_numbered(AUDIO_TAP_VOICES, 0, 10);
    struct Case {
        int64_t start;
        int64_t count;
        int64_t written;  // -1: refused
        uint32_t first;
    };
    // With ten frames held, a negative start means the oldest frame and a count of 0 or less means
    // no limit, so {-5, -2} acts like {-1, 0}. A count that is too large is cut: {4, 7} has only
    // 10 - 4 = 6 frames left. Starts 10 and 11 lie past the newest frame, number 9.
    const Case cases[] = {
        {-1, 0, 10, 0}, {-1, 3, 3, 0},  {-1, 11, 10, 0}, {-5, -2, 10, 0}, {4, 0, 6, 4},
        {4, 2, 2, 4},   {4, 6, 6, 4},   {4, 7, 6, 4},    {9, 1, 1, 9},    {10, 0, -1, 0},
        {11, 1, -1, 0},
    };
    const std::string path = (dir / "v.wav").string();
    for (const Case& c : cases) {
        // Without this the file of the case before would still be there, and the check that a
        // refused dump creates nothing would fail.
        std::filesystem::remove(path);
        ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_VOICES, path.c_str(), c.start, c.count), c.written)
            << c.start << "," << c.count;
        if (c.written < 0) {
            EXPECT_FALSE(std::filesystem::exists(path)) << c.start << "," << c.count;
            continue;
        }
        const std::vector<uint8_t> wav = test_support::read_bytes(path);
        ASSERT_EQ(wav.size(), 44u + 4u * static_cast<uint64_t>(c.written));
        EXPECT_EQ(number_of(&wav[44]), c.first) << c.start << "," << c.count;
        // The last four bytes are the last frame: {4, 2} writes frames 4 and 5, so this reads 4 +
        // 2 - 1 = 5.
        EXPECT_EQ(number_of(&wav[wav.size() - 4]), c.first + c.written - 1);
    }
}

TEST(AudioTraceDump, Refusals)
{
    TempDir dir;
    audio_trace_init();
    const std::string path = (dir / "x.wav").string();
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD, path.c_str(), -1, 0), -1) << "a tap with no frames";
    // From here the tap has frames, so each refusal below comes from the argument under test and
    // not from an empty tap.
    write_numbered(AUDIO_TAP_CD, 0, 4);
    EXPECT_EQ(audio_trace_dump_wav(4, path.c_str(), -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(-1, path.c_str(), -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD, nullptr, -1, 0), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD, "", -1, 0), -1);
    // The parent directory does not exist, and the dump fails rather than creating it.
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD, (dir / "missing" / "x.wav").c_str(), -1, 0), -1);
    EXPECT_FALSE(std::filesystem::exists(path));

    // The same tap and path now succeed, which shows that the refusals left the four frames in
    // place.
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD, path.c_str(), -1, 0), 4);
    EXPECT_EQ(test_support::read_bytes(path).size(), 44u + 16u);
}

TEST(AudioTraceDump, AWriteThatFailsLeavesTheEarlierFile)
{
    TempDir dir;
    audio_trace_init();
    // 100,000 frames need 400,044 bytes, well above the 65,536 allowed below.
    write_numbered(AUDIO_TAP_OUTPUT, 0, 100'000);
    const std::string path = (dir / "out.wav").string();
    test_support::write_file(path, "earlier");

    // A file-size limit below the dump's size makes a write fail part-way.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Copying the old limits keeps the hard limit as it was; lowering that too could make it
    // impossible to raise the soft limit again.
    rlimit small = old;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int64_t written = audio_trace_dump_wav(AUDIO_TAP_OUTPUT, path.c_str(), -1, 0);
    // The limit holds for the whole process, so it is put back before the result is checked; other
    // file output would be cut short as well.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);

    EXPECT_EQ(written, -1);
    // The old content survives, so the destination must not be truncated before the new data has
    // been written in full.
    EXPECT_EQ(test_support::read_file(path), "earlier");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << "no temporary file is left behind";
}

}  // namespace
