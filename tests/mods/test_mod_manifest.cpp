/*
 * Checks how a package manifest in TOML becomes a ModPackage and which message a bad one produces.
 * Small string builders supply valid fragments; tests join them to a head from the shared fixture
 * and pass the text to read, which returns the reason for refusal or an empty string. Corpus
 * compares exact reasons, while TomlErrorsNameTheKey looks for parts of the message. The last two
 * tests read a full record of each package style, one with an implicit feature and one with
 * declared features, and check its fields and defaults.
 */
#include <gtest/gtest.h>

#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

using ManifestDeclarations = ManifestTest;

// Leaves out the default on purpose: a boolean option reads without one. Other rows use it as the
// boolean "on" of feature f, for example as a valid target of disabled_by.
const char kBoolOption[] = "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
// The defaults of the two integer options, 4 for a and 2 for b, decide the ordering rows: the list
// a, b satisfies nonincreasing and breaks nondecreasing. Changing either number can flip those
// results.
const char kIntA[] =
    "[[option]]\nfeature = \"f\"\nid = \"a\"\nlabel = \"Alpha\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 4\n";
const char kIntB[] =
    "[[option]]\nfeature = \"f\"\nid = \"b\"\nlabel = \"Beta\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 2\n";
// Belongs to feature g while the other option fragments belong to f, so rows can refer across
// features. Its declared values are x and y, which makes z an invalid value and y a valid one.
const char kChoice[] = "[[option]]\nfeature = \"g\"\nid = \"mode\"\nlabel = \"Mode\"\ntype = \"choice\"\n"
                       "default = \"x\"\nchoice = [{value = \"x\", label = \"X\"}, {value = \"y\", label = \"Y\"}]\n";

// Builds an option with id "o" in feature f, which lets a row make it refer to itself through
// disabled_by. Both arguments land in the same TOML table, so their order does not matter, but a
// key given twice would be a syntax error.
std::string option_with(const std::string& type_keys, const std::string& extra = "")
{
    return "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n" + extra + type_keys;
}

// With no further keys this is already a valid resource, so the rows for an old format_version and
// for a duplicate id can pass an empty string.
std::string resource(const std::string& keys)
{
    return "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n" + keys;
}

// Sets no kind, so callers have to give one along with the keys that kind needs.
std::string constraint(const std::string& keys) { return "[[constraint]]\nfeature = \"f\"\n" + keys; }

// One row per rule: the manifest and the exact reason ("" when it reads).
TEST_F(ManifestDeclarations, Corpus)
{
    // Valid by itself; the duplicate row adds a second link with the same name but another URL, so
    // the name alone must decide.
    const std::string link = "[[author_link]]\nname = \"site\"\nurl = \"https://a.example\"\n";
    // Several rows break more than one rule and so fix the order of checks. Format_version 6 with
    // an ftp link reports the link. Kind "exclusive" in unknown feature h reports the feature, not
    // the kind. Constraints lacking their other keys report the version when it is too old. The
    // list b, a, b has defaults 2, 4, 2, which also break the order, yet the repeat is reported.
    // Reordering checks in the reader changes these messages.
    const struct {
        // Printed when a row fails, so it should stay distinct and say which rule the row covers.
        const char* name;
        // Extra top-level keys go through the second argument of the head functions, because in
        // TOML a key written after a table header belongs to that table. Text appended with +
        // therefore opens a table of its own, such as [[option]].
        std::string text;
        // Integer defaults must lie on a step counted from min: with min 0 and step 3, 9 is
        // accepted and 10 refused although both are in bounds. The full-range row spans 2^64 - 1,
        // a multiple of 3, so its default at max is valid; a signed subtraction would overflow
        // there. The huge format_version is 2^32 + 1, which would turn into 1 if narrowed to 32
        // bits before the check.
        const char* reason;
    } cases[] = {
        {"minimal legacy", legacy_head(), ""},
        {"resolver builtin: with no id", legacy_head(5, "resolver = \"builtin:\"\n"), ""},
        {"resolver builtin:x", legacy_head(5, "resolver = \"builtin:speed\"\n"), ""},
        {"resolver other", legacy_head(5, "resolver = \"custom\"\n"), "resolver must be declarative or builtin:<id>"},
        {"save compatibility isolated", legacy_head(5, "save_compatibility = \"isolated\"\n"), ""},
        {"save compatibility other", legacy_head(5, "save_compatibility = \"none\"\n"),
         "save_compatibility must be shared or isolated"},
        {"ftp source", legacy_head(5, "source_url = \"ftp://a.example\"\n"), "source URL must use http or https"},
        {"capital scheme", legacy_head(5, "source_url = \"HTTPS://a.example\"\n"), "source URL must use http or https"},
        {"duplicate link name", legacy_head(5) + link + "[[author_link]]\nname = \"site\"\nurl = \"http://b.example\"\n",
         "empty or duplicate author link name"},
        {"empty link name", legacy_head(5) + "[[author_link]]\nname = \"\"\nurl = \"https://a\"\n",
         "empty or duplicate author link name"},
        {"link scheme", legacy_head(5) + "[[author_link]]\nname = \"x\"\nurl = \"mailto:a@b\"\n",
         "author link URL must use http or https"},
        {"link checked before format_version", legacy_head(6) + "[[author_link]]\nname = \"x\"\nurl = \"ftp://a\"\n",
         "author link URL must use http or https"},
        {"format_version 6", legacy_head(6), "unsupported format_version"},
        {"format_version 0", legacy_head(0), "unsupported format_version"},
        {"format_version huge", "format_version = 4294967297\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n",
         "unsupported format_version"},
        {"upper-case id", "format_version = 1\nid = \"Demo\"\nversion = \"1.0.0\"\nname = \"A\"\n",
         "invalid package id"},
        {"short version", "format_version = 1\nid = \"a\"\nversion = \"1.0\"\nname = \"A\"\n", "invalid semantic version"},
        {"empty name", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"\"\n", "package name is empty"},
        {"no target", "format_version = 1\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n",
         "package has no [[target]] entries"},
        {"empty game id", legacy_head() + "[[target]]\ngame_id = \"\"\n", "target game_id is empty"},
        {"dependency id", legacy_head() + "[[dependency]]\nid = \"Other\"\n", "invalid dependency id"},
        {"dependency with constraint", legacy_head() + "[[dependency]]\nid = \"other\"\nversion = \"^1.0.0\"\n", ""},
        {"conflict id", legacy_head(5, "conflicts = [\"ok\", \"not ok\"]\n"), "invalid conflict id"},
        {"no features", legacy_head(5, "feature = []\n"), "package has no [[feature]] entries"},
        {"duplicate feature", feature_head() + "[[feature]]\nid = \"f\"\nname = \"Again\"\n",
         "invalid or duplicate feature id"},
        {"bad feature id", feature_head() + "[[feature]]\nid = \"F\"\nname = \"Caps\"\n",
         "invalid or duplicate feature id"},
        {"empty feature name", feature_head() + "[[feature]]\nid = \"h\"\nname = \"\"\n", "feature name is empty"},
        {"option of unknown feature", feature_head() + "[[option]]\nfeature = \"h\"\nid = \"o\"\nlabel = \"O\"\n"
                                                       "type = \"boolean\"\n",
         "option references unknown feature"},
        {"duplicate option", feature_head() + kBoolOption + kBoolOption, "invalid or duplicate option id"},
        {"same option id in two features", feature_head() + kBoolOption +
                                                "[[option]]\nfeature = \"g\"\nid = \"on\"\nlabel = \"On\"\n"
                                                "type = \"boolean\"\n",
         ""},
        {"integer on step", feature_head() + option_with("type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 9\n"),
         ""},
        {"integer off step", feature_head() + option_with("type = \"integer\"\nmin = 0\nmax = 10\nstep = 3\ndefault = 10\n"),
         "invalid integer bounds/default"},
        {"integer min above max", feature_head() + option_with("type = \"integer\"\nmin = 5\nmax = 4\ndefault = 5\n"),
         "invalid integer bounds/default"},
        {"integer step 0", feature_head() + option_with("type = \"integer\"\nmin = 0\nmax = 4\nstep = 0\ndefault = 0\n"),
         "invalid integer bounds/default"},
        {"integer full range", feature_head() + option_with("type = \"integer\"\nmin = -9223372036854775808\n"
                                                            "max = 9223372036854775807\nstep = 3\n"
                                                            "default = 9223372036854775807\n"),
         ""},
        {"boolean default word", feature_head() + option_with("type = \"boolean\"\ndefault = \"yes\"\n"),
         "boolean default must be true or false"},
        {"choice default undeclared", feature_head() + option_with("type = \"choice\"\ndefault = \"z\"\n"
                                                                   "choice = [{value = \"x\", label = \"X\"}]\n"),
         "choice default is not declared"},
        {"choice list empty", feature_head() + option_with("type = \"choice\"\ndefault = \"\"\nchoice = []\n"),
         "choice default is not declared"},
        {"unknown type", feature_head() + option_with("type = \"float\"\n"), "unknown option type"},
        {"disabled_by itself", feature_head() + option_with("type = \"boolean\"\n", "disabled_by = \"o\"\n"),
         "option disabled_by references itself"},
        {"disabled_by integer", feature_head() + kIntA + option_with("type = \"boolean\"\n", "disabled_by = \"a\"\n"),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by other feature", feature_head() + kChoice + option_with("type = \"boolean\"\n", "disabled_by = \"mode\"\n"),
         "option disabled_by must name a boolean option in the same feature"},
        {"disabled_by declared later", feature_head() + option_with("type = \"boolean\"\n", "disabled_by = \"on\"\n") +
                                           kBoolOption,
         ""},
        {"resource before version 5", feature_head(4) + resource(""), "resources require format_version 5"},
        {"resource folder", feature_head() + resource("format = \"folder\"\nrequired = true\n"), ""},
        {"resource format", feature_head() + resource("format = \"dir\"\n"), "resource format must be file or directory"},
        {"resource of unknown feature", feature_head() + "[[resource]]\nfeature = \"h\"\nid = \"r\"\nlabel = \"R\"\n",
         "resource references unknown feature"},
        {"duplicate resource", feature_head() + resource("") + resource(""), "invalid or duplicate resource id"},
        {"empty resource label", feature_head() + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n",
         "resource label is empty"},
        {"constraint before version 3", feature_head(2) + constraint("kind = \"ordered_integer\"\n"),
         "constraints require format_version 3"},
        {"unknown constraint kind", feature_head(3) + constraint("kind = \"exclusive\"\n"), "unknown constraint kind"},
        {"requires_feature before version 4", feature_head(3) + constraint("kind = \"requires_feature\"\n"),
         "requires_feature constraints require format_version 4"},
        {"constraint of unknown feature", feature_head() + "[[constraint]]\nfeature = \"h\"\nkind = \"exclusive\"\n",
         "constraint references unknown feature"},
        {"ordered defaults hold", feature_head() + kIntA + kIntB +
                                      constraint("kind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
                                                 "options = [\"a\", \"b\"]\n"),
         ""},
        {"ordered defaults broken", feature_head() + kIntA + kIntB +
                                        constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                                                   "options = [\"a\", \"b\"]\n"),
         "constraint defaults are invalid: Alpha must be less than or equal to Beta"},
        {"ordered direction", feature_head() + kIntA + kIntB +
                                  constraint("kind = \"ordered_integer\"\ndirection = \"up\"\noptions = [\"a\", \"b\"]\n"),
         "ordered_integer direction must be nondecreasing or nonincreasing"},
        {"ordered one option", feature_head() + kIntA +
                                   constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                                              "options = [\"a\"]\n"),
         "ordered_integer requires at least two options"},
        {"ordered boolean option", feature_head() + kIntA + kBoolOption +
                                       constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                                                  "options = [\"a\", \"on\"]\n"),
         "ordered_integer must reference same-feature integer options"},
        {"ordered repeat", feature_head() + kIntA + kIntB +
                               constraint("kind = \"ordered_integer\"\ndirection = \"nondecreasing\"\n"
                                          "options = [\"b\", \"a\", \"b\"]\n"),
         "ordered_integer contains a duplicate option"},
        {"requires unknown feature", feature_head() + constraint("kind = \"requires_feature\"\nrequires_feature = \"h\"\n"),
         "requires_feature references unknown feature"},
        {"requires feature", feature_head() + constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n"), ""},
        {"requires option alone", feature_head() + kChoice +
                                      constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n"
                                                 "requires_option = \"mode\"\n"),
         "requires_feature option constraint requires both requires_option and requires_value"},
        {"requires unknown option", feature_head() + kChoice +
                                        constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n"
                                                   "requires_option = \"speed\"\nrequires_value = \"x\"\n"),
         "requires_feature references unknown option"},
        {"requires invalid value", feature_head() + kChoice +
                                       constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n"
                                                  "requires_option = \"mode\"\nrequires_value = \"z\"\n"),
         "requires_feature references invalid option value"},
        {"requires value", feature_head() + kChoice +
                               constraint("kind = \"requires_feature\"\nrequires_feature = \"g\"\n"
                                          "requires_option = \"mode\"\nrequires_value = \"y\"\n"),
         ""},
    };
    // Failures are reported with EXPECT, so one broken rule does not hide the rows after it. Two
    // accepted rows guard scope and order: the same option id may appear in two features, and
    // disabled_by may name an option declared further down, so that reference can be settled only
    // after the options have been read.
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.reason) << c.name;
    }
}

// Errors of the TOML reader itself: the key and the problem are named.
TEST_F(ManifestDeclarations, TomlErrorsNameTheKey)
{
    // The rows give fragments because the text around them may vary. Indexes in key paths count
    // from zero over the whole manifest: the head already declares f and g, so the added feature
    // is feature[2]. In that row default_enabled = 1 is passed over without an error, and the
    // reason names group = 7 instead, which shows that booleans of a feature are read leniently
    // and strings are not.
    const struct {
        const char* name;
        std::string text;
        std::vector<const char*> parts;
    } cases[] = {
        {"missing id", "format_version = 1\nversion = \"1.0.0\"\nname = \"A\"\n", {"missing key", "id"}},
        {"wrong type", "format_version = \"1\"\nid = \"a\"\nversion = \"1.0.0\"\nname = \"A\"\n",
         {"format_version", "expected an integer"}},
        {"missing option type", feature_head() + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n",
         {"missing key", "option[0].type"}},
        {"lenient boolean stays lenient", feature_head() + "[[feature]]\nid = \"h\"\nname = \"H\"\ndefault_enabled = 1\n"
                                                         "group = 7\n",
         {"feature[2].group", "expected a string"}},
        {"syntax", "format_version = = 1\n", {"TOML syntax error"}},
        {"conflicts as tables", legacy_head() + "[[conflicts]]\nid = \"x\"\n", {"conflicts[0]", "expected a string"}},
    };
    for (const auto& c : cases) {
        const std::string reason = read(c.text);
        for (const char* part : c.parts) {
            // The full reason is printed as well, since a missing fragment alone would not show
            // what the reader said.
            EXPECT_NE(reason.find(part), std::string::npos) << c.name << ": " << reason;
        }
    }
    // Text that does not parse leaves the caller's record as it was.
    ModPackage kept;
    // The marker id shows that a syntax error is found before the record is touched. A successful
    // read behaves the opposite way and replaces the whole record.
    kept.id = "kept";
    EXPECT_NE(read("id = [\n", &kept), "");
    EXPECT_EQ(kept.id, "kept");

    // Calls read_manifest directly on a path in a folder that this test does not create, to see
    // the raw message: here it begins with the manifest path, which the reasons compared in Corpus
    // do not contain.
    std::string error;
    ModPackage p;
    EXPECT_FALSE(ModPackageManager::read_manifest(dir_ / "absent" / "manifest.toml", p, &error));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What follows "cannot open" is left open.
    EXPECT_EQ(error.rfind((dir_ / "absent" / "manifest.toml").string() + ": cannot open", 0), 0u) << error;
}

TEST_F(ManifestDeclarations, LegacyPackageRecord)
{
    ModPackage p;
    // Stale values in a field and in a list. The manifest declares three options, so five left
    // over, or eight in total, would reveal a reader that keeps or extends the old list.
    p.id = "stale";
    p.options.resize(5);
    // The first option names feature "ignored", which is not declared anywhere, and the other two
    // name none. In this package style that is no error: the reader puts all of them under the
    // implicit feature, whereas a package with declared features refuses an unknown name.
    ASSERT_EQ(read(legacy_head(5, "author = \"Ann\"\ndescription = \"Does things\"\n"
                                  "source_url = \"https://a.example\"\n") +
                       "[[option]]\nfeature = \"ignored\"\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\n"
                       "min = -5\nmax = 5\ndefault = -5\n"
                       "[[option]]\nid = \"pick\"\nlabel = \"Pick\"\ntype = \"choice\"\ndefault = \"b\"\n"
                       "choice = [{value = \"a\", label = \"A\"}, {value = \"b\", label = \"B\"}]\n"
                       "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\ndefault = true\n",
                   &p),
              "");
    EXPECT_EQ(p.format_version, 5);
    EXPECT_EQ(p.id, "demo");
    // The resolver and save_compatibility are not set in the text added here, and source_url comes
    // without a name, so these lines pin the values the reader fills in.
    EXPECT_EQ(p.resolver, "declarative");
    EXPECT_EQ(p.save_compatibility, "shared");
    EXPECT_EQ(p.source_name, "Project page");
    EXPECT_EQ(p.directory, package_dir());
    // A manifest with no feature list gets exactly one feature, marked implicit, that takes its
    // author and description from the package keys. It starts out disabled and visible, in the
    // group "General". An empty list is different: "feature = []" is refused in Corpus.
    ASSERT_EQ(p.features.size(), 1u);
    const ModFeature& legacy = p.features[0];
    EXPECT_EQ(legacy.id, "legacy");
    EXPECT_TRUE(legacy.implicit);
    EXPECT_EQ(legacy.name, "Demo");
    EXPECT_EQ(legacy.author, "Ann");
    EXPECT_EQ(legacy.description, "Does things");
    EXPECT_EQ(legacy.group, "General");
    EXPECT_FALSE(legacy.default_enabled);
    EXPECT_FALSE(legacy.hidden);
    ASSERT_EQ(p.options.size(), 3u);   // nothing of the record passed in survives
    for (const ModOption& o : p.options) {
        EXPECT_EQ(o.feature, "legacy") << o.id;
    }
    // Defaults are kept as text for all option types, so the integer -5 becomes "-5". It equals
    // min, which also shows that the lower bound is inclusive.
    EXPECT_EQ(p.options[0].default_value, "-5");
    // Options that are not integers still hold bounds: 0 and 0 with step 1. Code that reads these
    // fields has to look at the type first, since they do not describe a choice.
    EXPECT_EQ(p.options[1].min, 0);
    EXPECT_EQ(p.options[1].max, 0);
    EXPECT_EQ(p.options[1].step, 1);
    EXPECT_TRUE(p.options[0].choices.empty());
    // The value true is passed over without an error and the option ends up off. The string "yes"
    // in Corpus is refused, so a wrong word is reported but a wrong TOML type is not.
    EXPECT_EQ(p.options[2].default_value, "false");   // a TOML boolean is no default string
}

TEST_F(ManifestDeclarations, FeatureStyleRecord)
{
    ModPackage p;
    // The conflicts and license keys are handed to the head so that they come before the first
    // table header; appended later they would become part of a [[target]] or [[option]]. Tables of
    // one kind need not be adjacent: the head's entries and those added here end up in one list,
    // in the order of the text.
    ASSERT_EQ(read(feature_head(5, "conflicts = [\"rival\"]\nlicense = \"MIT\"\n") +
                       "[[target]]\ngame_id = \"*\"\nexe_sha256 = \"abc\"\n"
                       "[[dependency]]\nid = \"base\"\n"
                       "[[feature]]\nid = \"h\"\nname = \"Aitch\"\ngroup = \"Extras\"\ndefault_enabled = true\n"
                       "hidden = \"yes\"\n" +
                       kIntA + kIntB + kChoice +
                       "[[resource]]\nfeature = \"h\"\nid = \"pack\"\nlabel = \"Pack\"\nformat = 3\n"
                       "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nonincreasing\"\n"
                       "options = [\"a\", \"b\"]\n",
                   &p),
              "");
    // One target comes from the head and the second is added here, so index 1 is the one with the
    // wildcard id and the hash.
    ASSERT_EQ(p.targets.size(), 2u);
    EXPECT_EQ(p.targets[1].game_id, "*");
    EXPECT_EQ(p.targets[1].exe_sha256, "abc");
    ASSERT_EQ(p.dependencies.size(), 1u);
    // A dependency without a version gets "*".
    EXPECT_EQ(p.dependencies[0].version, "*");
    EXPECT_EQ(p.conflicts, std::vector<std::string>{"rival"});
    // Features f and g come from the head and h is third, so index 2 is the added one. The head's
    // f has no group and falls back to "General".
    ASSERT_EQ(p.features.size(), 3u);
    EXPECT_EQ(p.features[0].group, "General");
    EXPECT_FALSE(p.features[0].implicit);
    EXPECT_EQ(p.features[2].group, "Extras");
    EXPECT_TRUE(p.features[2].default_enabled);
    EXPECT_FALSE(p.features[2].hidden);   // lenient: a string is no boolean
    // Options stay in text order, a, b, mode, across features, so index 2 is the choice option of
    // g.
    ASSERT_EQ(p.options.size(), 3u);
    EXPECT_EQ(p.options[2].feature, "g");
    ASSERT_EQ(p.options[2].choices.size(), 2u);
    EXPECT_EQ(p.options[2].choices[1].label, "Y");
    ASSERT_EQ(p.resources.size(), 1u);
    // The manifest says format = 3. A value that is not a string falls back to "file" without an
    // error, while an unknown string such as "dir" is refused.
    EXPECT_EQ(p.resources[0].format, "file");
    ASSERT_EQ(p.constraints.size(), 1u);
    // The direction word is turned into an enum value, and the option ids keep their listed order.
    // That order carries the meaning: with defaults 4 and 2, listing b before a would break the
    // constraint and the read would fail.
    EXPECT_EQ(p.constraints[0].direction, ModOrderDirection::nonincreasing);
    EXPECT_EQ(p.constraints[0].options, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
