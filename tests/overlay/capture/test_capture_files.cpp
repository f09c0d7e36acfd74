// The capture file's exact bytes, the additive store, the latest file and the durable history.
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "tests/overlay/capture/capture_fixture.h"

using namespace capture_test;

namespace {

// A small picture: runs in the first zone, across the zone border at page 16 and at the end of
// RAM, and a page of the page bitmap without any executed word.
struct Picture {
    std::vector<uint8_t> ram = std::vector<uint8_t>(CAPTURE_RAM_BYTES);
    std::vector<uint8_t> exec = std::vector<uint8_t>(CAPTURE_BITMAP_BYTES);
    std::vector<uint8_t> dispatch = std::vector<uint8_t>(CAPTURE_BITMAP_BYTES);
    uint32_t pages[CAPTURE_PAGE_WORDS] = {};

    Picture()
    {
        for (uint32_t a = 0; a < CAPTURE_RAM_BYTES; ++a) {
            // Mixing in a >> 9 makes neighbouring 512-byte blocks differ, so bytes taken from a
            // wrong offset show up. At 0x1000 the shift gives 8, so the bytes there start 08 09
            // 0A.
            ram[a] = uint8_t(a ^ (a >> 9));
        }
        for (uint32_t p : {1u, 15u, 16u, 0x50u, 511u}) {
            // The word is the page divided by 32 and the bit is the remainder: page 0x50 (80) is
            // word 2, bit 16.
            pages[p / 32] |= 1u << (p & 31);
        }
        // 0xFFFC and 0x10000 are adjacent words on either side of the border between pages 15 and
        // 16. Page 0x50 gets no word.
        for (uint32_t a : {0x1000u, 0x1004u, 0xFFFCu, 0x10000u, 0x1FFFFCu}) {
            set_bit(exec.data(), a);
        }
        for (uint32_t a : {0x1000u, 0x10000u, 0x1FFFFCu}) {
            set_bit(dispatch.data(), a);
        }
    }
    // Commits the picture through the real write path on the calling thread. The result is the
    // signature of the capture's bytes, or 0 when the write failed.
    uint64_t commit(uint64_t sequence, const char* reason = "autocap") const
    {
        return write_and_commit_snapshot(CAPTURE_PAGE_WORDS, pages, dispatch.data(), exec.data(), ram.data(), reason,
                                         sequence);
    }
};

class CaptureFiles : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
        // The tests commit on their own thread and compare exact folder listings, so the
        // background writer is stopped first.
        preserve_writer_stop();
    }
    // The store folder is named after the latest file with ".d" added; the addendum's name does
    // not follow the capture's name.
    fs::path store() const { return dir / "overlay_captures.json.d"; }
    std::string addendum() const { return test_support::read_file(dir / "overlay_captures.addendum.jsonl"); }
};

// Must match the way the store names its entries: upper case, padded with zeros to 16 digits. The
// buffer has one more character for the closing zero.
std::string hex16(uint64_t v)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

TEST_F(CaptureFiles, CaptureFileMatchesTheGoldenBytes)
{
    const Picture pic;
    const std::string path = (dir / "capture.json").string();
    ASSERT_EQ(write_json_snapshot(path.c_str(), CAPTURE_PAGE_WORDS, pic.pages, pic.dispatch.data(), pic.exec.data(),
                                  pic.ram.data()),
              1);
    const std::string golden =
        test_support::read_file(fs::path(KESTRAVIN_SOURCE_DIR) / "tests/overlay/capture/capture_golden.json");
    ASSERT_FALSE(golden.empty());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files in full.
    EXPECT_TRUE(test_support::read_file(path) == golden) << "differs from tests/overlay/capture/capture_golden.json";

    // The executed bits are still set here, but no page bit is. The page bitmap decides what is
    // looked at, so the result is a valid empty array and still a success.
    const uint32_t none[CAPTURE_PAGE_WORDS] = {};
    ASSERT_EQ(write_json_snapshot(path.c_str(), CAPTURE_PAGE_WORDS, none, pic.dispatch.data(), pic.exec.data(),
                                  pic.ram.data()),
              1);
    EXPECT_EQ(test_support::read_file(path), "[\n\n]\n");
}

TEST_F(CaptureFiles, SameBytesTwiceMakeOneStoreEntryAndOneHistoryLine)
{
    overlay_capture_configure_history(1, nullptr, "GAME");
    Picture pic;
    const uint64_t sig = pic.commit(1);
    ASSERT_NE(sig, 0u);
    EXPECT_EQ(sig, capture_file_sig(capture_path.c_str()));
    // The sequence number is not part of the capture's bytes: commit 2 gets the same signature,
    // finds the stored entry equal and adds no history line.
    EXPECT_EQ(pic.commit(2), sig);
    EXPECT_EQ(names_in(store()), std::vector<std::string>{hex16(sig) + ".json"});
    EXPECT_EQ(lines_of(addendum()).size(), 1u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"overlay_captures.addendum.jsonl",
                                                              "overlay_captures.json", "overlay_captures.json.d"}))
        << "no temporary file is left";

    // The byte is on an executed page, so it is part of the captured bytes and changes the
    // signature.
    pic.ram[0x1000] ^= 0xFF;
    const uint64_t other = pic.commit(3);
    EXPECT_NE(other, sig);
    EXPECT_EQ(names_in(store()).size(), 2u);
    EXPECT_EQ(lines_of(addendum()).size(), 2u);
    EXPECT_EQ(capture_file_sig(capture_path.c_str()), other);
}

TEST_F(CaptureFiles, SignatureCollisionGetsASuffix)
{
    const Picture pic;
    // The probe is written without a commit, only to learn the signature. The store stays empty,
    // so other contents can be planted under the name this capture would take.
    const std::string probe = (dir / "probe.json").string();
    ASSERT_EQ(write_json_snapshot(probe.c_str(), CAPTURE_PAGE_WORDS, pic.pages, pic.dispatch.data(),
                                  pic.exec.data(), pic.ram.data()),
              1);
    const uint64_t sig = capture_file_sig(probe.c_str());
    fs::create_directories(store());
    test_support::write_file(store() / (hex16(sig) + ".json"), "someone else's capture");

    // The caller still gets the plain signature; only the entry's file name carries the "-1". An
    // entry counts as the same capture by its contents, not by its name.
    ASSERT_EQ(pic.commit(1), sig);
    EXPECT_EQ(test_support::read_file(store() / (hex16(sig) + ".json")), "someone else's capture");
    EXPECT_EQ(test_support::read_file(store() / (hex16(sig) + "-1.json")), test_support::read_file(probe));
    // The second commit passes over the foreign entry, finds "-1" equal and stops there, so no
    // "-2" appears.
    ASSERT_EQ(pic.commit(2), sig);
    EXPECT_EQ(names_in(store()).size(), 2u) << "the suffixed entry is found equal";
}

TEST_F(CaptureFiles, OlderSequenceNeverReplacesTheLatest)
{
    Picture pic;
    const uint64_t newer = pic.commit(5);
    pic.ram[0x1004] ^= 0x55;
    // Sequence 3 arrives after 5, as a late write would. It must succeed and be stored without
    // touching the latest file.
    const uint64_t older = pic.commit(3);
    ASSERT_NE(older, 0u);
    EXPECT_EQ(capture_file_sig(capture_path.c_str()), newer);
    EXPECT_EQ(names_in(store()).size(), 2u) << "the older capture still enters the store";
    // Applied on top of the 0x55 change, this gives a third content that differs from both earlier
    // ones.
    pic.ram[0x1004] ^= 0x0F;
    const uint64_t next = pic.commit(6);
    EXPECT_EQ(capture_file_sig(capture_path.c_str()), next);
}

TEST_F(CaptureFiles, HistoryLinesEmbedOrNameTheCapture)
{
    // A line cut off inside a string and without a newline, as an interrupted append leaves it.
    // The next append must first end this line, or its own record would be joined to the broken
    // one.
    const std::string torn = "{\"schema\":\"kestravin overlay capture addendum v1\",\"game\":\"GA";
    test_support::write_file(dir / "overlay_captures.addendum.jsonl", torn);
    overlay_capture_configure_history(1, nullptr, "SLUS-012.34/x");
    Picture pic;
    const uint64_t sig = pic.commit(1, "preserve-outgoing");
    std::vector<std::string> lines = lines_of(addendum());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], torn) << "the torn line was closed off";
    const std::string& line = lines[1];
    // In the game's name the dot and the slash become underscores, while the dash stays. The
    // session value is not compared because the head stops before it.
    const std::string head = "{\"schema\":\"kestravin overlay capture addendum v1\",\"game\":\"SLUS-012_34_x\",\"session\":\"";
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 200);
    // Without a persist folder the rows are embedded in the line. Size 4100 is page 1 plus one
    // word, and "CAkKCwwN" is base64 for 08 09 0A 0B 0C 0D, the picture's first bytes at 0x1000.
    const std::string body = "\",\"sequence\":1,\"reason\":\"preserve-outgoing\",\"fnv64\":\"" + hex16(sig) +
                             "\",\"captures\":[{\"schema\":\"kestravin overlay capture v2\",\"load_addr\":\"0x80001000\","
                             "\"size\":4100,\"bytes_b64\":\"CAkKCwwN";
    EXPECT_NE(line.find(body), std::string::npos) << line.substr(0, 300);
    // The last row is the run at the end of RAM, whose single executed word is also its dispatch
    // entry and its seed.
    const std::string tail = "\"executed_pcs\":[\"0x801FFFFC\"],\"dispatch_entry_pcs\":[\"0x801FFFFC\"],"
                             "\"function_entry_pcs\":[],\"seeds\":[\"0x801FFFFC\"]}]}";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    EXPECT_EQ(addendum().back(), '\n');

    // With a persist folder the line names an immutable copy; the path is escaped as JSON.
    const fs::path persist = dir / "keep\"s";
    fs::create_directories(persist);
    overlay_capture_configure_history(1, persist.c_str(), nullptr);
    // Without a changed byte the commit would repeat known contents and add no history line.
    pic.ram[0x1000] ^= 1;
    const uint64_t sig2 = pic.commit(2);
    lines = lines_of(addendum());
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::string> kept = names_in(persist);
    ASSERT_EQ(kept.size(), 1u);
    // A null game name is written as UNKNOWN.
    EXPECT_EQ(kept[0].substr(0, 8), "UNKNOWN_");
    // The suffix has 6 + 16 + 5 = 27 characters. Its number is 0001 although this commit has
    // sequence 2, so it is not the sequence. The part between prefix and suffix is left unchecked.
    EXPECT_EQ(kept[0].substr(kept[0].size() - 27), "_0001_" + hex16(sig2) + ".json");
    EXPECT_EQ(test_support::read_file(persist / kept[0]), test_support::read_file(capture_path));
    std::string escaped = (persist / kept[0]).string();
    escaped.replace(escaped.find('"'), 1, "\\\"");
    EXPECT_NE(lines[2].find("{\"schema\":\"kestravin overlay capture addendum v2\""), std::string::npos);
    // The 14 extra characters are the 12 of the key with its colon and opening quote, plus the
    // closing quote and brace.
    EXPECT_EQ(lines[2].substr(lines[2].size() - escaped.size() - 14), "\"snapshot\":\"" + escaped + "\"}");
}

TEST_F(CaptureFiles, PathRulesAndTheWorkingFolder)
{
    // One character over the limit is refused without any change; exactly the limit is accepted. A
    // null path goes back to the default name.
    EXPECT_EQ(overlay_capture_set_path(std::string(CAPTURE_PATH_MAX + 1, 'a').c_str()), 0);
    EXPECT_EQ(std::string(overlay_capture_path()), capture_path) << "the old path stays";
    ASSERT_EQ(overlay_capture_set_path(std::string(CAPTURE_PATH_MAX, 'a').c_str()), 1);
    ASSERT_EQ(overlay_capture_set_path(nullptr), 1);
    EXPECT_EQ(std::string(overlay_capture_path()), "overlay_captures.json");

    // A path without a folder puts everything, the addendum included, in the working folder.
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    ASSERT_EQ(overlay_capture_set_path("caps.json"), 1);
    preserve_writer_stop();
    overlay_capture_configure_history(1, nullptr, "G");
    const uint64_t sig = Picture().commit(1);
    // The working folder belongs to the whole process, so it is put back before the results are
    // checked.
    fs::current_path(before);
    EXPECT_NE(sig, 0u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"caps.json", "caps.json.d",
                                                              "overlay_captures.addendum.jsonl"}));
}

// A write that fails half-way (the disk fills) leaves the latest file and the store as they were,
// and no temporary behind.
TEST_F(CaptureFiles, FailedWriteKeepsThePreviousCapture)
{
    Picture pic;
    const uint64_t first = pic.commit(1);
    ASSERT_NE(first, 0u);
    const std::string before = test_support::read_file(capture_path);

    // Writing past the file size limit raises SIGXFSZ, which by default ends the process. When it
    // is ignored, the write returns an error instead, as on a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Page 1 alone takes 5468 base64 characters, so the whole capture is well over 8192 bytes and
    // the write fails part way. Only the soft limit is lowered, so it can be raised again without
    // privileges.
    small.rlim_cur = 8192;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // New contents, so that the unchanged store below comes from the failed write and not from a
    // repeated capture.
    pic.ram[0x1000] ^= 1;
    const uint64_t second = pic.commit(2);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, SIG_DFL);

    EXPECT_EQ(second, 0u);
    EXPECT_TRUE(test_support::read_file(capture_path) == before);
    EXPECT_EQ(names_in(store()).size(), 1u);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"overlay_captures.json", "overlay_captures.json.d"}));
}
