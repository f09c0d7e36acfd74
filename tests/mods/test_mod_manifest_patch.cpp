/*
 * Feeds small TOML manifests to the mod manifest reader and checks how it treats [[patch]]
 * entries. The string helpers wrap a patch body with a feature and a location, so a case spells
 * out just the part it is about. One test runs a table of manifests against the exact error text
 * expected, with an empty string for success. The other reads a single manifest with three patches
 * and inspects the resulting records: defaults, fallbacks and the three ways to give replacement
 * bytes. Both go through read(), which returns the error and, given a package pointer, fills in
 * the package.
 */
#include <gtest/gtest.h>

#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

using ManifestPatches = ManifestTest;

// Integer options of feature "f": n in 0..300, s in -5..5, k in 0..20 step 5.
const char kPatchOptions[] =
    "[[option]]\nfeature = \"f\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 300\ndefault = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"s\"\nlabel = \"S\"\ntype = \"integer\"\nmin = -5\nmax = 5\ndefault = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"k\"\nlabel = \"K\"\ntype = \"integer\"\nmin = 0\nmax = 20\nstep = 5\n"
    "default = 0\n"
    "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
    "[[option]]\nfeature = \"g\"\nid = \"gn\"\nlabel = \"GN\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n";

// LUI $v0, 0x8001 ; ORI $v0, $v0, 0x1234 (little-endian words), and two broken pairs.
const char kLinkedPair[] = "0180023c34124234";
// The first word is 0x3c228001 here, so its rs field is 1. LUI reads no source register, and the
// reader takes the word as the first half of a pair only with rs at 0.
const char kLuiWithRs[] = "0180223c34124234";
// The second word is 0x34431234: ORI still reads $v0 but writes $v1. The pair no longer builds its
// value in one register, so it is refused as not linked.
const char kOriOtherReg[] = "0180023c34124334";

// Returns one [[patch]] table for feature "f", with the location lines ahead of the body. Both are
// pasted in as raw TOML, so a custom location must end with a newline or the body's first key
// would run into it. The default address is a multiple of 4, which the typed MIPS cases depend on.
std::string patch(const std::string& body, const std::string& where = "target = \"main_exe\"\naddress = 0x80010000\n")
{
    return "[[patch]]\nfeature = \"f\"\n" + where + body;
}

// Writes the replace_from form without an offset, which then counts as zero. The guard is a
// parameter because the typed encoding is judged by the instruction words found in it. Text in
// extra lands inside the inline table right after the encoding, so it has to bring its own leading
// comma.
std::string mips_from(const std::string& guard, const std::string& where = "target = \"main_exe\"\naddress = 0x80010000\n",
                      const std::string& extra = "")
{
    // Option n runs from 0 to 300 and fits a 32-bit value, so a refusal of this text comes from
    // the guard, the location or the format version and not from the option's range.
    return patch("expected = \"" + guard + "\"\nreplace_from = {option = \"n\", encoding = \"mips_lui_ori_u32\"" + extra +
                     "}\n",
                 where);
}

// Puts the same encoding in a one-entry fields list. The table sends the same guards through this
// helper and mips_from, because the reader checks the two forms separately and words their
// refusals differently.
std::string sparse_mips(const std::string& guard, const std::string& where = "target = \"main_exe\"\naddress = 0x80010000\n",
                        const std::string& extra = "")
{
    // The field starts at the guard's first byte and its instruction pair takes eight bytes. A
    // guard of "0180023c3412" has six, and the reader then gives the typed MIPS error rather than
    // the general one about exceeding the guard.
    return patch("expected = \"" + guard + "\"\nfields = [{offset = 0, option = \"n\", encoding = \"mips_lui_ori_u32\"" +
                     extra + "}]\n",
                 where);
}

// The reader reports a single reason, so a case with several things wrong also fixes the order of
// the checks. The unknown feature case has no guard, yet the feature is what gets named. The
// negative address and offset cases have no expected bytes and still report the location. The
// version 1 case gives replace_from no encoding, and the version is reported first. Completing
// such a manifest would lose that part of the check.
TEST_F(ManifestPatches, Corpus)
{
    // Cases about a version limit build their own head with version 1, 2 or 3, and the others
    // share this one. It has to stand for format version 4 or later, because sparse fields and
    // when_integer read without error under it.
    const std::string head = feature_head() + kPatchOptions;
    const std::string main = "target = \"main_exe\"\naddress = 0x80010000\n";
    // The location cases sit right at the limits. Two bytes at 0xFFFFFFFE end at 0x100000000 and
    // are accepted, while three go past it. A user sector holds 2048 bytes, so two bytes at 2047
    // cross into the next one. A raw sector holds 2352, so 2350 + 2 just fits and 2351 + 2 does
    // not. The offset 8796093022208 is 2048 * 2^32, which gives sector index 2^32, one more than
    // 32 bits can hold.
    const struct {
        const char* name;
        // Encodings are checked against the option's whole range, not its default. n reaches 300,
        // so u8 is refused although the default is 0. s spans -5 to 5: an addend of 5 gives 0 to
        // 10 and fits u8, an addend of 4 gives -1 to 9 and does not. The bytes must also stay
        // inside the guard: a u16le at offset 3 of a four-byte guard would end at 5, at offset 2
        // it ends at 4.
        std::string text;
        // The full message is compared, so rewording an error in the reader means changing it here
        // too. Many refusals have an accepted neighbour that differs in one detail, which shows
        // that this detail is what the reader objects to.
        const char* reason;
    } cases[] = {
        {"literal", head + patch("expected = \"0000\"\nreplace = \"0100\"\n"), ""},
        {"unknown feature", head + "[[patch]]\nfeature = \"h\"\ntarget = \"disc\"\noffset = 0\n",
         "patch references unknown feature"},
        {"capital target", head + patch("expected = \"00\"\nreplace = \"01\"\n", "target = \"DISC\"\noffset = 0\n"),
         "patch target must be main_exe, disc_raw, or disc_user"},
        {"negative address", head + patch("", "target = \"main_exe\"\naddress = -4\n"), "patch address is negative"},
        {"negative offset", head + patch("", "target = \"disc_user\"\noffset = -1\n"), "patch offset is negative"},
        {"blanks and underscores", head + patch("expected = \"00 11_22\\t33\"\nreplace = \"00000000\"\n"), ""},
        {"five digits", head + patch("expected = \"00112\"\nreplace = \"001122\"\n"), "patch expected must be non-empty hex"},
        {"empty guard", head + patch("expected = \" \"\nreplace = \"\"\n"), "patch expected must be non-empty hex"},
        {"replace and fields", head + patch("expected = \"00\"\nreplace = \"01\"\nfields = [{replace = \"01\"}]\n"),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"no replacement", head + patch("expected = \"00\"\n"),
         "patch requires exactly one of replace, replace_from, or fields"},
        {"replace a byte short", head + patch("expected = \"000000\"\nreplace = \"0000\"\n"),
         "patch expected/replace must be equal-length non-empty hex"},
        {"replace bad digit", head + patch("expected = \"0000\"\nreplace = \"00zz\"\n"),
         "patch expected/replace must be equal-length non-empty hex"},
        {"replace_from at version 1", feature_head(1) + patch("expected = \"00\"\nreplace_from = {option = \"n\"}\n"),
         "replace_from requires format_version 2"},
        {"omit_when_default at version 2",
         feature_head(2) + kPatchOptions +
             patch("expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", omit_when_default = true}\n"),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"replace_from at version 2",
         feature_head(2) + kPatchOptions + patch("expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u16le\"}\n"),
         ""},
        {"replace_from unknown field",
         head + patch("expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", size = 2}\n"),
         "replace_from has unknown field: size"},
        {"replace_from negative offset",
         head + patch("expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u8\", offset = -1}\n"),
         "replace_from offset must not be negative"},
        {"replace_from encoding", head + patch("expected = \"0000\"\nreplace_from = {option = \"n\", encoding = \"u16be\"}\n"),
         "replace_from encoding is unsupported"},
        {"replace_from boolean option",
         head + patch("expected = \"00\"\nreplace_from = {option = \"on\", encoding = \"u8\"}\n"),
         "replace_from must reference a same-feature integer option"},
        {"replace_from other feature's option",
         head + patch("expected = \"00\"\nreplace_from = {option = \"gn\", encoding = \"u8\"}\n"),
         "replace_from must reference a same-feature integer option"},
        {"u16le at offset 3 of 4",
         head + patch("expected = \"00000000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", offset = 3}\n"),
         "replace_from value exceeds expected byte range"},
        {"u16le at offset 2 of 4",
         head + patch("expected = \"00000000\"\nreplace_from = {option = \"n\", encoding = \"u16le\", offset = 2}\n"), ""},
        {"0..300 in u8", head + patch("expected = \"00\"\nreplace_from = {option = \"n\", encoding = \"u8\"}\n"),
         "replace_from option range/addend does not fit encoding"},
        {"-5..5 plus 5 in u8",
         head + patch("expected = \"00\"\nreplace_from = {option = \"s\", encoding = \"u8\", addend = 5}\n"), ""},
        {"-5..5 plus 4 in u8",
         head + patch("expected = \"00\"\nreplace_from = {option = \"s\", encoding = \"u8\", addend = 4}\n"),
         "replace_from option range/addend does not fit encoding"},
        {"typed pair", head + mips_from(kLinkedPair), ""},
        {"typed pair at version 2", feature_head(2) + kPatchOptions + mips_from(kLinkedPair),
         "typed MIPS encodings and omit_when_default require format_version 3"},
        {"typed LUI with rs", head + mips_from(kLuiWithRs),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"typed ORI elsewhere", head + mips_from(kOriOtherReg),
         "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
        {"typed pair at 2 mod 4", head + mips_from(kLinkedPair, "target = \"main_exe\"\naddress = 0x80010002\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
         "addend"},
        {"typed pair on disc", head + mips_from(kLinkedPair, "target = \"disc_user\"\noffset = 0\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
         "addend"},
        {"typed pair with addend", head + patch("expected = \"" + std::string(kLinkedPair) +
                                                "\"\nreplace_from = {option = \"s\", encoding = \"mips_lui_ori_u32\", "
                                                "addend = 5}\n"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
         "addend"},
        {"typed pair in a longer guard", head + mips_from(std::string(kLinkedPair) + "00000000"),
         "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
         "addend"},
        {"fields at version 3", feature_head(3) + kPatchOptions + patch("expected = \"00\"\nfields = [{replace = \"01\"}]\n"),
         "sparse patch fields require format_version 4"},
        {"fields empty", head + patch("expected = \"00\"\nfields = []\n"), "sparse patch fields must not be empty"},
        {"field unknown key", head + patch("expected = \"00\"\nfields = [{replace = \"01\", width = 1}]\n"),
         "sparse patch field has unknown field: width"},
        {"field negative offset", head + patch("expected = \"00\"\nfields = [{offset = -1, replace = \"01\"}]\n"),
         "sparse patch field offset must not be negative"},
        {"field both kinds", head + patch("expected = \"00\"\nfields = [{replace = \"01\", addend = 0}]\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"field neither kind", head + patch("expected = \"00\"\nfields = [{offset = 0}]\n"),
         "sparse patch field requires exactly one of literal replace or option encoding"},
        {"dynamic field without encoding", head + patch("expected = \"00\"\nfields = [{option = \"n\"}]\n"),
         "sparse dynamic field requires option and encoding"},
        {"dynamic field encoding", head + patch("expected = \"00\"\nfields = [{option = \"n\", encoding = \"u24\"}]\n"),
         "sparse dynamic field encoding is unsupported"},
        {"dynamic field boolean", head + patch("expected = \"00\"\nfields = [{option = \"on\", encoding = \"u8\"}]\n"),
         "sparse dynamic field must reference a same-feature integer option"},
        {"dynamic field range", head + patch("expected = \"00\"\nfields = [{option = \"n\", encoding = \"u8\"}]\n"),
         "sparse dynamic field option range/addend does not fit encoding"},
        {"dynamic field past guard", head + patch("expected = \"0000\"\nfields = [{offset = 1, option = \"n\", "
                                                  "encoding = \"u16le\"}]\n"),
         "sparse patch field exceeds expected guard"},
        {"literal field empty", head + patch("expected = \"00\"\nfields = [{replace = \"\"}]\n"),
         "sparse patch literal field must be non-empty hex"},
        {"literal field past guard", head + patch("expected = \"0000\"\nfields = [{offset = 1, replace = \"0101\"}]\n"),
         "sparse patch field exceeds expected guard"},
        {"literal fields overlap", head + patch("expected = \"00000000\"\nfields = [{offset = 0, replace = \"0101\"}, "
                                                "{offset = 1, replace = \"02\"}]\n"),
         "sparse patch fields overlap"},
        {"literal fields touch", head + patch("expected = \"00000000\"\nfields = [{offset = 2, replace = \"0101\"}, "
                                              "{offset = 0, replace = \"0202\"}]\n"),
         ""},
        {"literal beside typed halves", head + patch("expected = \"" + std::string(kLinkedPair) +
                                                     "\"\nfields = [{offset = 0, option = \"n\", encoding = "
                                                     "\"mips_lui_ori_u32\"}, {offset = 2, replace = \"0000\"}]\n"),
         ""},
        {"literal over typed low half", head + patch("expected = \"" + std::string(kLinkedPair) +
                                                     "\"\nfields = [{offset = 0, option = \"n\", encoding = "
                                                     "\"mips_lui_ori_u32\"}, {offset = 5, replace = \"00\"}]\n"),
         "sparse patch fields overlap"},
        {"sparse typed", head + sparse_mips(kLinkedPair), ""},
        {"sparse typed with rs", head + sparse_mips(kLuiWithRs),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"sparse typed ORI elsewhere", head + sparse_mips(kOriOtherReg),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"sparse typed at 2 mod 4", head + sparse_mips(kLinkedPair, "target = \"main_exe\"\naddress = 0x80010002\n"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"sparse typed short guard", head + sparse_mips("0180023c3412"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"sparse typed on disc", head + sparse_mips(kLinkedPair, "target = \"disc_raw\"\noffset = 0\n"),
         "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
        {"address at the top", head + patch("expected = \"0000\"\nreplace = \"0101\"\n",
                                            "target = \"main_exe\"\naddress = 0xFFFFFFFE\n"),
         ""},
        {"address past the top", head + patch("expected = \"000000\"\nreplace = \"010101\"\n",
                                              "target = \"main_exe\"\naddress = 0xFFFFFFFE\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"address above 32 bits", head + patch("expected = \"00\"\nreplace = \"01\"\n",
                                               "target = \"main_exe\"\naddress = 0x100000000\n"),
         "main_exe patch exceeds 32-bit guest address space"},
        {"user sector crossing", head + patch("expected = \"0000\"\nreplace = \"0101\"\n",
                                              "target = \"disc_user\"\noffset = 2047\n"),
         "disc patch may not cross a sector boundary"},
        {"raw sector end", head + patch("expected = \"0000\"\nreplace = \"0101\"\n", "target = \"disc_raw\"\noffset = 2350\n"),
         ""},
        {"raw sector crossing", head + patch("expected = \"0000\"\nreplace = \"0101\"\n",
                                             "target = \"disc_raw\"\noffset = 2351\n"),
         "disc patch may not cross a sector boundary"},
        {"lba beyond 32 bits", head + patch("expected = \"00\"\nreplace = \"01\"\n",
                                            "target = \"disc_user\"\noffset = 8796093022208\n"),
         "disc patch LBA exceeds runtime index range"},
        {"condition", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_option = \"on\"\nwhen_value = \"true\"\n"), ""},
        {"condition alone", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_option = \"on\"\n"),
         "patch condition requires both when_option and when_value"},
        {"when_integer at version 3", feature_head(3) + kPatchOptions +
                                          patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = \"k\", "
                                                "op = \"lt\", value = 5}\n"),
         "when_integer requires format_version 4"},
        {"when_integer off the grid", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = \"k\", "
                                                   "op = \"lt\", value = 7}\n"),
         ""},
        {"when_integer equality off the grid", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = "
                                                            "{option = \"k\", op = \"eq\", value = 7}\n"),
         "when_integer equality value is not selectable"},
        {"when_integer ne on the grid", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = "
                                                     "{option = \"k\", op = \"ne\", value = 15}\n"),
         ""},
        {"when_integer extra key", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = \"k\", "
                                                "op = \"lt\", value = 5, min = 0}\n"),
         "when_integer has unknown field: min"},
        {"when_integer op", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = \"k\", op = "
                                         "\"<\", value = 5}\n"),
         "when_integer op must be eq, ne, lt, le, gt, or ge"},
        {"when_integer boolean", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = \"on\", "
                                              "op = \"eq\", value = 1}\n"),
         "when_integer must reference a same-feature integer option"},
        {"when_integer out of bounds", head + patch("expected = \"00\"\nreplace = \"01\"\nwhen_integer = {option = "
                                                    "\"k\", op = \"gt\", value = 25}\n"),
         "when_integer value is outside option bounds"},
    };
    // Sparse fields conflict when they share a byte. Literals covering bytes 0..1 and 1 overlap,
    // while 2..3 and 0..1 merely touch and are accepted even with the later one listed first. A
    // typed pair claims its two immediates, bytes 0..1 and 4..5 of the guard, so a literal at 2..3
    // can sit between them but one at 5 cannot.
    for (const auto& c : cases) {
        // A mismatch does not end the loop, so one run shows every failing case by name. The
        // when_integer cases rest on the grid of k: 0, 5, 10, 15, 20. "lt 7" still splits that
        // grid between 5 and 10 and is accepted, but "eq 7" could match no selectable value and is
        // refused. 25 lies outside the bounds and is refused even for an ordering comparison.
        EXPECT_EQ(read(c.text), c.reason) << c.name;
    }
}

TEST_F(ManifestPatches, Records)
{
    ModPackage p;
    // Reading has to succeed before the records mean anything, hence ASSERT. The text uses fields
    // and when_integer, which the corpus shows being refused at version 3, so legacy_head() must
    // supply version 4 or later.
    ASSERT_EQ(read(legacy_head() +
                       "[[option]]\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 0\n"
                       "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n"
                       "[[patch]]\nfeature = \"whatever\"\ntarget = \"disc\"\noffset = 4096\nexpected = \"00 11\"\n"
                       "replace = \"2233\"\nwhen = {on = \"true\", n = \"3\"}\n"
                       "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80010000\nexpected = \"00000000\"\n"
                       "replace_from = {option = \"n\", encoding = \"u16le\", offset = 2, addend = 1, "
                       "omit_when_default = true}\norder = \"first\"\n"
                       "[[patch]]\ntarget = \"disc_user\"\noffset = 0\nexpected = \"0000000000\"\norder = -1\n"
                       "fields = [{offset = 3, option = \"n\", encoding = \"u16le\"}, {replace = \"aa\"}]\n"
                       "when_integer = {option = \"n\", op = \"ge\", value = 2}\n",
                   &p),
              "");
    // Stops the test on a wrong count, because indexing past the end of the vector below would be
    // undefined behaviour.
    ASSERT_EQ(p.patches.size(), 3u);
    const ModPatch& literal = p.patches[0];
    // The manifest says "whatever", but under this head the name is replaced by the implicit
    // feature instead of being refused as unknown.
    EXPECT_EQ(literal.feature, "legacy");
    // The plain name "disc" is accepted here and means the raw view of the disc.
    EXPECT_EQ(literal.target, ModPatchTarget::disc_raw);
    EXPECT_EQ(literal.offset, 4096u);
    EXPECT_EQ(literal.expected, (std::vector<uint8_t>{0x00, 0x11}));
    EXPECT_EQ(literal.replace, (std::vector<uint8_t>{0x22, 0x33}));
    // No order was given, so the patch gets its index in the list, 0 for the first.
    EXPECT_EQ(literal.order, 0);
    EXPECT_EQ(literal.conditions, (ModConditions{{"n", "3"}, {"on", "true"}}));
    // These two fields repeat the condition on n, the first in key order, although the manifest
    // writes "on" first.
    EXPECT_EQ(literal.when_option, "n");
    EXPECT_EQ(literal.when_value, "3");
    EXPECT_FALSE(literal.has_when_integer);

    const ModPatch& from = p.patches[1];
    EXPECT_EQ(from.target, ModPatchTarget::main_exe);
    // For main_exe the offset field carries the guest address; for the disc targets it is the byte
    // offset.
    EXPECT_EQ(from.offset, 0x80010000u);
    // The replacement forms exclude one another, so a replace_from patch leaves both the literal
    // bytes and the field list empty.
    EXPECT_TRUE(from.replace.empty());
    EXPECT_TRUE(from.fields.empty());
    EXPECT_EQ(from.replace_from_option, "n");
    EXPECT_EQ(from.replace_from_encoding, ModValueEncoding::u16le);
    // Two bytes at offset 2 end at 4, exactly the length of the guard.
    EXPECT_EQ(from.replace_from_offset, 2);
    // With the addend, the option's 0..9 becomes 1..10, well within u16le.
    EXPECT_EQ(from.replace_from_addend, 1);
    EXPECT_TRUE(from.omit_when_default);
    EXPECT_EQ(from.order, 1);   // not an integer: its position
    EXPECT_TRUE(from.when_option.empty());

    const ModPatch& sparse = p.patches[2];
    EXPECT_EQ(sparse.target, ModPatchTarget::disc_user);
    EXPECT_TRUE(sparse.replace.empty());
    EXPECT_TRUE(sparse.replace_from_option.empty());
    // An explicit integer is kept even when negative; the position, which would be 2, is not used.
    EXPECT_EQ(sparse.order, -1);
    ASSERT_EQ(sparse.fields.size(), 2u);
    // Fields stay in manifest order, so the entry at offset 3 comes before the one at offset 0.
    // Its two bytes end at 5, the length of the guard.
    EXPECT_EQ(sparse.fields[0].offset, 3);
    EXPECT_EQ(sparse.fields[0].option, "n");
    EXPECT_EQ(sparse.fields[0].encoding, ModValueEncoding::u16le);
    EXPECT_TRUE(sparse.fields[0].replace.empty());
    // No offset was written for this field, so it starts at byte 0.
    EXPECT_EQ(sparse.fields[1].offset, 0);
    EXPECT_EQ(sparse.fields[1].replace, std::vector<uint8_t>{0xAA});
    // A literal field has no encoding of its own and is left with u8. Tell the two kinds apart by
    // whether replace is empty, as it is for the option field above, and not by the encoding.
    EXPECT_EQ(sparse.fields[1].encoding, ModValueEncoding::u8);
    // The value alone cannot show that a condition is absent, since 0 is a valid number to compare
    // with. This flag says whether the three fields after it hold a condition.
    EXPECT_TRUE(sparse.has_when_integer);
    EXPECT_EQ(sparse.when_integer_option, "n");
    EXPECT_EQ(sparse.when_integer_op, ModIntegerPredicateOp::ge);
    EXPECT_EQ(sparse.when_integer_value, 2);
}

}  // namespace
