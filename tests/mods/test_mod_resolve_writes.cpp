/*
 * Resolves small packages built in memory and checks the byte writes that their patches lead to. A
 * test makes patches, with_patches puts them into store_ with a chosen option value, and resolve
 * turns the store into a plan of errors and writes. The store outlives a single resolve, so a test
 * that builds the package again clears it first. The cases cover encoded replacements, sparse
 * fields inside a longer guard, and the choice and order of patches.
 */
#include <gtest/gtest.h>

#include "mods/mod_resolution.h"
#include "tests/mods/mods_resolve_util.h"

using namespace mods_test;

namespace {

class ResolveWrites : public ResolveTest {
protected:
    // A legacy package "p", enabled, with an integer option "v" (-1 .. 2^31-1, default 0) at
    // `value`, and the given patches.
    ModResolution with_patches(std::vector<ModPatch> patches, const std::string& value = "0")
    {
        ModPackage& p = add_enabled_legacy("p");
        p.options = {integer_option("legacy", "v", -1, INT32_MAX, 1, 0)};
        p.patches = std::move(patches);
        // Stored as text at package level, where values of the implicit legacy feature belong.
        store_.selections["p"].values["v"] = value;
        return resolve();
    }

    // The literal replacement stays empty: value plus `addend` is encoded and laid over a copy of
    // the guard at byte `at`. With guard 00112233, at 2 and value 4660 (0x1234), the u16le bytes
    // 34 12 give 00113412.
    static ModPatch from_option(const std::string& guard, ModValueEncoding encoding, int64_t at = 0,
                                int64_t addend = 0, bool omit_when_default = false)
    {
        ModPatch patch = literal_patch("legacy", 0x80010000, guard, "");
        patch.replace_from_option = "v";
        patch.replace_from_encoding = encoding;
        patch.replace_from_offset = at;
        patch.replace_from_addend = addend;
        patch.omit_when_default = omit_when_default;
        return patch;
    }

    static ModPatchField option_field(int64_t at, ModValueEncoding encoding)
    {
        ModPatchField f;
        f.offset = at;
        f.option = "v";
        f.encoding = encoding;
        return f;
    }
};

// lui t0, 0x1111 / ori t0, t0, 0x2222
const char* const kLuiOri = "11 11 08 3c 22 22 08 35";

TEST_F(ResolveWrites, ReplaceFromEncodings)
{
    // The addend counts before the range check: -1 + 1 fits u8 as 00, while 1 + INT64_MAX
    // overflows 64 bits and must be an error. 65539 is 0x00010003, so lui takes 0x0001, ori takes
    // 0x0003, and the opcode bytes stay. A result equal to the guard gives no write, but with
    // omit_when_default the default value decides instead, so 5 over a guard of 05 is kept.
    const struct {
        const char* name;
        ModPatch patch;
        std::string value;
        std::string replace;   // "none": no write; "error": the encoding failure
    } cases[] = {
        {"u16le at 2", from_option("00112233", ModValueEncoding::u16le, 2), "4660", "00113412"},
        {"u32le", from_option("00000000", ModValueEncoding::u32le), "65536", "00000100"},
        {"u8 with addend", from_option("ff", ModValueEncoding::u8, 0, 1), "-1", "00"},
        {"u8 too large", from_option("00", ModValueEncoding::u8), "256", "error"},
        {"negative", from_option("00", ModValueEncoding::u8), "-1", "error"},
        {"addend overflow", from_option("00", ModValueEncoding::u32le, 0, INT64_MAX), "1", "error"},
        {"lui/ori halves", from_option(kLuiOri, ModValueEncoding::mips_lui_ori_u32), "65539", "0100083c03000835"},
        {"equals guard", from_option("05", ModValueEncoding::u8), "5", "none"},
        {"default omitted", from_option("00", ModValueEncoding::u8, 0, 0, true), "0", "none"},
        {"equals guard, kept", from_option("05", ModValueEncoding::u8, 0, 0, true), "5", "05"},
    };
    for (const auto& c : cases) {
        // with_patches adds "p" anew, so the package and value of the previous case have to go
        // first.
        store_.packages.clear();
        store_.selections.clear();
        const ModResolution plan = with_patches({c.patch}, c.value);
        if (c.replace == "error") {
            EXPECT_EQ(plan.errors, std::vector<std::string>{"p/legacy: could not encode replace_from option v"})
                << c.name;
            continue;
        }
        // The message is evaluated only on failure, so front() is not reached for a good plan,
        // whose error list may be empty.
        ASSERT_TRUE(plan.ok) << c.name << ": " << plan.errors.front();
        if (c.replace == "none") {
            EXPECT_TRUE(plan.writes.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(plan.writes.size(), 1u) << c.name;
        EXPECT_EQ(hex_bytes(plan.writes[0].replace), c.replace) << c.name;
        EXPECT_EQ(plan.writes[0].expected, c.patch.expected) << c.name;
        EXPECT_EQ(plan.writes[0].package, "p");
        EXPECT_EQ(plan.writes[0].feature, "legacy");
    }
}

TEST_F(ResolveWrites, SparseFields)
{
    ModPatch patch = literal_patch("legacy", 0x1000, std::string("11 11 08 3c 22 22 08 35") + " aa bb", "",
                                   ModPatchTarget::disc_user);
    // The lui/ori pair covers guard bytes 0 to 7 and the literal covers byte 8; byte 9 belongs to
    // no field.
    patch.fields = {option_field(0, ModValueEncoding::mips_lui_ori_u32), ModPatchField{}};
    patch.fields[1].offset = 8;
    patch.fields[1].replace = hex("cc");
    // The upper half equals the guard's: only the lower half and the literal are owned.
    ModResolution plan = with_patches({patch}, std::to_string(0x1111 << 16 | 0x0005));
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    ASSERT_EQ(plan.writes.size(), 1u);
    const ModResolution::Write& w = plan.writes[0];
    EXPECT_TRUE(w.replace.empty());
    EXPECT_EQ(hex_bytes(w.expected), "1111083c22220835aabb") << "the whole guard stays";
    ASSERT_EQ(w.fields.size(), 2u);
    EXPECT_EQ(w.fields[0].offset, 4u);
    EXPECT_EQ(hex_bytes(w.fields[0].bytes), "0500");
    EXPECT_EQ(w.fields[1].offset, 8u);
    EXPECT_EQ(hex_bytes(w.fields[1].bytes), "cc");

    // Every field equal to the guard: no write at all.
    store_.packages.clear();
    patch.fields[1].replace = hex("aa");
    EXPECT_TRUE(with_patches({patch}, std::to_string(0x11112222)).writes.empty());

    // A value that does not fit drops the whole write.
    store_.packages.clear();
    patch.fields = {option_field(9, ModValueEncoding::u8)};
    EXPECT_EQ(with_patches({patch}, "300").errors,
              std::vector<std::string>{"p/legacy: could not encode sparse field option v"});
}

TEST_F(ResolveWrites, SelectionAndOrder)
{
    std::vector<ModPatch> patches;
    for (int i = 0; i < 4; ++i) {
        // Patch i writes the byte i + 1, so the result shows by its bytes which patch landed
        // where.
        patches.push_back(literal_patch("legacy", 0x80010000 + 4 * i, "00", "0" + std::to_string(i + 1)));
    }
    patches[0].order = 5;
    patches[1].order = 5;
    patches[2].order = -1;
    patches[3].order = 0;
    ModPatch equal = literal_patch("legacy", 0x80020000, "07", "07");   // still a write
    equal.order = 9;
    patches.push_back(equal);
    ModPatch conditioned = literal_patch("legacy", 0x80030000, "00", "ff");
    conditioned.order = 9;
    conditioned.conditions["v"] = "3";
    patches.push_back(conditioned);
    // Shares address, bytes and order with `conditioned`, so a single ff in the result means that
    // one of the two was taken.
    ModPatch when_small = conditioned;
    when_small.conditions.clear();
    when_small.has_when_integer = true;
    when_small.when_integer_option = "v";
    when_small.when_integer_op = ModIntegerPredicateOp::lt;
    when_small.when_integer_value = 3;
    patches.push_back(when_small);

    const ModResolution plan = with_patches(patches, "2");
    ASSERT_TRUE(plan.ok) << plan.errors.front();
    std::vector<std::string> got;
    for (const ModResolution::Write& w : plan.writes) {
        got.push_back(hex_bytes(w.replace));
    }
    // -1, 0, then the two fives in manifest order; the condition v = 3 does not hold, v < 3 does.
    EXPECT_EQ(got, (std::vector<std::string>{"03", "04", "01", "02", "07", "ff"}));

    // A switched-off package contributes nothing, and says nothing.
    store_.selections["p"].enabled = false;
    store_.selections["q"].enabled = true;
    // q has a feature but no patches, so an empty plan has to count as a success.
    add(package("q", {legacy_feature()}));
    const ModResolution off = resolve();
    EXPECT_TRUE(off.ok);
    EXPECT_TRUE(off.writes.empty());
}

}  // namespace
