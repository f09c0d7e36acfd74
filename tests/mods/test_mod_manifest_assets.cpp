/*
 * Feeds manifest text that names package assets (overlays, plugins, derived discs) to the reader
 * and compares the outcome with an exact refusal reason, or with an empty string when the manifest
 * must read. Small builder functions assemble the text from a head plus one table per asset, so a
 * case differs from a valid manifest in one respect. The fixture puts the named files into the
 * package folder first, because the reader opens and hashes overlay payloads while it parses. One
 * test covers refusals and their order, one the values stored in the package record, and one where
 * files may lie once symbolic links are resolved.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "mods/mod_selection.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

// Sets up the same three files for each test: a payload whose digest overlay() computes by
// default, an empty file for the emptiness rule, and a patch file for derived().
class ManifestAssets : public ManifestTest {
protected:
    void SetUp() override
    {
        // These bytes must stay equal to the literal hashed in overlay(). That free function
        // cannot reach the protected kPayload, so changing one without the other makes the valid
        // overlays fail their checksum.
        put("data/payload.bin", kPayload);
        put("empty.bin", "");
        // derived() declares a digest for this file that is not the digest of these three bytes,
        // and the manifest is still expected to read. For patches the reader thus judges the form
        // of the digest, not the content.
        put("patch.vcdiff", "VCD");
    }

    static constexpr const char* kPayload = "overlay bytes";
};

// Has the right form for a lowercase SHA-256, 64 hex digits, without being the hash of any file
// here. It serves wherever only the form is checked.
const std::string kDiscSha(64, 'a');

// A feature-style head whose target names the disc exactly, as overlays need.
std::string overlay_head(int format_version = 5, const std::string& targets = "")
{
    // Extra targets go in after the complete first one and before the feature, so a case can add a
    // second target without a usable digest and test that the rule covers all targets. The text
    // ends inside the [[option]] table, so whatever is appended should open a table of its own.
    return "format_version = " + std::to_string(format_version) +
           "\nid = \"demo\"\nversion = \"1.0.0\"\nname = \"Demo\"\n[[target]]\ngame_id = \"game\"\ndisc_sha256 = \"" +
           kDiscSha + "\"\n" + targets + "[[feature]]\nid = \"f\"\nname = \"Eff\"\n" +
           "[[option]]\nfeature = \"f\"\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n";
}

// The extra keys come last so that they still belong to the [[overlay]] table.
std::string overlay(const std::string& keys, const std::string& file = "data/payload.bin", const std::string& sha = "")
{
    // Leaving sha out gives the digest of the fixture payload. A case with a missing file
    // therefore passes the digest form check and gets as far as opening the file.
    const std::string digest = sha.empty() ? fingerprint_text("overlay bytes") : sha;
    return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"" + file + "\"\nsha256 = \"" +
           digest + "\"\n" + keys;
}

// output_size is passed as text and written without quotes, so TOML sees an integer. As in
// overlay(), the extra keys come last to stay within the table.
std::string derived(const std::string& keys, const std::string& patch_name = "patch.vcdiff",
                    const std::string& output_size = "1000", const std::string& output_sha = kDiscSha)
{
    return "[[derived_disc]]\npatch = \"" + patch_name + "\"\npatch_sha256 = \"" + kDiscSha +
           "\"\noutput_size = " + output_size + "\noutput_sha256 = \"" + output_sha + "\"\n" + keys;
}

TEST_F(ManifestAssets, Corpus)
{
    // Keeps the length at 64 and spoils only the case of the last digit, so a refusal cannot be
    // due to the length.
    const std::string upper = std::string(63, 'a') + "A";
    const std::string plugin = "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n";
    // Many entries leave out later keys on purpose, which pins the order of the checks: for
    // overlays it is feature, target, offset, path, digest form, and then the file itself. A
    // derived disc of size 0 likewise names an absent patch and must be refused for its size. In
    // the backslash case, four backslashes in the source are two in the manifest and one after
    // TOML decoding, and the result must find data/payload.bin.
    const struct {
        const char* name;
        std::string text;
        std::string reason;
    } cases[] = {
        {"overlay", overlay_head() + overlay(""), ""},
        {"overlay in a legacy package", legacy_head() + "[[overlay]]\nfeature = \"legacy\"\n",
         "disc overlays require explicit [[feature]] ownership"},
        {"overlay of unknown feature", overlay_head() + "[[overlay]]\nfeature = \"h\"\n", "overlay references unknown feature"},
        {"overlay target disc", overlay_head() + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n",
         "overlay target must be disc_raw or disc_user"},
        {"overlay target main_exe", overlay_head() + "[[overlay]]\nfeature = \"f\"\ntarget = \"main_exe\"\n",
         "overlay target must be disc_raw or disc_user"},
        {"negative overlay offset", overlay_head() + "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n",
         "overlay offset is negative"},
        {"unsafe file", overlay_head() + overlay("", "../payload.bin"), "overlay file path is unsafe"},
        {"absolute file", overlay_head() + overlay("", "/etc/hostname"), "overlay file path is unsafe"},
        // Refused before any file is looked for: the named file does not even exist.
        {"upper-case digest", overlay_head() + overlay("", "nowhere.bin", upper), "overlay hashes must be lowercase SHA-256"},
        {"short digest", overlay_head() + overlay("", "nowhere.bin", "abc"), "overlay hashes must be lowercase SHA-256"},
        {"upper-case stock digest", overlay_head() + overlay("expected_sha256 = \"" + upper + "\"\n", "nowhere.bin"),
         "overlay hashes must be lowercase SHA-256"},
        {"missing payload", overlay_head() + overlay("", "nowhere.bin"),
         "cannot open " + (package_dir() / "nowhere.bin").string()},
        {"empty payload", overlay_head() + overlay("", "empty.bin", fingerprint_text("")), "overlay payload is empty"},
        {"changed payload", overlay_head() + overlay("", "data/payload.bin", fingerprint_text("other bytes")),
         "overlay payload checksum failed"},
        {"backslash folder", overlay_head() + overlay("", "data\\\\payload.bin"), ""},
        {"condition", overlay_head() + overlay("when_option = \"on\"\nwhen_value = \"false\"\n"), ""},
        {"condition on unknown option", overlay_head() + overlay("when = {speed = \"1\"}\n"),
         "overlay references unknown option"},
        {"target without disc digest", overlay_head(5, "[[target]]\ngame_id = \"other\"\n") + overlay(""),
         "feature disc overlays require an exact disc_sha256 on every [[target]]"},
        {"target with upper-case disc digest", overlay_head(5, "[[target]]\ngame_id = \"x\"\ndisc_sha256 = \"" + upper + "\"\n") +
                                                   overlay(""),
         "feature disc overlays require an exact disc_sha256 on every [[target]]"},
        {"targets without digest and no overlays", overlay_head(5, "[[target]]\ngame_id = \"other\"\n") + "overlay = []\n",
         ""},
        {"when_feature elsewhere", overlay_head() + overlay("when_feature = {package = \"not-installed\", feature = \"x\", "
                                                            "enabled = false}\n"),
         ""},
        {"when_feature at version 3", overlay_head(3) + overlay("when_feature = {package = \"p\", feature = \"x\", "
                                                                "enabled = true}\n"),
         "overlay when_feature requires format_version 4"},
        {"when_feature empty feature", overlay_head() + overlay("when_feature = {package = \"p\", feature = \"\", "
                                                                "enabled = true}\n"),
         "overlay when_feature references an invalid id"},
        {"when_feature unknown key", overlay_head() + overlay("when_feature = {package = \"p\", feature = \"x\", "
                                                              "enabled = true, version = \"1\"}\n"),
         "overlay when_feature has unknown field: version"},
        {"plugins", overlay_head() + plugin + plugin, ""},
        {"plugin at version 4", feature_head(4) + plugin, "plugins require format_version 5"},
        {"plugin in a legacy package at version 4", legacy_head(4) + plugin,
         "plugins require explicit [[feature]] ownership"},
        {"plugin of unknown feature", feature_head() + "[[plugin]]\nfeature = \"h\"\nid = \"x\"\n",
         "plugin references unknown feature"},
        {"plugin id", feature_head() + "[[plugin]]\nfeature = \"f\"\nid = \"Speed\"\n", "invalid plugin id"},
        {"derived disc", legacy_head() + derived(""), ""},
        {"derived disc in a feature-style package", feature_head() + derived(""),
         "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
        {"derived disc kind", legacy_head() + derived("kind = \"bsdiff\"\n"), "derived_disc kind must be vcdiff"},
        {"derived disc unsafe patch", legacy_head() + derived("", "a/../../p.vcdiff"), "derived_disc patch path is unsafe"},
        {"derived disc digest", legacy_head() + derived("", "patch.vcdiff", "1000", upper),
         "derived_disc hashes must be lowercase SHA-256"},
        {"derived disc size 0 before the file", legacy_head() + derived("", "absent.vcdiff", "0"),
         "derived_disc output_size must be positive"},
        {"derived disc missing patch", legacy_head() + derived("", "absent.vcdiff"),
         "derived_disc patch asset is missing: absent.vcdiff"},
        {"derived disc condition", legacy_head() + "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n" +
                                       derived("when_option = \"on\"\nwhen_value = \"maybe\"\n"),
         "derived_disc condition has invalid option value"},
    };
    // The comparison is for the whole message, and a mismatch does not stop the loop, so one run
    // reports all failing cases by name.
    for (const auto& c : cases) {
        EXPECT_EQ(read(c.text), c.reason) << c.name;
    }
}

TEST_F(ManifestAssets, Records)
{
    ModPackage p;
    // The first overlay sets each optional key and the second sets none that is usable, so one
    // read covers both stored values and defaults.
    ASSERT_EQ(read(overlay_head() +
                       overlay("expected_sha256 = \"" + kDiscSha + "\"\norder = 7\nwhen = {on = \"true\"}\n"
                               "when_feature = {package = \"base\", feature = \"hd\", enabled = false}\n") +
                       overlay("order = \"late\"\n") + "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n" +
                       "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\nwhen_option = \"on\"\nwhen_value = \"true\"\n",
                   &p),
              "");
    // Asserted rather than expected, since the lines below index into the vector.
    ASSERT_EQ(p.overlays.size(), 2u);
    const ModOverlay& o = p.overlays[0];
    EXPECT_EQ(o.target, ModPatchTarget::disc_user);
    EXPECT_EQ(o.offset, 4096u);
    // The record holds the path joined to the package folder, not the relative text from the
    // manifest.
    EXPECT_EQ(o.file, package_dir() / "data/payload.bin");
    // The manifest has no size key; the 13 bytes come from the payload file.
    EXPECT_EQ(o.size, std::string(kPayload).size());
    EXPECT_EQ(o.sha256, fingerprint_text(kPayload));
    EXPECT_EQ(o.expected_sha256, kDiscSha);
    EXPECT_EQ(o.order, 7);
    EXPECT_EQ(o.conditions, (ModConditions{{"on", "true"}}));
    EXPECT_TRUE(o.has_when_feature);
    EXPECT_EQ(o.when_feature_package, "base");
    EXPECT_EQ(o.when_feature_feature, "hd");
    EXPECT_FALSE(o.when_feature_enabled);
    // The order given was the string "late". A value that is not an integer is ignored, and the
    // entry falls back to its position in the list, here 1.
    EXPECT_EQ(p.overlays[1].order, 1);
    EXPECT_FALSE(p.overlays[1].has_when_feature);
    // The flag defaults to true even without a when_feature, so it has meaning only together with
    // has_when_feature.
    EXPECT_TRUE(p.overlays[1].when_feature_enabled);
    ASSERT_EQ(p.plugins.size(), 2u);   // ids may repeat
    EXPECT_EQ(p.plugins[0].order, 0);
    EXPECT_EQ(p.plugins[1].order, 1);
    // The when_option and when_value pair ends up in the same conditions as the when table used by
    // the first overlay.
    EXPECT_EQ(p.plugins[1].conditions, (ModConditions{{"on", "true"}}));

    ModPackage legacy;
    // Here the when table must fill the single when_option and when_value pair, as derived discs
    // are checked through those two fields and not through a conditions map.
    ASSERT_EQ(read(legacy_head() + "[[option]]\nid = \"on\"\nlabel = \"On\"\ntype = \"boolean\"\n" +
                       derived("when = {on = \"true\"}\n") + derived("kind = 3\n", "patch.vcdiff", "5"),
                   &legacy),
              "");
    ASSERT_EQ(legacy.derived_discs.size(), 2u);
    const ModDerivedDisc& d = legacy.derived_discs[0];
    // No kind was given, so this is the default. The second entry gives an integer and gets the
    // same default, whereas a different string such as "bsdiff" is refused in Corpus.
    EXPECT_EQ(d.kind, "vcdiff");
    EXPECT_EQ(d.patch, package_dir() / "patch.vcdiff");
    EXPECT_EQ(d.output_size, 1000);
    EXPECT_EQ(d.when_option, "on");
    EXPECT_EQ(d.when_value, "true");
    EXPECT_EQ(legacy.derived_discs[1].kind, "vcdiff");   // lenient: not a string
    EXPECT_EQ(legacy.derived_discs[1].output_size, 5);
}

// A package's files are read only where they lie inside its folder, links resolved: a link to a
// file elsewhere is refused as if the file could not be opened.
TEST_F(ManifestAssets, PayloadsStayInsideThePackage)
{
    // The outside file has the very bytes overlay() hashes, so the checksum would pass and a
    // refusal can only come from where the file lies.
    test_support::write_file(dir_ / "outside" / "secret.bin", kPayload);
    put("inner/real.bin", kPayload);
    // Link creation is asserted because a link that was never made would also give "cannot open",
    // and the test would pass for the wrong reason.
    ASSERT_EQ(symlink((dir_ / "outside" / "secret.bin").c_str(), (package_dir() / "escape.bin").c_str()), 0);
    ASSERT_EQ(symlink("../outside/secret.bin", (package_dir() / "relative.bin").c_str()), 0);
    ASSERT_EQ(symlink("inner/real.bin", (package_dir() / "inside.bin").c_str()), 0);
    // Here the link is a folder in the middle of the path while the last part is a regular file,
    // so checking just the final component would not catch it.
    ASSERT_EQ(symlink((dir_ / "outside").c_str(), (package_dir() / "linked").c_str()), 0);
    ASSERT_EQ(symlink((dir_ / "outside" / "secret.bin").c_str(), (package_dir() / "escape.vcdiff").c_str()), 0);
    // The same wording as for a file that does not exist, with the full path under the package
    // folder.
    const auto refused = [&](const char* name) { return "cannot open " + (package_dir() / name).string(); };
    EXPECT_EQ(read(overlay_head() + overlay("", "escape.bin")), refused("escape.bin"));
    EXPECT_EQ(read(overlay_head() + overlay("", "relative.bin")), refused("relative.bin"));
    EXPECT_EQ(read(overlay_head() + overlay("", "linked/secret.bin")), refused("linked/secret.bin"));
    EXPECT_EQ(read(overlay_head() + overlay("", "inside.bin")), "");
    EXPECT_EQ(read(legacy_head() + derived("", "escape.vcdiff")), "derived_disc patch asset is missing: escape.vcdiff");
    // Opening a FIFO for reading normally blocks until a writer appears, so a patch asset must be
    // recognised as a regular file before a plain open could hang. The folder in the last check is
    // refused in the same way.
    ASSERT_EQ(mkfifo((package_dir() / "fifo.vcdiff").c_str(), 0600), 0);
    EXPECT_EQ(read(legacy_head() + derived("", "fifo.vcdiff")), "derived_disc patch asset is missing: fifo.vcdiff");
    EXPECT_EQ(read(legacy_head() + derived("", "data")), "derived_disc patch asset is missing: data");

    // The package folder itself may be reached through a link.
    ASSERT_EQ(symlink(package_dir().c_str(), (dir_ / "alias").c_str()), 0);
    ModPackage p;
    std::string error;
    // The manifest is written through the real path and read through the alias. Containment must
    // therefore compare resolved paths on both sides, or inside.bin would seem to lie outside the
    // aliased folder.
    test_support::write_file(manifest_path(), overlay_head() + overlay("", "inside.bin"));
    EXPECT_TRUE(ModPackageManager::read_manifest(dir_ / "alias" / "manifest.toml", p, &error)) << error;
}

}  // namespace
