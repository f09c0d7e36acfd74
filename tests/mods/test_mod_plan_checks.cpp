/*
 * Checks what happens when two entries of a plan touch the same bytes or the same plugin id:
 * agreeing ones are kept or merged, disagreeing ones fail the plan and are named with the range
 * they share. The fixture puts packages into store_, resolves, and compares the errors, the
 * diagnostics and the lists that survive. One store serves a whole test, so packages are cleared
 * or set up again between plans. The last test calls the range helpers directly, without a store.
 */
#include <gtest/gtest.h>

#include "mods/mod_resolution.h"
#include "tests/mods/mods_resolve_util.h"

using namespace mods_test;

namespace {

class PlanCollisions : public ResolveTest {
protected:
    // Enabled legacy packages "alpha" and "beta" (in that plan order), each with one patch.
    ModResolution two_patches(const ModPatch& alpha_patch, const ModPatch& beta_patch)
    {
        add_enabled_legacy("alpha").patches = {alpha_patch};
        add_enabled_legacy("beta").patches = {beta_patch};
        return resolve();
    }

    // The guard covers the whole patch, but replace is emptied, so the patch owns just the bytes
    // of its one field. `at` counts from the patch start: offset 0x1000 with at 4 owns bytes from
    // 0x1004.
    static ModPatch sparse_patch(uint64_t offset, const std::string& guard, uint64_t at, const std::string& bytes)
    {
        ModPatch patch = literal_patch("legacy", offset, guard, "");
        patch.replace.clear();
        ModPatchField f;
        f.offset = int64_t(at);
        f.replace = hex(bytes);
        patch.fields = {f};
        return patch;
    }
};

TEST_F(PlanCollisions, Writes)
{
    const ModPatch base = literal_patch("legacy", 0x80010000, "00000000", "01000000");
    // Alpha holds 0x80010000 up to, not including, 0x80010004. A beta guard ff at 0x80010003
    // contradicts alpha's 00 there, while 01000002 against 01000000 has equal guards and differs
    // in the last byte alone. Agreement over part of the range is no duplicate, so both writes
    // stay and the count is 2.
    const struct {
        const char* name;
        ModPatch beta;
        std::string error;   // "" when both are kept (or beta is a silent duplicate)
        size_t writes;
    } cases[] = {
        {"same write", base, "", 1},
        {"guard overlap of one byte",
         literal_patch("legacy", 0x80010003, "ff11", "ff11"),
         "beta/legacy has an incompatible guard at main_exe:0x80010003-0x80010004 with alpha/legacy", 0},
        {"same guard, other bytes", literal_patch("legacy", 0x80010000, "00000000", "01000002"),
         "beta/legacy collides at main_exe:0x80010003-0x80010004 with alpha/legacy", 0},
        {"same bytes over part of it", literal_patch("legacy", 0x80010000, "0000", "0100"), "", 2},
        {"other target", literal_patch("legacy", 0x80010000, "ffff", "0000", ModPatchTarget::disc_raw), "", 2},
        {"adjacent", literal_patch("legacy", 0x80010004, "ff", "00"), "", 2},
    };
    for (const auto& c : cases) {
        // Without this the packages of the previous case would still be in the store.
        store_.packages.clear();
        const ModResolution plan = two_patches(base, c.beta);
        if (c.error.empty()) {
            // The text after << is evaluated only on failure, so front() is not called on the
            // empty error list of an ok plan.
            ASSERT_TRUE(plan.ok) << c.name << ": " << plan.errors.front();
            ASSERT_EQ(plan.writes.size(), c.writes) << c.name;
            EXPECT_EQ(plan.writes[0].package, "alpha") << c.name;
            continue;
        }
        EXPECT_EQ(plan.errors, std::vector<std::string>{c.error}) << c.name;
        ASSERT_EQ(plan.diagnostics.size(), 1u) << c.name;
        const ModResolution::Diagnostic& d = plan.diagnostics[0];
        EXPECT_EQ(d.message, c.error);
        EXPECT_EQ(d.package, "beta");
        EXPECT_EQ(d.feature, "legacy");
        EXPECT_EQ(d.other_package, "alpha");
        EXPECT_EQ(d.other_feature, "legacy");
        // Both failing cases meet in the same single byte, one over its guard and one over its new
        // value, so one expected range serves both.
        EXPECT_EQ(d.resource, "main_exe:0x80010003-0x80010004");
        // A collision drops alpha's write as well, not just the rejected one of beta.
        EXPECT_TRUE(plan.writes.empty());
    }
}

TEST_F(PlanCollisions, SparseWritesShareAGuard)
{
    const std::string guard = "0011223344556677";
    // Equal guards over the same eight bytes are no conflict by themselves; the owned bytes 0x1000
    // and 0x1004 do not meet.
    ModResolution plan = two_patches(sparse_patch(0x1000, guard, 0, "aa"), sparse_patch(0x1000, guard, 4, "bb"));
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    EXPECT_EQ(plan.writes.size(), 2u);

    store_.packages.clear();
    // The first owns aa at 0x1002 and bb at 0x1003, the second bb at 0x1003 and cc at 0x1004. The
    // shared byte is the same in both.
    plan = two_patches(sparse_patch(0x1000, guard, 2, "aabb"), sparse_patch(0x1000, guard, 3, "bbcc"));
    ASSERT_TRUE(plan.ok) << "equal bytes where the fields meet";

    store_.packages.clear();
    // Byte 0x1002 is aa in both; 0x1003 is bb against cc, so the reported range starts at the
    // first byte that differs, not where the fields start.
    plan = two_patches(sparse_patch(0x1000, guard, 2, "aabb"), sparse_patch(0x1000, guard, 2, "aacc"));
    EXPECT_EQ(plan.errors,
              std::vector<std::string>{"beta/legacy collides at main_exe:0x1003-0x1004 with alpha/legacy"});
}

TEST_F(PlanCollisions, OverlaysAgainstWritesAndEachOther)
{
    const auto with_overlay = [&](const std::string& bytes, ModPatchTarget target, uint64_t offset) {
        ModPackage& beta = add(package("beta", {feature("f", true)}));
        // The file has to hold these bytes before resolve() runs, since the payload is read then
        // and checked against the hash set below.
        test_support::write_file(beta.directory / "o.bin", bytes);
        ModOverlay o;
        o.feature = "f";
        o.target = target;
        o.offset = offset;
        o.file = beta.directory / "o.bin";
        o.sha256 = fingerprint_text(bytes);
        o.size = bytes.size();
        beta.overlays = {o, o};   // the second one is a duplicate
        return resolve();
    };
    // 4142 is "AB" in ASCII. An overlay "xyAB" at 0x2000 puts A at 0x2002 and B at 0x2003, just
    // what this write does; "xyAC" differs at 0x2003.
    add_enabled_legacy("alpha").patches = {
        literal_patch("legacy", 0x2002, "0000", "4142", ModPatchTarget::disc_user)};

    ModResolution plan = with_overlay("xyAB", ModPatchTarget::disc_user, 0x2000);
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    EXPECT_EQ(plan.overlays.size(), 1u);

    // Each rejected entry reports, even a copy of one rejected before it.
    plan = with_overlay("xyAC", ModPatchTarget::disc_user, 0x2000);
    EXPECT_EQ(plan.errors, std::vector<std::string>(2, "beta/f collides at disc_user:0x2003-0x2004 with alpha/legacy"));

    plan = with_overlay("xyAC", ModPatchTarget::disc_raw, 0x2000);
    EXPECT_TRUE(plan.ok) << "the two disc targets are never compared";

    // Two overlays of other packages over the same range.
    ModPackage& gamma = add(package("gamma", {feature("g", true)}));
    test_support::write_file(gamma.directory / "o.bin", "xyAD");
    ModOverlay o;
    o.feature = "g";
    o.target = ModPatchTarget::disc_raw;
    o.offset = 0x2000;
    o.file = gamma.directory / "o.bin";
    o.sha256 = fingerprint_text("xyAD");
    o.size = 4;
    gamma.overlays = {o};
    // Beta comes before gamma in the plan, so gamma is the one rejected. Beta's duplicate overlay
    // is dropped silently and adds no second error, and alpha's write is on the other disc target.
    plan = with_overlay("xyAC", ModPatchTarget::disc_raw, 0x2000);
    EXPECT_EQ(plan.errors, std::vector<std::string>{"gamma/g collides at disc_raw:0x2003-0x2004 with beta/f"});
}

TEST_F(PlanCollisions, Plugins)
{
    fake_plugins()["psx.one"] = {true, false};
    ModPackage& p = add(package("p", {feature("f", true), feature("g", true)}));
    ModPlugin twice;
    twice.feature = "f";
    twice.id = "psx.one";
    // The same id from the same feature is a duplicate and collapses into one entry.
    p.plugins = {twice, twice};
    ModResolution plan = resolve();
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    EXPECT_EQ(plan.plugins.size(), 1u);

    ModPlugin other_feature = twice;
    other_feature.feature = "g";
    // The same id from a second feature collides, even inside one package.
    p.plugins = {twice, other_feature};
    plan = resolve();
    EXPECT_EQ(plan.errors, std::vector<std::string>{"p/g collides at plugin:psx.one with p/f"});
    ASSERT_EQ(plan.diagnostics.size(), 1u);
    EXPECT_EQ(plan.diagnostics[0].resource, "plugin:psx.one");
    EXPECT_TRUE(plan.plugins.empty());
}

TEST(PlanCheckPieces, OverlapResourceAndSpans)
{
    EXPECT_EQ(overlap_resource(ModPatchTarget::main_exe, 0x80010003, 1, 0x80010003, 1),
              "main_exe:0x80010003-0x80010004");
    // The ranges 0 to 16 and 8 to 24 share 8 to 16, printed in hex with an exclusive end.
    EXPECT_EQ(overlap_resource(ModPatchTarget::disc_raw, 0, 16, 8, 16), "disc_raw:0x8-0x10");
    EXPECT_EQ(overlap_resource(ModPatchTarget::disc_user, 0, 1, 0, 1), "disc_user:0x0-0x1");

    ModResolution::Write whole;
    whole.offset = 100;
    whole.expected = {0, 0, 0, 0};
    whole.replace = {1, 2, 3, 4};
    ModResolution::Write sparse = whole;
    sparse.replace.clear();
    // Field offsets are relative to the write, so the spans start at 100 + 0 and 100 + 3.
    sparse.fields = {{0, {9}}, {3, {4}}};
    std::vector<uint64_t> starts;
    for_each_owned_span(sparse, [&](uint64_t at, const uint8_t* guard, const uint8_t* owned, uint64_t length) {
        starts.push_back(at);
        EXPECT_EQ(length, 1u);
        EXPECT_EQ(*guard, 0);
        EXPECT_NE(owned, nullptr);
    });
    EXPECT_EQ(starts, (std::vector<uint64_t>{100, 103}));
    EXPECT_TRUE(writes_overlap(whole, sparse));
    uint64_t address = 0;
    EXPECT_TRUE(write_overlap_mismatch(sparse, whole, address));
    EXPECT_EQ(address, 100u) << "byte 103 agrees; byte 100 does not";
    // Now the fields give 2 at 101 and 4 at 103, the bytes the whole write puts there. They
    // overlap but do not disagree.
    sparse.fields = {{1, {2}}, {3, {4}}};
    EXPECT_FALSE(write_overlap_mismatch(sparse, whole, address));
    // The whole write ends before 104, so ranges that merely touch do not count as overlapping.
    sparse.offset = 104;
    EXPECT_FALSE(writes_overlap(whole, sparse));
}

}  // namespace
