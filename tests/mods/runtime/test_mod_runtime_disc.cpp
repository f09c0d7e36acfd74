/*
 * Checks how a plan's disc writes and overlays are indexed by sector and laid over sectors as they
 * are read. Sectors are generated from a formula, so a test can patch a fresh copy and list just
 * the bytes that changed. A plan goes in through mod_runtime_use_plan_for_test() and shows in
 * reads once mod_runtime_enable_disc_patches() has been called. Guards are checked when a sector
 * is read, and one mismatch turns the plan off for the reads that follow. The last test goes
 * through the disc reader and an image file instead of calling the patch function itself.
 */
#include <gtest/gtest.h>

#include "cdrom/iso_reader_c.h"
#include "tests/mods/runtime/mod_runtime_test_util.h"
#include "tests/support/temp_files.h"

using namespace mod_runtime_test;

namespace {

using Bytes = std::vector<uint8_t>;
using Index = std::map<uint32_t, std::vector<uint64_t>>;

constexpr size_t kRaw = 2352;
constexpr size_t kUser = 2048;

// The stock user byte k of sector `lba`.
uint8_t user_byte(uint32_t lba, size_t k) { return uint8_t(lba * 31 + k * 7 + 1); }

// A raw sector of the given mode; `form2` sets the Form 2 bit of a Mode 2 subheader.
Bytes raw_sector(uint32_t lba, uint8_t mode, bool form2 = false)
{
    Bytes s(kRaw, 0);
    // Bytes 0 and 11 of the sync pattern stay zero. The address bytes 12 to 14 are zero too, and a
    // raw write in a later test uses that as its guard.
    for (size_t k = 1; k < 11; ++k) {
        s[k] = 0xFF;   // sync
    }
    s[15] = mode;
    // The subheader is stored twice, at 16 and at 20, and its third byte carries the form bit, so
    // both copies are set alike.
    s[16 + 2] = s[20 + 2] = form2 ? 0x28 : 0x08;
    for (size_t k = 0; k < kUser; ++k) {
        // User data starts after 12 sync, 4 header and 8 subheader bytes. The same layout is used
        // for Mode 1, where only a known stock sector to compare with is needed.
        s[24 + k] = user_byte(lba, k);
    }
    return s;
}

Bytes user_sector(uint32_t lba)
{
    const Bytes raw = raw_sector(lba, 2);
    return Bytes(raw.begin() + 24, raw.begin() + 24 + kUser);
}

Bytes read_user(uint32_t lba)
{
    Bytes b = user_sector(lba);
    // The second argument selects the read form: 0 for a 2048-byte user sector, 1 for a raw one.
    mod_runtime_patch_disc_sector(lba, 0, b.data(), int(b.size()));
    return b;
}

Bytes read_raw(uint32_t lba, uint8_t mode = 2, bool form2 = false)
{
    Bytes b = raw_sector(lba, mode, form2);
    mod_runtime_patch_disc_sector(lba, 1, b.data(), int(b.size()));
    return b;
}

// The bytes of `b` that differ from `stock`, as (position, value).
std::vector<std::pair<size_t, uint8_t>> changes(const Bytes& b, const Bytes& stock)
{
    std::vector<std::pair<size_t, uint8_t>> out;
    // `stock` must be at least as long as `b`. A byte patched to its stock value does not appear
    // in the result.
    for (size_t k = 0; k < b.size(); ++k) {
        if (b[k] != stock[k]) {
            out.emplace_back(k, b[k]);
        }
    }
    return out;
}

using Changes = std::vector<std::pair<size_t, uint8_t>>;

ModResolution::Write user_write(uint32_t lba, size_t at, Bytes replace)
{
    // The guard follows the write over a sector's end. Four bytes at 2046 of sector 0 are guarded
    // by that sector's bytes 2046 and 2047, then by bytes 0 and 1 of sector 1.
    Bytes guard;
    for (size_t k = 0; k < replace.size(); ++k) {
        guard.push_back(user_byte(lba + uint32_t((at + k) / kUser), (at + k) % kUser));
    }
    return write(ModPatchTarget::disc_user, uint64_t(lba) * kUser + at, guard, std::move(replace));
}

class DiscPatches : public RuntimeTest {};

TEST_F(DiscPatches, SectorIndices)
{
    // The indices hold positions in the plan's full lists, so the user write is number 2 although
    // it is the only one of its target. The executable write appears in neither disc index.
    // Overlay 0 covers 2040 to 2059 and so touches two sectors; overlay 1 fills sector 5 exactly
    // and must not reach sector 6; the empty overlay 2 is listed nowhere.
    mod_runtime_use_plan_for_test(
        plan_of({write(ModPatchTarget::disc_raw, kRaw * 3 + 100, {1, 2}, {3, 4}),
                 write(ModPatchTarget::main_exe, 0x80010000, {1}, {2}), user_write(0, 2046, {9, 9, 9, 9})},
                {overlay(ModPatchTarget::disc_user, 2040, Bytes(20, 0xAA)),
                 overlay(ModPatchTarget::disc_raw, kRaw * 5, Bytes(kRaw, 0xBB)),
                 overlay(ModPatchTarget::disc_raw, 7, {})}),
        0x80010000);
    EXPECT_EQ(mods().raw_write_index, (Index{{3, {0}}}));
    // A write that crosses a sector's end is kept under both sectors.
    EXPECT_EQ(mods().user_write_index, (Index{{0, {2}}, {1, {2}}}));
    EXPECT_EQ(mods().user_overlay_index, (Index{{0, {0}}, {1, {0}}}));
    EXPECT_EQ(mods().raw_overlay_index, (Index{{5, {1}}}));
}

TEST_F(DiscPatches, AUserWriteShowsInCookedAndRawReadsOfAForm1Sector)
{
    mod_runtime_use_plan_for_test(
        plan_of({user_write(16, 10, {0xA0, 0xA1, 0xA2}),
                 write(ModPatchTarget::disc_raw, kRaw * 16 + 12, {0x00, 0x00}, {0x51, 0x52})}),
        0x80010000);
    EXPECT_EQ(read_user(16), user_sector(16)) << "reads before disc patches are enabled are stock";
    EXPECT_EQ(read_raw(16), raw_sector(16, 2));

    mod_runtime_enable_disc_patches();
    EXPECT_EQ(changes(read_user(16), user_sector(16)), (Changes{{10, 0xA0}, {11, 0xA1}, {12, 0xA2}}));
    // User byte 10 is raw byte 24 + 10 = 34. The raw write at 12 and 13 shows only in raw reads,
    // since a cooked sector has no header.
    EXPECT_EQ(changes(read_raw(16), raw_sector(16, 2)),
              (Changes{{12, 0x51}, {13, 0x52}, {34, 0xA0}, {35, 0xA1}, {36, 0xA2}}));
    // Form 2 and Mode 1 sectors hold no 2048-byte user area there: only raw entries apply.
    EXPECT_EQ(changes(read_raw(16, 2, true), raw_sector(16, 2, true)), (Changes{{12, 0x51}, {13, 0x52}}));
    EXPECT_EQ(changes(read_raw(16, 1), raw_sector(16, 1)), (Changes{{12, 0x51}, {13, 0x52}}));
    // Neighbouring sectors are untouched.
    EXPECT_EQ(read_user(15), user_sector(15));
    EXPECT_EQ(read_raw(17), raw_sector(17, 2));
}

TEST_F(DiscPatches, OverlaysArePiecewiseAndWinOverWrites)
{
    mod_runtime_use_plan_for_test(plan_of({user_write(1, 0, {0x01, 0x02, 0x03})},
                                          {overlay(ModPatchTarget::disc_user, 2040, Bytes(20, 0xAA)),
                                           overlay(ModPatchTarget::disc_user, 2048 + 1, {0xBB})}),
                                  0);
    mod_runtime_enable_disc_patches();
    // The first overlay puts 8 of its 20 bytes at the end of sector 0 and the other 12 at the
    // start of sector 1, so byte 12 there is the first stock one.
    Changes last8;
    for (size_t k = 2040; k < 2048; ++k) {
        last8.emplace_back(k, 0xAA);
    }
    EXPECT_EQ(changes(read_user(0), user_sector(0)), last8);
    Bytes one = read_user(1);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 13),
              (Bytes{0xAA, 0xBB, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, user_byte(1, 12)}))
        << "the overlay covers the write; the later overlay covers the earlier one";
}

TEST_F(DiscPatches, AWriteAcrossASectorEndIsCheckedAndWrittenInBothSectors)
{
    mod_runtime_use_plan_for_test(plan_of({user_write(0, 2046, {0x91, 0x92, 0x93, 0x94})}), 0);
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(changes(read_user(0), user_sector(0)), (Changes{{2046, 0x91}, {2047, 0x92}}));
    EXPECT_EQ(changes(read_user(1), user_sector(1)), (Changes{{0, 0x93}, {1, 0x94}}));
    EXPECT_EQ(changes(read_raw(1), raw_sector(1, 2)), (Changes{{24, 0x93}, {25, 0x94}}));

    // The part in the second sector is guarded there too.
    reset();
    ModResolution::Write w = user_write(0, 2046, {0x91, 0x92, 0x93, 0x94});
    // Byte 3 of the guard belongs to byte 1 of sector 1. Sector 0 therefore still passes and is
    // patched, and the plan is rejected only when sector 1 is read. The message gives the place
    // where the write's part in that sector starts, 1+0, not the byte that differs.
    w.expected[3] ^= 0xFF;
    mod_runtime_use_plan_for_test(plan_of({w}), 0);
    mod_runtime_enable_disc_patches();
    EXPECT_EQ(changes(read_user(0), user_sector(0)).size(), 2u);
    const auto logs = captured([] { EXPECT_EQ(read_user(1), user_sector(1)); });
    EXPECT_EQ(logs.second, "kestravin: disc mod plan " + std::string(64, 'c') +
                               " rejected at LBA 1+0 (expected-byte guard failed; disc overlay disabled)\n");
}

TEST_F(DiscPatches, AGuardMismatchRejectsThePlanOnceForTheRun)
{
    ModResolution::Write bad = user_write(16, 10, {0xA0});
    bad.expected[0] ^= 0xFF;
    // The good write at byte 4 comes before the bad one, and an overlay covers byte 0. Neither may
    // show, so a sector's guards have to be settled before any of its bytes change.
    mod_runtime_use_plan_for_test(plan_of({user_write(16, 4, {0x44}), bad, user_write(20, 0, {0x20})},
                                          {overlay(ModPatchTarget::disc_user, 16 * kUser, {0x99})}),
                                  0);
    mod_runtime_enable_disc_patches();
    // Sector 20 has to be read first: this shows that the bad guard in sector 16 has no effect
    // until that sector is read.
    EXPECT_EQ(changes(read_user(20), user_sector(20)).size(), 1u) << "patched before the failure";
    const auto logs = captured([&] {
        EXPECT_EQ(read_user(16), user_sector(16)) << "nothing of the failing sector is changed";
        EXPECT_EQ(read_user(16), user_sector(16));
        EXPECT_EQ(read_raw(16), raw_sector(16, 2));
        EXPECT_EQ(read_user(20), user_sector(20)) << "every later read is stock";
    });
    EXPECT_EQ(logs.first, "");
    EXPECT_EQ(logs.second, "kestravin: disc mod plan " + std::string(64, 'c') +
                               " rejected at LBA 16+10 (expected-byte guard failed; disc overlay disabled)\n");
    EXPECT_TRUE(mods().disc_plan_rejected);
}

TEST_F(DiscPatches, NoChangeForNullBuffersEmptyLengthsOrWithoutARuntime)
{
    Bytes b = user_sector(0);
    mod_runtime_enable_disc_patches();
    mod_runtime_patch_disc_sector(0, 0, b.data(), 2048);   // never initialised
    mod_runtime_use_plan_for_test(plan_of({}, {overlay(ModPatchTarget::disc_user, 0, {0x42})}), 0);
    // The earlier call was made before there was a plan, so patches are enabled again here.
    mod_runtime_enable_disc_patches();
    mod_runtime_patch_disc_sector(0, 0, nullptr, 2048);
    mod_runtime_patch_disc_sector(0, 0, b.data(), 0);
    mod_runtime_patch_disc_sector(0, 0, b.data(), -5);
    EXPECT_EQ(b, user_sector(0));
    // Proves that the plan was active, so the unchanged buffer above is due to the null pointer
    // and the lengths 0 and -5.
    EXPECT_EQ(read_user(0)[0], 0x42);
}

// The disc reader hands its sectors to the runtime: both read forms of an image on disk show the
// plan's bytes.
TEST_F(DiscPatches, SectorsReadFromAnImageArePatched)
{
    test_support::TempDir dir;
    Bytes image;
    for (uint32_t lba = 0; lba < 20; ++lba) {
        const Bytes s = raw_sector(lba, 2);
        image.insert(image.end(), s.begin(), s.end());
    }
    test_support::write_bytes(dir / "disc.bin", image);
    void* disc = iso_open((dir / "disc.bin").c_str());
    ASSERT_NE(disc, nullptr);
    // The plan goes in after the image is opened, so its bytes can only come from patching at read
    // time.
    mod_runtime_use_plan_for_test(plan_of({user_write(16, 10, {0xA0, 0xA1})}), 0);
    mod_runtime_enable_disc_patches();
    Bytes user(kUser);
    Bytes raw(kRaw);
    ASSERT_EQ(iso_read_sector(disc, 16, user.data()), 1);
    ASSERT_EQ(iso_read_raw_sector(disc, 16, raw.data(), int(raw.size())), 1);
    iso_close(disc);
    EXPECT_EQ(changes(user, user_sector(16)), (Changes{{10, 0xA0}, {11, 0xA1}}));
    EXPECT_EQ(changes(raw, raw_sector(16, 2)), (Changes{{34, 0xA0}, {35, 0xA1}}));
}

}  // namespace
