// Registered native functions: when their code still matches RAM, which one an entry or an
// address inside their ranges finds, and what writes and restores do to them.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "tests/overlay/overlay_test_libs.h"

namespace {

// Empty bodies, as no test here runs a registered function; the two serve as distinct, non-null
// function pointers.
void cand_body_a(CPUState*) {}
void cand_body_b(CPUState*) {}

// Lookups take this physical form, while manifest records and CPU writes use the same address with
// 0x80000000 added: 0x20000 becomes 0x80020000.
constexpr uint32_t kCandCode = 0x20000;  // physical

// Copies straight into RAM, past psx_write_word, so write tracking sees nothing. Use it to lay
// down code before registering it or after a reset; a change that a candidate should notice has to
// go through psx_write_word.
void put_words(uint32_t phys, const std::vector<uint32_t>& words)
{
    std::memcpy(memory_get_ram_ptr() + phys, words.data(), words.size() * 4);
}

// Takes physical addresses and sets the high bit itself. The ranges are stored in the order given,
// and the caller must keep their number within the record's fixed arrays. The checksum covers the
// bytes of all ranges together, so it has to be computed over them in that same order.
OverlayManifestEntry cand_record(uint32_t entry, std::vector<std::pair<uint32_t, uint32_t>> ranges, uint32_t checksum)
{
    OverlayManifestEntry r{};
    r.entry = entry | 0x80000000u;
    r.checksum = checksum;
    r.has_function_line = 1;
    for (const auto& [start, len] : ranges) {
        r.range_start[r.range_count] = start | 0x80000000u;
        r.range_length[r.range_count] = len;
        ++r.range_count;
    }
    return r;
}

// A function of `len` bytes at `phys` whose checksum is what RAM holds there now.
int register_here(uint32_t phys, uint32_t len, int tier = OVERLAY_TIER_GCC, OverlayNativeFn fn = cand_body_a)
{
    // The checksum is taken at the time of the call, so the code must already be in RAM; words put
    // there later would leave the function stale.
    const OverlayManifestEntry r = cand_record(phys, {{phys, len}}, overlay_test::ram_crc(phys, len));
    return overlay_candidate_register(0, tier, r.entry, fn, &r);
}

// Each test gets a newly initialised cache, so candidate numbers and counters start afresh. When
// init() fails, the assertion in SetUp keeps the test body from running.
class OverlayCandidates : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(cache_.init()) << overlay_loader_last_msg(); }
    overlay_test::LoaderCache cache_;
};

}  // namespace

TEST_F(OverlayCandidates, DelaySlotsStayInsideTheRanges)
{
    constexpr uint32_t NOP = 0;
    constexpr uint32_t JR_RA = 0x03E00008;
    constexpr uint32_t JALR = 0x0040F809;       // jalr $2
    constexpr uint32_t BEQ = 0x10000004;
    constexpr uint32_t J = 0x08000000;
    constexpr uint32_t BGEZAL = 0x04110002;     // REGIMM rt 17
    constexpr uint32_t BLTZL = 0x04020002;      // REGIMM rt 2: not on this CPU
    constexpr uint32_t BEQL = 0x50000002;       // branch-likely
    constexpr uint32_t BC1F = 0x45000002;       // coprocessor branch
    constexpr uint32_t MFC2 = 0x48020000;       // coprocessor move: fine
    // The word after a branch or jump is its delay slot and must be covered by a range too. For
    // example, with BEQ at offset 0 the slot is at offset 4: ranges {0,4} and {4,4} cover it,
    // while {0,4} and {8,4} leave it out, and the set is refused.
    const struct {
        const char* what;
        std::vector<uint32_t> words;
        std::vector<std::pair<uint32_t, uint32_t>> ranges;  // offsets from kCandCode
        int ok;
    } cases[] = {
        {"straight code", {NOP, NOP}, {{0, 8}}, 1},
        {"return with its slot", {JR_RA, NOP}, {{0, 8}}, 1},
        {"call through a register", {JALR, NOP}, {{0, 8}}, 1},
        {"branch in the last word", {NOP, BEQ}, {{0, 8}}, 0},
        {"slot in the next range", {BEQ, NOP}, {{0, 4}, {4, 4}}, 1},
        {"slot in a gap between ranges", {BEQ, NOP, NOP}, {{0, 4}, {8, 4}}, 0},
        {"branch in a delay slot", {J, BEQ, NOP}, {{0, 12}}, 0},
        {"linking REGIMM branch", {BGEZAL, NOP}, {{0, 8}}, 1},
        {"unknown REGIMM form", {BLTZL, NOP}, {{0, 8}}, 0},
        {"branch-likely", {NOP, BEQL, NOP}, {{0, 12}}, 0},
        {"coprocessor branch", {BC1F, NOP}, {{0, 8}}, 0},
        {"coprocessor move", {MFC2, NOP}, {{0, 8}}, 1},
        {"unaligned range", {NOP, NOP}, {{2, 4}}, 0},
        {"empty range", {NOP}, {{0, 0}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left, since the cases differ in length. 64 bytes are 16
        // words, far more than the longest case uses.
        std::memset(memory_get_ram_ptr() + kCandCode, 0, 64);
        put_words(kCandCode, c.words);
        std::vector<uint32_t> starts;
        std::vector<uint32_t> lengths;
        for (const auto& [off, len] : c.ranges) {
            starts.push_back(0x80000000u | (kCandCode + off));
            lengths.push_back(len);
        }
        EXPECT_EQ(ranges_delay_slots_hashed(starts.data(), lengths.data(), int(starts.size())), c.ok);
    }
    // The last word of the 2 MiB RAM: 0x1FFFFC + 4 is exactly 0x200000, which is still allowed,
    // while 8 bytes would end at 0x200004. The address is passed without the high bit, so both
    // forms are accepted.
    const uint32_t start = 0x1FFFFC;
    const uint32_t four = 4;
    const uint32_t eight = 8;
    EXPECT_EQ(ranges_delay_slots_hashed(&start, &four, 1), 1);
    EXPECT_EQ(ranges_delay_slots_hashed(&start, &eight, 1), 0) << "past the end of RAM";
    // A function with no ranges has nothing to check and is refused rather than passed.
    EXPECT_EQ(ranges_delay_slots_hashed(&start, &four, 0), 0);
}

TEST_F(OverlayCandidates, ChangedBytesGoStaleAndTheSameBytesBackAreValidAfterOneCheck)
{
    put_words(kCandCode, {0x24020001, 0x03E00008, 0});  // li v0,1; jr ra; nop
    const int ci = register_here(kCandCode, 12);
    ASSERT_GE(ci, 0);
    EXPECT_EQ(overlay_candidate(ci)->state, OVERLAY_CAND_VALID);
    EXPECT_EQ(overlay_loader_registered_count(), 1);

    // Counters are compared with this snapshot, because registering the function may already have
    // moved them.
    const OverlayCandidateStats s0 = overlay_candidate_stats();
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    OverlayCandidateStats s = overlay_candidate_stats();
    EXPECT_EQ(s.gen_fastpath - s0.gen_fastpath, 2u) << "no write since the check: no hashing";
    EXPECT_EQ(s.rehashes, s0.rehashes);

    // Goes through the CPU write path, which is what makes the next lookup distrust its earlier
    // check.
    psx_write_word(0x80000000u | kCandCode, 0x24020002);  // li v0,2
    EXPECT_EQ(overlay_find_exact(kCandCode), -1) << "the interpreter runs it";
    EXPECT_EQ(overlay_candidate(ci)->state, OVERLAY_CAND_STALE);
    s = overlay_candidate_stats();
    // The write itself doesn't hash; the first lookup after it does, once, and finds the mismatch.
    EXPECT_EQ(s.rehashes - s0.rehashes, 1);
    EXPECT_EQ(s.invalidations, 1);
    EXPECT_EQ(s.valid_count, 0);
    EXPECT_EQ(overlay_find_exact(kCandCode), -1);
    EXPECT_EQ(overlay_candidate_stats().rehashes, s.rehashes) << "still stale, nothing written: no hashing";

    psx_write_word(0x80000000u | kCandCode, 0x24020001);
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    s = overlay_candidate_stats();
    // Two since the snapshot: one check that found the change and one that found the old bytes
    // back.
    EXPECT_EQ(s.rehashes - s0.rehashes, 2) << "one full check";
    EXPECT_EQ(s.revalidations, 1);
    EXPECT_EQ(s.valid_count, 1);
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    EXPECT_EQ(overlay_candidate_stats().rehashes, s.rehashes) << "then the fast path again";
}

TEST_F(OverlayCandidates, CodeLoadedAfterTheLibraryBecomesValid)
{
    const std::vector<uint32_t> code = {0x24020001, 0x03E00008, 0};
    const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(code.data()),
                                     reinterpret_cast<const uint8_t*>(code.data()) + 12);
    // The checksum is computed from the local copy, because RAM doesn't hold the code yet.
    // Registration still succeeds, and the candidate simply starts out stale.
    const OverlayManifestEntry r = cand_record(kCandCode, {{kCandCode, 12}}, crc32_compute(bytes.data(), 12));
    const int ci = overlay_candidate_register(0, OVERLAY_TIER_GCC, r.entry, cand_body_a, &r);
    EXPECT_EQ(overlay_candidate(ci)->state, OVERLAY_CAND_STALE);
    EXPECT_EQ(overlay_find_exact(kCandCode), -1);
    // Written word by word as a running program would do it, so that the stale candidate is due
    // for a new check at the next lookup.
    for (size_t i = 0; i < code.size(); ++i) {
        psx_write_word(0x80000000u | (kCandCode + 4 * uint32_t(i)), code[i]);
    }
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
}

TEST_F(OverlayCandidates, HigherTierFirstWhateverTheOrder)
{
    for (bool gcc_first : {true, false}) {
        SCOPED_TRACE(gcc_first ? "gcc registered first" : "tcc registered first");
        // Each round uses its own address, so candidates left from the first round don't join the
        // second one's chain.
        const uint32_t at = gcc_first ? 0x30000 : 0x31000;
        const int first = register_here(at, 8, gcc_first ? OVERLAY_TIER_GCC : OVERLAY_TIER_TCC);
        const int second = register_here(at, 8, gcc_first ? OVERLAY_TIER_TCC : OVERLAY_TIER_GCC);
        const int gcc = gcc_first ? first : second;
        const int tcc = gcc_first ? second : first;
        // The chain for an entry is kept sorted at registration, so a lookup can take the first
        // valid candidate it meets and need not compare tiers.
        EXPECT_EQ(overlay_exact_chain_head(at), gcc);
        EXPECT_EQ(overlay_candidate(gcc)->next_same_entry, tcc);
        EXPECT_EQ(overlay_find_exact(at), gcc);
        // Within a tier the newest comes first.
        const int newer_gcc = register_here(at, 8, OVERLAY_TIER_GCC);
        // The chain is now the newer gcc function, the older gcc one, then tcc.
        EXPECT_EQ(overlay_exact_chain_head(at), newer_gcc);
        EXPECT_EQ(overlay_candidate(newer_gcc)->next_same_entry, gcc);
    }
    EXPECT_EQ(overlay_loader_is_candidate(0x80030000u), 1);
    // 0x80030004 lies inside the 8-byte function but isn't an entry, so the exact test says no;
    // the unaligned 0x80030002 is refused too.
    EXPECT_EQ(overlay_loader_is_candidate(0x80030004u), 0);
    EXPECT_EQ(overlay_loader_is_candidate(0x80030002u), 0);
}

TEST_F(OverlayCandidates, RangeEntryPrefersTheHigherTierThenTheNewest)
{
    const int older = register_here(0x40000, 0x40, OVERLAY_TIER_TCC);
    EXPECT_EQ(overlay_find_by_range(0x40010), older);
    // The end is exclusive: 0x40000 + 0x40 is 0x40040, the first address outside.
    EXPECT_EQ(overlay_find_by_range(0x40040), -1) << "past the range";
    const int newer = register_here(0x40000, 0x40, OVERLAY_TIER_TCC);
    EXPECT_EQ(overlay_find_by_range(0x40010), newer);
    const int gcc = register_here(0x40000, 0x20, OVERLAY_TIER_GCC);
    EXPECT_EQ(overlay_find_by_range(0x40010), gcc);
    // The gcc function ends at 0x40020, so tier matters only among the functions that contain the
    // address; of the two tcc ones the newer wins.
    EXPECT_EQ(overlay_find_by_range(0x40030), newer) << "only the tcc functions reach that far";

    // Code that does not begin at its entry is never entered in the middle.
    const OverlayManifestEntry r =
        cand_record(0x50010, {{0x50000, 0x40}}, overlay_test::ram_crc(0x50000, 0x40));
    // The range starts at 0x50000 but the entry is 0x50010. Such a function is found by its exact
    // entry and refused for any other address in its range.
    const int mid = overlay_candidate_register(0, OVERLAY_TIER_GCC, r.entry, cand_body_b, &r);
    ASSERT_GE(mid, 0);
    EXPECT_EQ(overlay_find_by_range(0x50020), -1);
    EXPECT_EQ(overlay_find_exact(0x50010), mid);

    // A remembered answer is not trusted once the code changed.
    psx_write_word(0x80040004u, 0x24020005);
    // The changed word at 0x40004 lies in all three functions registered at 0x40000, so none of
    // them is left to fall back on.
    EXPECT_EQ(overlay_find_by_range(0x40010), -1);
}

TEST_F(OverlayCandidates, ExhaustedRangeLinksStillFindEveryCandidate)
{
    // Sixteen 8-byte ranges, each straddling its own page boundary (every other one, so no two
    // share a page): 32 links per candidate.
    constexpr uint32_t PER = 16;
    // Picks 16 neighbouring boundaries, wrapping after 255. Number 0 gives 0xFFC to 0x1003,
    // touching pages 0 and 1, and number 254 starts at 0x1FCFFC, still inside RAM.
    auto straddling = [](uint32_t k) {
        OverlayManifestEntry r{};
        r.has_function_line = 1;
        std::vector<uint32_t> starts;
        for (uint32_t i = 0; i < PER; ++i) {
            starts.push_back((2 * ((k * PER + i) % 255) + 1) * 0x1000 - 4);
        }
        // The wrap can break the order: candidate 15 takes numbers 240 to 254 and then 0, whose
        // range has to move to the front. The entry is then taken from the first range.
        std::sort(starts.begin(), starts.end());
        for (uint32_t s : starts) {
            r.range_start[r.range_count] = 0x80000000u | s;
            r.range_length[r.range_count] = 8;
            ++r.range_count;
        }
        r.entry = r.range_start[0];
        return r;
    };
    // All ranges lie in zeroed RAM, so one checksum over 16 times 8 = 128 zero bytes serves every
    // candidate.
    const uint32_t zeros_crc = crc32_compute(std::vector<uint8_t>(PER * 8).data(), PER * 8);
    // Each candidate uses 32 links, so this many fill the table exactly, without an overflow; the
    // next registration is the first to find no room.
    const uint32_t fill = OVERLAY_RANGE_LINK_CAP / (2 * PER);
    int last_linked = -1;
    for (uint32_t k = 0; k < fill; ++k) {
        OverlayManifestEntry r = straddling(k);
        r.checksum = zeros_crc;
        last_linked = overlay_candidate_register(0, OVERLAY_TIER_GCC, r.entry, cand_body_a, &r);
        ASSERT_GE(last_linked, 0);
    }
    EXPECT_EQ(overlay_loader_range_link_count(), OVERLAY_RANGE_LINK_CAP);
    EXPECT_EQ(overlay_loader_range_index_overflow(), 0);
    // An 8-byte function away from every page boundary, linked nowhere.
    const OverlayManifestEntry lone = cand_record(0x1F0100, {{0x1F0100, 8}}, overlay_test::ram_crc(0x1F0100, 8));
    const int unlinked = overlay_candidate_register(0, OVERLAY_TIER_TCC, lone.entry, cand_body_b, &lone);
    ASSERT_GE(unlinked, 0);
    EXPECT_EQ(overlay_loader_range_index_overflow(), 1);
    EXPECT_EQ(overlay_candidate(unlinked)->state, OVERLAY_CAND_VALID);
    EXPECT_EQ(overlay_find_by_range(0x1F0104), unlinked) << "found by scanning the whole table";
    // Six bytes into an 8-byte range that starts 4 bytes before a boundary is 2 bytes past it, so
    // the lookup has to go through the link of the second page.
    const uint32_t in_last = overlay_candidate(last_linked)->range_start[3] + 6;
    const int found = overlay_find_by_range(in_last);
    ASSERT_GE(found, 0);
    // Boundaries are reused after 255, so several candidates may cover this address. The test
    // therefore accepts whichever is found, provided one of its ranges starts 6 bytes before the
    // address.
    EXPECT_NE(std::find(overlay_candidate(found)->range_start, overlay_candidate(found)->range_start + PER, in_last - 6),
              overlay_candidate(found)->range_start + PER);
}

TEST_F(OverlayCandidates, AWriteIntoARunningFunctionBlacklistsItForGood)
{
    put_words(kCandCode, {0x24020001, 0x03E00008, 0});
    const int running = register_here(kCandCode, 12);
    const int idle = register_here(kCandCode + 0x100, 8);
    // Marks the function as running. Between push and pop, a write into its ranges counts as the
    // function changing itself.
    overlay_active_push(running);
    psx_write_word(0x80000000u | (kCandCode + 0x100), 0x1234);  // not the running one's code
    EXPECT_EQ(overlay_candidate(running)->state, OVERLAY_CAND_VALID);
    psx_write_word(0x80000000u | (kCandCode + 4), 0x03E00008);  // the same bytes, still a write
    // Popping doesn't lift the verdict: the candidate is still blacklisted after it has stopped
    // running.
    overlay_active_pop();
    EXPECT_EQ(overlay_candidate(running)->state, OVERLAY_CAND_BLACKLISTED);
    EXPECT_EQ(std::string(overlay_loader_last_msg()), "blacklist self-mod entry 0x00020000 (write 0x00020004)");
    const OverlayCandidateStats s = overlay_candidate_stats();
    EXPECT_EQ(s.selfmod, 1);
    EXPECT_EQ(s.last_write_addr, 0x20004u);
    EXPECT_EQ(s.last_write_size, 4u);
    // The bytes in RAM still match the checksum, so this miss comes from the blacklist and not
    // from a failed check.
    EXPECT_EQ(overlay_find_exact(kCandCode), -1);
    EXPECT_EQ(overlay_find_by_range(kCandCode + 4), -1);
    EXPECT_EQ(overlay_find_exact(kCandCode + 0x100), -1) << "its bytes changed";
    psx_write_word(0x80000000u | (kCandCode + 0x100), 0);
    // The idle function was merely stale, so putting its old word back makes it valid again,
    // unlike the blacklisted one.
    EXPECT_EQ(overlay_find_exact(kCandCode + 0x100), idle);
}

TEST_F(OverlayCandidates, RestoredAndRebootedRamIsCheckedInFull)
{
    put_words(kCandCode, {0x24020001, 0x03E00008, 0});
    const int ci = register_here(kCandCode, 12);
    const int other = register_here(0x60000, 8);
    const int32_t rehashes = overlay_candidate_stats().rehashes;
    // A restore replaces RAM without individual writes being seen, so every earlier check has to
    // be dropped, even where the bytes turn out the same.
    overlay_watch_invalidate_after_ram_restore();  // identical bytes
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    EXPECT_EQ(overlay_find_exact(0x60000), other);
    EXPECT_EQ(overlay_candidate_stats().rehashes - rehashes, 2) << "one full check each";
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    // The third lookup adds nothing to the count, so the check after a restore is paid once per
    // function.
    EXPECT_EQ(overlay_candidate_stats().rehashes - rehashes, 2);

    // A boot clears RAM and the page watch; the loader's pages are watched again.
    dirty_ram_reset_for_boot();
    // The boot cleared the code, so it is laid down again, bypassing write tracking. The candidate
    // survived the reset and matches once more without being registered again.
    put_words(kCandCode, {0x24020001, 0x03E00008, 0});
    EXPECT_EQ(overlay_find_exact(kCandCode), ci);
    psx_write_word(0x80000000u | kCandCode, 0x24020003);
    EXPECT_EQ(overlay_find_exact(kCandCode), -1) << "a write after the boot is seen";
}
