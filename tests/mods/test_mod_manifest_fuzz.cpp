/*
 * Makes random small edits to two valid manifests and checks that the reader either refuses the
 * result with a message listed here or returns a record that keeps the basic invariants. run()
 * first proves that the unedited manifest reads, then mutates it afresh in each round and sends
 * the outcome to known_reason() or expect_sound_record(). Seeds are fixed, so a failing round
 * comes up again on the next run. The message tables must follow the reader: a new or reworded
 * message fails the test as soon as a mutation reaches it.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "mods/mod_selection.h"
#include "mods/mod_values.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

// Every reason the reader gives of its own; the TOML reader's and the file reader's messages are
// recognised by form.
const char* const kManifestReasons[] = {
    "unsupported format_version", "invalid package id", "invalid semantic version", "package name is empty",
    "resolver must be declarative or builtin:<id>", "save_compatibility must be shared or isolated",
    "empty or duplicate author link name", "author link URL must use http or https",
    "source URL must use http or https", "target game_id is empty", "package has no [[target]] entries",
    "invalid dependency id", "invalid conflict id", "invalid or duplicate feature id", "feature name is empty",
    "package has no [[feature]] entries", "option references unknown feature", "invalid or duplicate option id",
    "boolean default must be true or false", "choice default is not declared", "invalid integer bounds/default",
    "unknown option type", "option disabled_by references itself",
    "option disabled_by must name a boolean option in the same feature", "resources require format_version 5",
    "resource references unknown feature", "invalid or duplicate resource id", "resource label is empty",
    "resource format must be file or directory", "constraints require format_version 3",
    "constraint references unknown feature", "ordered_integer direction must be nondecreasing or nonincreasing",
    "ordered_integer requires at least two options", "ordered_integer must reference same-feature integer options",
    "ordered_integer contains a duplicate option", "requires_feature constraints require format_version 4",
    "requires_feature references unknown feature",
    "requires_feature option constraint requires both requires_option and requires_value",
    "requires_feature references unknown option", "requires_feature references invalid option value",
    "unknown constraint kind", "patch references unknown feature", "patch address is negative",
    "patch offset is negative", "patch target must be main_exe, disc_raw, or disc_user",
    "patch expected must be non-empty hex", "patch requires exactly one of replace, replace_from, or fields",
    "patch expected/replace must be equal-length non-empty hex", "replace_from requires format_version 2",
    "replace_from offset must not be negative", "replace_from encoding is unsupported",
    "typed MIPS encodings and omit_when_default require format_version 3",
    "replace_from must reference a same-feature integer option", "replace_from value exceeds expected byte range",
    "replace_from option range/addend does not fit encoding",
    ("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an "
     "addend"),
    "typed MIPS encoding guard is not a linked LUI/ORI register pair", "sparse patch fields require format_version 4",
    "sparse patch fields must not be empty", "sparse patch field offset must not be negative",
    "sparse patch field requires exactly one of literal replace or option encoding",
    "sparse dynamic field requires option and encoding", "sparse dynamic field encoding is unsupported",
    "sparse dynamic field must reference a same-feature integer option",
    "sparse dynamic field option range/addend does not fit encoding",
    "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend",
    "sparse patch field exceeds expected guard", "sparse patch literal field must be non-empty hex",
    "sparse patch fields overlap", "main_exe patch exceeds 32-bit guest address space",
    "disc patch may not cross a sector boundary", "disc patch LBA exceeds runtime index range",
    "when_integer requires format_version 4", "when_integer op must be eq, ne, lt, le, gt, or ge",
    "when_integer must reference a same-feature integer option", "when_integer value is outside option bounds",
    "when_integer equality value is not selectable", "disc overlays require explicit [[feature]] ownership",
    "overlay references unknown feature", "overlay target must be disc_raw or disc_user",
    "overlay offset is negative", "overlay file path is unsafe", "overlay hashes must be lowercase SHA-256",
    "overlay payload is empty", "overlay payload checksum failed", "overlay range overflows",
    "overlay when_feature requires format_version 4", "overlay when_feature references an invalid id",
    "feature disc overlays require an exact disc_sha256 on every [[target]]",
    "plugins require explicit [[feature]] ownership", "plugins require format_version 5",
    "plugin references unknown feature", "invalid plugin id",
    "derived_disc is a legacy conversion artifact and may not be used by feature-style packages",
    "derived_disc kind must be vcdiff", "derived_disc patch path is unsafe",
    "derived_disc hashes must be lowercase SHA-256", "derived_disc output_size must be positive",
};

// These messages end in variable text such as a field name or a path, so they are compared as
// prefixes.
const char* const kManifestReasonStarts[] = {
    "constraint defaults are invalid: ", "replace_from has unknown field: ", "sparse patch field has unknown field: ",
    "when_integer has unknown field: ", "overlay when_feature has unknown field: ",
    "derived_disc patch asset is missing: ", "cannot open ", "cannot read ", "archive is too large",
    // The TOML reader's own.
    "TOML syntax error in ", "missing key '", "duplicate key '",
};

// Combined with each entry of kConditionReasons, giving 4 x 4 = 16 prefixes. For example,
// "derived_disc" and " condition has invalid option value" form one complete message. The leading
// spaces in the second table do the joining.
const char* const kConditionEntries[] = {"patch", "overlay", "plugin", "derived_disc"};
const char* const kConditionReasons[] = {" condition requires both when_option and when_value",
                                         " has conflicting conditions for ", " references unknown option",
                                         " condition has invalid option value"};

// Tries the strictest form first: whole messages, then prefixes, then the condition combinations,
// and last the general shape of a type error.
bool known_reason(const std::string& reason)
{
    for (const char* r : kManifestReasons) {
        // Equality, not a prefix match, so a fixed message that gains extra text counts as
        // unknown.
        if (reason == r) {
            return true;
        }
    }
    for (const char* r : kManifestReasonStarts) {
        if (reason.starts_with(r)) {
            return true;
        }
    }
    for (const char* entry : kConditionEntries) {
        for (const char* r : kConditionReasons) {
            // A prefix match is needed here because the conflicting-conditions message goes on
            // after its fixed part.
            if (reason.starts_with(std::string(entry) + r)) {
                return true;
            }
        }
    }
    // A value of the wrong type: "'<key path>' is <kind>, expected <kind> (line N)".
    return reason.starts_with("'") && reason.find("' is ") != std::string::npos &&
           reason.find(", expected ") != std::string::npos;
}

// What a manifest that reads must always hold.
void expect_sound_record(const ModPackage& p, const std::string& text)
{
    // The manifest text goes with each check, since a mutated input cannot be recognised from the
    // failed value alone. The accepted versions run from 1 to 5.
    EXPECT_GE(p.format_version, 1) << text;
    EXPECT_LE(p.format_version, 5) << text;
    EXPECT_TRUE(valid_id(p.id)) << text;
    EXPECT_TRUE(parse_semver(p.version).valid) << text;
    EXPECT_FALSE(p.targets.empty()) << text;
    // This holds for legacy packages too, although kFuzzLegacyManifest declares no [[feature]];
    // the record must still contain one.
    EXPECT_FALSE(p.features.empty()) << text;
    for (const ModOption& o : p.options) {
        // Options may omit their default, as "flag" does in the feature manifest. The default the
        // reader fills in must then be as valid as a declared one.
        EXPECT_TRUE(valid_option_value(o, o.default_value)) << text;
    }
    for (const ModPatch& patch : p.patches) {
        // Adds three booleans as integers. A patch with just replace_from gives 0 + 1 + 0 = 1,
        // while 0 or 2 would mean that the reader accepted a patch with no replacement or with
        // competing ones.
        const int forms = !patch.replace.empty() + !patch.replace_from_option.empty() + !patch.fields.empty();
        EXPECT_EQ(forms, 1) << text;
        EXPECT_FALSE(patch.expected.empty()) << text;
        // The length rule concerns literal replacements. For the other two forms replace is empty
        // and the check passes.
        EXPECT_TRUE(patch.replace.empty() || patch.replace.size() == patch.expected.size()) << text;
    }
    for (const ModOverlay& o : p.overlays) {
        EXPECT_GT(o.size, 0u) << text;
    }
}

// Nearly each key has its own line and uses " = " with spaces, which mutate() relies on to find
// values. The numbers are chosen to sit within the rules: option n runs from 0 to 300, so with
// addend 1 the u16le field gets 1 to 301. That field covers bytes 0 and 1 of the four guarded
// bytes and the literal covers 2 and 3, so moving the first offset to 1 makes them overlap. run()
// replaces the @PAYLOAD@ marker.
const char kFuzzFeatureManifest[] = R"(format_version = 5
id = "fuzz"
version = "1.2.3-rc.1"
name = "Fuzz"
author = "A"
source_url = "https://example.org"
conflicts = ["other"]
resolver = "declarative"
[[author_link]]
name = "site"
url = "https://example.org"
[[target]]
game_id = "game"
disc_sha256 = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
[[dependency]]
id = "base"
version = "^1.0.0"
[[feature]]
id = "f"
name = "Eff"
default_enabled = true
[[feature]]
id = "g"
name = "Gee"
[[option]]
feature = "f"
id = "n"
label = "N"
type = "integer"
min = 0
max = 300
step = 1
default = 4
[[option]]
feature = "f"
id = "m"
label = "M"
type = "integer"
min = 0
max = 300
default = 8
[[option]]
feature = "f"
id = "on"
label = "On"
type = "boolean"
default = "true"
[[option]]
feature = "g"
id = "mode"
label = "Mode"
type = "choice"
default = "x"
disabled_by = "flag"
choice = [{value = "x", label = "X"}, {value = "y", label = "Y"}]
[[option]]
feature = "g"
id = "flag"
label = "Flag"
type = "boolean"
[[resource]]
feature = "g"
id = "pack"
label = "Pack"
format = "directory"
[[constraint]]
feature = "f"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["n", "m"]
[[constraint]]
feature = "f"
kind = "requires_feature"
requires_feature = "g"
requires_option = "mode"
requires_value = "y"
[[patch]]
feature = "f"
target = "main_exe"
address = 0x80010000
expected = "0180023c34124234"
replace_from = {option = "n", encoding = "mips_lui_ori_u32", omit_when_default = true}
when = {on = "true"}
[[patch]]
feature = "f"
target = "disc_user"
offset = 4096
expected = "00112233"
fields = [{offset = 0, option = "n", encoding = "u16le", addend = 1}, {offset = 2, replace = "ffee"}]
when_integer = {option = "m", op = "ge", value = 4}
order = -1
[[patch]]
feature = "g"
target = "disc"
offset = 100
expected = "00"
replace = "01"
when_option = "mode"
when_value = "y"
[[overlay]]
feature = "g"
target = "disc_raw"
offset = 2352
file = "data/payload.bin"
sha256 = "@PAYLOAD@"
when_feature = {package = "base", feature = "hd", enabled = true}
[[plugin]]
feature = "f"
id = "speed"
when = {on = "true"}
)";

// A second base is needed because derived_disc is refused in feature-style packages, so one
// manifest cannot reach both sets of rules. The addend of 5 shifts level from -5..5 to 0..10,
// which fits an unsigned byte; without it the negative values would not. The derived disc
// condition uses 2, a value inside the option's bounds.
const char kFuzzLegacyManifest[] = R"(format_version = 3
id = "old"
version = "0.1.0"
name = "Old"
[[target]]
game_id = "*"
[[option]]
id = "level"
label = "Level"
type = "integer"
min = -5
max = 5
default = 0
[[patch]]
target = "main_exe"
address = 0x80020000
expected = "0000"
replace_from = {option = "level", encoding = "u8", addend = 5}
[[derived_disc]]
patch = "patch.vcdiff"
patch_sha256 = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
output_size = 1000
output_sha256 = "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc"
when = {level = "2"}
)";

// Drops the newlines, which mutate() puts back when it joins the lines.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The generator is taken by reference so that successive calls go on through one sequence. Plain
// remainders are used on its output, and since the sequence of mt19937 is fixed by the standard, a
// seed does not depend on how a library implements its distributions.
std::string mutate(const std::string& base, std::mt19937& rng)
{
    static const char* const kValues[] = {
        "-1", "0", "1", "5", "4294967296", "9223372036854775807", "-9223372036854775808", "\"\"", "\"x\"", "\"Z\"",
        "\"../x\"", "\"0g\"", "\"disc_raw\"", "\"u8\"", "\"eq\"", "true", "[]", "{}", "[\"n\", \"n\"]", "1.5",
        "\"builtin:\"", "\"ffff\"", "\"0180223c34124234\"", "{option = \"n\"}",
    };
    // Mostly characters with a meaning in TOML. The newline can split a line once the text is
    // joined, though later edits in the same call still treat it as one line.
    static const char kBytes[] = "\"[]{}=,.-_0129azAZ \n\t\\#'";
    std::vector<std::string> lines = lines_of(base);
    // Gives one to three edits, few enough that some results still read and others get past the
    // parser to a specific rule.
    const int edits = 1 + int(rng() % 3);
    // The emptiness test protects the remainder below from a division by zero after deletions.
    for (int e = 0; e < edits && !lines.empty(); ++e) {
        const size_t at = rng() % lines.size();
        // Cases 0 to 3 get one draw in eight each and the default gets the other four, so half of
        // the edits aim at replacing a value.
        switch (rng() % 8) {
        case 0:   // one byte changed
            if (!lines[at].empty()) {
                // The right side of an assignment is evaluated first since C++17, so the byte is
                // drawn before the position and the sequence stays the same across compilers.
                // Subtracting 1 keeps the terminating null out of the choice.
                lines[at][rng() % lines[at].size()] = kBytes[rng() % (sizeof kBytes - 1)];
            }
            break;
        // Losing a header such as [[option]] moves the keys below it into the table before, which
        // often gives duplicate keys.
        case 1: lines.erase(lines.begin() + ptrdiff_t(at)); break;
        // Inserting a copy of an element of the same vector is allowed; the library must cope with
        // the reference moving. A repeated key line is a duplicate key, and a repeated [[...]]
        // header leaves an empty entry.
        case 2: lines.insert(lines.begin() + ptrdiff_t(at), lines[at]); break;
        // Both indices may be equal, in which case nothing changes.
        case 3: std::swap(lines[at], lines[rng() % lines.size()]); break;
        default:   // a value replaced
            // The first separator is used, so for when = {on = "true"} the whole inline table is
            // replaced and not the inner value. For "min = 0" it is found at 3, and the first 6
            // characters, "min = ", are kept. Headers have no separator and stay as they are, so
            // this edit can also do nothing.
            if (const size_t eq = lines[at].find(" = "); eq != std::string::npos) {
                lines[at] = lines[at].substr(0, eq + 3) + kValues[rng() % std::size(kValues)];
            }
            break;
        }
    }
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// Supplies the files both base manifests name, so that an unedited manifest reads and a refusal
// comes from the mutation.
class ManifestFuzz : public ManifestTest {
protected:
    void SetUp() override
    {
        put("data/payload.bin", "payload");
        put("patch.vcdiff", "VCD");
    }

    // Takes base by value because the marker is replaced in place.
    void run(std::string base, uint32_t seed, int rounds)
    {
        // The legacy manifest has no marker and skips this step. The 9 is the length of
        // "@PAYLOAD@", and the hashed text must match the file written in SetUp().
        const size_t mark = base.find("@PAYLOAD@");
        if (mark != std::string::npos) {
            base.replace(mark, 9, fingerprint_text("payload"));
        }
        // A failed assertion returns from run() at once. If the base itself were refused, nearly
        // all rounds would be too, and they would say nothing about the mutations.
        ASSERT_EQ(read(base), "");   // the unmutated manifest reads
        std::mt19937 rng(seed);
        int refused = 0;
        for (int i = 0; i < rounds; ++i) {
            // Each round starts again from base, so edits do not pile up over the rounds.
            const std::string text = mutate(base, rng);
            // A new record for each round keeps values from an earlier manifest from being
            // mistaken for this one's.
            ModPackage p;
            const std::string reason = read(text, &p);
            if (reason.empty()) {
                expect_sound_record(p, text);
            } else {
                ++refused;
                EXPECT_TRUE(known_reason(reason)) << reason << "\n--- manifest ---\n" << text;
            }
        }
        // The mutations reach the rules, not only the parser.
        EXPECT_GT(refused, rounds / 4);
        // At least one round must read, or expect_sound_record() would never have run. For 250
        // rounds the lower bound is 250 / 4 = 62 by integer division, so between 63 and 249
        // refusals pass. A change to the base text, the value list or a seed shifts this count.
        EXPECT_LT(refused, rounds);
    }
};

// A few hundred mutations each: every test runs in a process of its own, side by side.
TEST_F(ManifestFuzz, MutatedFeatureManifests) { run(kFuzzFeatureManifest, 0x5eed, 250); }

// The same base with another seed, which gives a different series of edits.
TEST_F(ManifestFuzz, MoreMutatedFeatureManifests) { run(kFuzzFeatureManifest, 0xfeed, 250); }

TEST_F(ManifestFuzz, MutatedLegacyManifests) { run(kFuzzLegacyManifest, 0xbeef, 250); }

}  // namespace
