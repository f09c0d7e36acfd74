/*
 * Tables of literal inputs pin down how mod package values are judged: ids, versions and
 * constraints, integers, option values, byte encodings, hex text, TOML quoting, patch conditions
 * and lookups. Most tests run each row through one loop and print the row's input on failure, so a
 * new edge case is usually just a new row. The rules build on one another: constraints follow the
 * version order, and integer options need the canonical integer spelling. One test writes a
 * temporary file to check the quoting against the real TOML reader; the others work in memory, and
 * no test depends on another having run.
 */
#include <gtest/gtest.h>

#include "config/config_value.h"
#include "mods/mod_values.h"
#include "tests/mods/mods_test_util.h"
#include "tests/support/temp_files.h"

using namespace mods_test;

namespace {

// Length is counted in bytes: 96 pass and 97 fail. A dot may stand inside an id, even doubled, but
// not at either end, and uppercase letters, spaces, slashes and non-ASCII bytes are refused.
TEST(ModValueRules, IdRule)
{
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"a", true},
        {"x.y-z_9", true},
        {"a..b", true},
        {std::string(96, 'q'), true},
        {"", false},
        {".a", false},
        {"a.", false},
        {"A", false},
        {"a b", false},
        {"a/b", false},
        {std::string(97, 'q'), false},
        {"caf\xC3\xA9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_id(c.text), c.ok) << "'" << c.text << "'";
    }
}

// The grammar differs from the SemVer standard in two ways: leading zeros are accepted, and a
// "+b1" build suffix makes the text invalid. The first hyphen starts the prerelease and later ones
// belong to it, so "1.2.3-a-b.c" yields "a-b.c". A number one above INT64_MAX makes the whole
// version invalid instead of wrapping or being clamped.
TEST(ModValueRules, SemanticVersionGrammar)
{
    const struct {
        const char* text;
        bool valid;
        int64_t major, minor, patch;
        const char* prerelease;
    } cases[] = {
        {"1.2.3", true, 1, 2, 3, ""},
        {"1.2.3-rc.1", true, 1, 2, 3, "rc.1"},
        {"1.2.3-", true, 1, 2, 3, ""},
        {"1.2.3-a-b.c", true, 1, 2, 3, "a-b.c"},
        {"01.2.3", true, 1, 2, 3, ""},
        {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, ""},
        {"9223372036854775808.0.0", false, 0, 0, 0, ""},
        {"1.2", false, 0, 0, 0, ""},
        {"1.2.3.4", false, 0, 0, 0, ""},
        {"1.2.3.", false, 0, 0, 0, ""},
        {"v1.2.3", false, 0, 0, 0, ""},
        {"1.2.3+b1", false, 0, 0, 0, ""},
        {"1..3", false, 0, 0, 0, ""},
        {"1.2. 3", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
    };
    for (const auto& c : cases) {
        const ModSemver v = parse_semver(c.text);
        EXPECT_EQ(v.valid, c.valid) << c.text;
        // The zeros in the invalid rows are fillers. What the number fields hold after a failed
        // parse is left open, so callers must look at valid first.
        if (c.valid) {
            EXPECT_EQ(v.major, c.major) << c.text;
            EXPECT_EQ(v.minor, c.minor) << c.text;
            EXPECT_EQ(v.patch, c.patch) << c.text;
            EXPECT_EQ(v.prerelease, c.prerelease) << c.text;
        }
    }
}

// Numbers compare as numbers, so 1.10.0 is above 1.9.0, and a release ranks above its own
// prerelease. Prereleases compare character by character: "alpha.10" is below "alpha.2" because
// '1' comes before '2'. One side that is no version is enough to switch both to text order, which
// puts "1.0" below "1.0.0" as its prefix.
TEST(ModValueRules, SemanticVersionOrder)
{
    const struct {
        const char* a;
        const char* b;
        int sign;
    } cases[] = {
        {"1.10.0", "1.9.0", 1},
        {"1.0.0", "1.0.0-rc", 1},
        {"1.0.0-beta", "1.0.0-alpha", 1},
        {"1.0.0-alpha.10", "1.0.0-alpha.2", -1},   // prereleases are plain text
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"01.0.0", "1.0.0", 0},
        {"1.0.0-", "1.0.0", 0},
        {"2.0.0", "10.0.0", -1},
        {"1.0", "1.0.0", -1},    // not a version: whole texts in text order
        {"abc", "1.0.0", 1},
    };
    for (const auto& c : cases) {
        const int got = compare_semver(c.a, c.b);
        // Just the sign of the result is promised, so it is reduced to -1, 0 or 1 first: a result
        // of 7 gives 1 - 0 = 1.
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, or keep 0 for equal versions. A sort built on
        // this comparison relies on that symmetry.
        const int back = compare_semver(c.b, c.a);
        EXPECT_EQ((back > 0) - (back < 0), -c.sign) << c.b << " vs " << c.a;
    }
}

// A caret asks for the same major number and at least the given version. A zero major gets no
// narrower treatment, so ^0.3.0 takes 0.9.0. A constraint without an operator must match exactly,
// and a lone "=" is no operator, so "=1.2.0" does not match 1.2.0. Since a prerelease ranks below
// its release, 1.2.0-rc satisfies <1.2.0. Spaces are not trimmed: the trailing one in "^1.2.0 "
// makes the match fail.
TEST(ModValueRules, VersionConstraints)
{
    const struct {
        const char* version;
        const char* constraint;
        bool ok;
    } cases[] = {
        {"1.4.0", "^1.2.0", true},
        {"2.0.0", "^1.2.0", false},
        {"1.1.0", "^1.2.0", false},
        {"0.9.0", "^0.3.0", true},
        {"1.0.0", "^0.3.0", false},
        {"1.2.0", ">=1.2.0", true},
        {"1.2.0", ">1.2.0", false},
        {"1.2.1", ">1.2.0", true},
        {"1.2.0", "<=1.2.0", true},
        {"1.2.0", "<1.2.0", false},
        {"1.2.0-rc", "<1.2.0", true},
        {"1.2.0", "1.2.0", true},
        {"1.2.0", "=1.2.0", false},
        {"1.0.0", "1.0", false},
        {"1.0.0", "", true},
        {"anything", "*", true},
        {"1.0.0", ">=", true},
        {"1.0.0", "^", false},
        {"1.2.0", ">= 1.0.0", true},   // " 1.0.0" is no version: text order, '1' > ' '
        {"1.2.0", "^1.2.0 ", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(version_satisfies(c.version, c.constraint), c.ok) << c.version << " against '" << c.constraint << "'";
    }
}

// Each value has a single accepted spelling, the one that printing it would give. That is why
// "+12", "012" and "-0" fail although a lenient parser would read them. Both ends of the int64
// range pass, and one past the upper end is a failure.
TEST(ModValueRules, CanonicalIntegers)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"12", true, 12},
        {"-3", true, -3},
        {"0", true, 0},
        {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"+12", false, 0},
        {"012", false, 0},
        {"-0", false, 0},
        {" 12", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {"1e3", false, 0},
    };
    for (const auto& c : cases) {
        // No row expects 777, so an accepted row passes only if the parser really stored its
        // result; starting from 0 would hide a missing write for "0". The output after a rejected
        // text is not checked.
        int64_t v = 777;
        EXPECT_EQ(parse_canonical_int64(c.text, v), c.ok) << "'" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

// An integer must be in canonical form, inside the range and on the step. With range 0 to 10 and
// step 5, "3" is off the step, "15" is on it but too large, and "05" fails on spelling alone.
// Booleans and choices compare exactly, including case, and a choice is matched by its value:
// "Label low" is refused while "high" passes.
TEST(ModValueRules, OptionValues)
{
    const ModOption stepped = integer_option("f", "n", 0, 10, 5, 0);
    const ModOption negative = integer_option("f", "m", -7, 7, 7, 0);
    const ModOption flag = boolean_option("f", "b");
    const ModOption pick = choice_option("f", "c", {"low", "", "high"}, "low");
    const struct {
        const ModOption* option;
        const char* value;
        bool ok;
    } cases[] = {
        {&stepped, "0", true},    {&stepped, "5", true},     {&stepped, "10", true},   {&stepped, "3", false},
        {&stepped, "15", false},  {&stepped, "05", false},   {&stepped, "-0", false},  {&stepped, "-5", false},
        {&negative, "-7", true},  {&negative, "0", true},    {&negative, "-1", false}, {&flag, "true", true},
        {&flag, "false", true},   {&flag, "True", false},    {&flag, "1", false},      {&pick, "high", true},
        {&pick, "", true},        {&pick, "HIGH", false},    {&pick, "Label low", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_option_value(*c.option, c.value), c.ok) << c.option->id << " = '" << c.value << "'";
    }
    // "0" passed above with step 5, so the zero step alone causes this refusal. It has to be
    // caught before any remainder is taken, because a remainder by zero is undefined in C++.
    ModOption no_step = stepped;
    no_step.step = 0;
    EXPECT_FALSE(valid_option_value(no_step, "0"));
}

// Both ends of the range are checked after the addend is applied, against the unsigned range of
// the encoding. For -5 to 5 in a u8, addend 5 gives 0 to 10 and fits, while addend 4 gives -1 to 9
// and does not. Checking one end would miss half of these rows.
TEST(ModValueRules, RangeFitsEncoding)
{
    const struct {
        int64_t min, max;
        ModValueEncoding encoding;
        // The addend can push an end past int64 itself. INT64_MAX + 1 and INT64_MIN - 1 must be
        // refused without performing the overflowing addition, which would be undefined behaviour
        // for signed integers.
        int64_t addend;
        bool ok;
    } cases[] = {
        {0, 255, ModValueEncoding::u8, 0, true},
        {0, 255, ModValueEncoding::u8, 1, false},
        {-1, 0, ModValueEncoding::u8, 1, true},
        {-1, 0, ModValueEncoding::u8, 0, false},
        {0, 300, ModValueEncoding::u8, 0, false},
        {0, 300, ModValueEncoding::u16le, 0, true},
        {-5, 5, ModValueEncoding::u8, 5, true},
        {-5, 5, ModValueEncoding::u8, 4, false},
        {0, 65535, ModValueEncoding::u16le, 0, true},
        {0, 65536, ModValueEncoding::u16le, 0, false},
        {0, 4294967295, ModValueEncoding::u32le, 0, true},
        {0, 4294967296, ModValueEncoding::u32le, 0, false},
        {0, 4294967295, ModValueEncoding::mips_lui_ori_u32, 0, true},
        {0, INT64_MAX, ModValueEncoding::u32le, 1, false},
        {0, INT64_MAX, ModValueEncoding::mips_lui_ori_u32, 1, false},
        {INT64_MIN, 0, ModValueEncoding::u8, -1, false},
        {INT64_MIN, 0, ModValueEncoding::u8, INT64_MAX, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(option_range_fits_encoding(c.min, c.max, c.encoding, c.addend), c.ok)
            << c.min << ".." << c.max << " encoding " << int(c.encoding) << " addend " << c.addend;
    }
}

// Whitespace and underscores are skipped anywhere, even between the two digits of one byte, so "F
// F" still reads as FF. The digit count is checked before the output is touched, whereas a bad
// digit is found during conversion. Callers must therefore not use the vector after a failure: it
// may hold the old content or a partial result.
TEST(ModValueRules, HexBytes)
{
    const std::vector<uint8_t> before = {0xEE};
    const struct {
        const char* text;
        bool ok;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"00ff", true, {0x00, 0xFF}},
        {"00 ff", true, {0x00, 0xFF}},
        {"00_fF", true, {0x00, 0xFF}},
        {"\t0\n0\r\v\fF F", true, {0x00, 0xFF}},
        {"", true, {}},
        {"  _ ", true, {}},
        {"0g", false, {}},
        {"abcd0g12", false, {0xAB, 0xCD}},   // the bytes before the bad digit stay
        {"abc", false, before},              // an odd count leaves the vector alone
        {"0x12", false, {}},
    };
    for (const auto& c : cases) {
        // Starting from 0xEE shows what happened to the old content: a success that appended would
        // leave EE in front, and an untouched vector still equals before.
        std::vector<uint8_t> out = before;
        EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok) << "'" << c.text << "'";
        EXPECT_EQ(out, c.bytes) << "'" << c.text << "'";
    }
}

TEST(ModValueRules, QuoteTomlEscapes)
{
    const struct {
        // A std::string can hold a NUL byte, but the row must give the length, since construction
        // from a plain literal would stop at the NUL.
        std::string text;
        std::string quoted;
    } cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\\b\"c\nd\te", "\"a\\\\b\\\"c\\nd\te\""},
        {"\r", "\"\\r\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x1b[0m", "\"\\u001B[0m\""},
        {"\x7f", "\"\\u007F\""},
        {"\x08\x0c", "\"\\u0008\\u000C\""},
        {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_toml(c.text), c.quoted);
    }
}

// Every ASCII byte, alone and all together, reads back through the TOML reader unchanged.
TEST(ModValueRules, QuoteTomlReadsBack)
{
    test_support::TempDir dir;
    std::string text;
    std::string all;
    // The loop ends at 0x7F because a single byte from 0x80 up is not valid UTF-8, which a TOML
    // file must be.
    for (int b = 0; b < 0x80; ++b) {
        const std::string s(1, char(b));
        text += "k" + std::to_string(b) + " = " + quote_toml(s) + "\n";
        all += s;
    }
    // Inside one string every byte has neighbours, so an escape that swallowed the character after
    // it would show up here though the single-byte keys pass.
    text += "all = " + quote_toml(all) + "\n";
    test_support::write_file(dir / "state.toml", text);
    const ConfigValue doc = read_toml_file(dir / "state.toml");
    for (int b = 0; b < 0x80; ++b) {
        EXPECT_EQ(config_find<std::string>(doc, "k" + std::to_string(b)), std::string(1, char(b))) << "byte " << b;
    }
    EXPECT_EQ(config_find<std::string>(doc, "all"), all);
}

// The scalars become string keys of the entry. The when list is used only if with_when is true; a
// row that passes the list without the flag would silently test an entry that has no `when` table.
ConfigValue condition_entry(std::initializer_list<std::pair<const char*, const char*>> scalars,
                            std::initializer_list<std::pair<const char*, ConfigValue>> when = {}, bool with_when = false)
{
    ConfigValue entry = ConfigValue::table();
    for (const auto& [k, v] : scalars) {
        entry.insert(k, ConfigValue::string(v));
    }
    if (with_when) {
        ConfigValue table = ConfigValue::table();
        for (const auto& [k, v] : when) {
            table.insert(k, v);
        }
        entry.insert("when", table);
    }
    return entry;
}

// An entry can state conditions as a when_option and when_value pair, as a `when` table, or as
// both, and the two are merged. Naming an option twice is accepted if the values agree and is a
// conflict if they differ. Options are looked up within feature "f", so "other", which belongs to
// "g", counts as unknown.
TEST(ModValueRules, EntryConditions)
{
    const std::vector<ModOption> options = {
        integer_option("f", "speed", 0, 4, 1, 0),
        boolean_option("f", "fast"),
        integer_option("g", "other", 0, 4, 1, 0),
    };
    const auto s = [](const char* v) { return ConfigValue::string(v); };
    const struct {
        const char* name;
        ConfigValue entry;
        const char* error;   // empty: accepted
        ModConditions result;
    } cases[] = {
        {"none", condition_entry({}), "", {}},
        {"pair", condition_entry({{"when_option", "speed"}, {"when_value", "2"}}), "", {{"speed", "2"}}},
        {"option alone", condition_entry({{"when_option", "speed"}}),
         "patch condition requires both when_option and when_value", {}},
        {"value alone", condition_entry({{"when_value", "2"}}),
         "patch condition requires both when_option and when_value", {}},
        {"conflict", condition_entry({{"when_option", "speed"}, {"when_value", "2"}}, {{"speed", s("3")}}, true),
         "patch has conflicting conditions for speed", {}},
        {"same pair twice",
         condition_entry({{"when_option", "speed"}, {"when_value", "2"}}, {{"speed", s("2")}, {"fast", s("true")}}, true),
         "", {{"fast", "true"}, {"speed", "2"}}},
        {"other feature's option", condition_entry({}, {{"other", s("1")}}, true), "patch references unknown option",
         {}},
        {"bad value", condition_entry({{"when_option", "fast"}, {"when_value", "yes"}}),
         "patch condition has invalid option value", {}},
    };
    for (const auto& c : cases) {
        ModConditions got;
        // Either path checks the row: if an expected error is not thrown, the comparison of
        // c.error with "" fails, and an unexpected ModManifestError fails on its message in the
        // handler.
        try {
            read_conditions(c.entry, options, "f", got, "patch");
            EXPECT_EQ(std::string(c.error), "") << c.name;
            EXPECT_EQ(got, c.result) << c.name;
        } catch (const ModManifestError& e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
    }
    // A `when` value of another type is the TOML reader's error, whatever the other keys say.
    ModConditions got;
    const ConfigValue typed = condition_entry({{"when_option", "speed"}, {"when_value", "2"}},
                                              {{"fast", ConfigValue::boolean(true)}, {"speed", s("3")}}, true);
    // Speed is also given as both 2 and 3 here, which in the table above ends in a conflict.
    // Expecting ConfigTypeError fixes the order: the value types are read before conflicts are
    // reported.
    EXPECT_THROW(read_conditions(typed, options, "f", got, "overlay"), ConfigTypeError);
}

// Ids repeat on purpose and results are compared by address, since comparing ids could not tell
// the first "a" from the third entry. An option is found by feature and id together: "x" under "b"
// is the second entry, not the first "x". A miss gives a null pointer, so callers must test for
// it.
TEST(ModValueRules, LookupsTakeTheFirstMatch)
{
    ModPackage p;
    p.features = {feature("a"), feature("b"), feature("a", true)};
    p.options = {boolean_option("a", "x"), boolean_option("b", "x", true), boolean_option("a", "x", true)};
    EXPECT_EQ(find_feature(p, "a"), &p.features[0]);
    EXPECT_EQ(find_feature(p, "c"), nullptr);
    EXPECT_EQ(find_option(p, "b", "x"), &p.options[1]);
    EXPECT_EQ(find_option(p, "a", "x"), &p.options[0]);
    EXPECT_EQ(find_option(p, "c", "x"), nullptr);
}

}  // namespace
