/*
 * Checks how a ZIP archive becomes an installed package folder, and that a refused archive leaves
 * nothing published. Input comes from three sources: archives written once per suite by a Python
 * script, byte-level patches of those archives, and small archives built here for names that need
 * exact control. Nearly all attempts go through install(), which also checks that the result
 * agrees with the message and that no staging folder remains. Tests that install the same id and
 * version twice remove the packages folder in between, because an installed version is not
 * replaced.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cdrom/crc32.h"
#include "tests/mods/mods_test_util.h"

using namespace mods_test;

namespace {

namespace fs = std::filesystem;

// Archives written by Python's zipfile, an implementation independent of ours. Every archive holds
// manifest.toml from manifest.toml beside the script.
constexpr const char* kArchiveScript = R"PY(
import io, random, sys, zipfile, warnings
warnings.simplefilter("ignore")
out = sys.argv[1]
manifest = open(out + "/manifest.toml", "rb").read()
rng = random.Random(7)
big = bytes(rng.choice(b"abcdefgh") for _ in range(100000))
open(out + "/big.bin", "wb").write(big)

def put(z, name, data, method=zipfile.ZIP_STORED):
    z.writestr(zipfile.ZipInfo(name), data, compress_type=method)

with zipfile.ZipFile(out + "/full.zip", "w") as z:
    put(z, "manifest.toml", manifest, zipfile.ZIP_DEFLATED)
    put(z, "dir\\sub\\a.txt", b"alpha")
    put(z, "data/big.bin", big, zipfile.ZIP_DEFLATED)
    put(z, "empty\\", b"")
    put(z, "zero.bin", b"", zipfile.ZIP_DEFLATED)
    put(z, "dup.txt", b"first")
    put(z, "dup.txt", b"second", zipfile.ZIP_DEFLATED)
    put(z, "./dot.txt", b"dot")
    put(z, "a//b.txt", b"ab")

with zipfile.ZipFile(out + "/comment.zip", "w") as z:
    put(z, "manifest.toml", manifest)
    z.comment = b"c" * 65535

class Unseekable:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()

with open(out + "/descriptor.zip", "wb") as f:
    with zipfile.ZipFile(Unseekable(f), "w") as z:
        put(z, "manifest.toml", manifest, zipfile.ZIP_DEFLATED)
        put(z, "s.txt", b"stored")

with zipfile.ZipFile(out + "/many.zip", "w") as z:
    put(z, "manifest.toml", manifest)
    for i in range(4095):
        put(z, "f/%d" % i, b"")

with zipfile.ZipFile(out + "/other.zip", "w") as z:
    put(z, "manifest.toml", manifest)
    put(z, "dir/sub/a.txt", b"other")
)PY";

// ZIP numbers are stored least significant byte first. The caller must keep `at` + 3 inside the
// buffer.
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

void set32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
    }
}

// Only the low 16 bits of `v` are kept.
void set16(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// The central records of an archive without a comment, by the name they hold (the last of equal
// names).
std::map<std::string, size_t> central_records(const std::vector<uint8_t>& zip)
{
    // Without a comment the end record is exactly the last 22 bytes. Its offset 10 holds the entry
    // count and offset 16 the start of the central directory.
    const size_t end = zip.size() - 22;
    size_t at = get32(zip, end + 16);
    std::map<std::string, size_t> records;
    for (uint32_t i = 0; i < uint32_t(zip[end + 10] | zip[end + 11] << 8); ++i) {
        // A record has 46 fixed bytes, then the name, the extra field and a comment, whose lengths
        // stand at 28, 30 and 32. All three have to be added to reach the next record.
        const size_t name = zip[at + 28] | zip[at + 29] << 8;
        // Assignment replaces an earlier record of the same name, so full.zip's first dup.txt
        // cannot be found in this map.
        records[std::string(zip.begin() + ptrdiff_t(at + 46), zip.begin() + ptrdiff_t(at + 46 + name))] = at;
        at += 46 + name + (zip[at + 30] | zip[at + 31] << 8) + (zip[at + 32] | zip[at + 33] << 8);
    }
    return records;
}

// A stored-only archive of our own making, for names Python's writer will not hold.
std::vector<uint8_t> simple_zip(const std::vector<std::pair<std::string, std::string>>& files)
{
    // Local entries and central records are built side by side, since the directory can be
    // appended only after the last local entry.
    std::vector<uint8_t> zip;
    std::vector<uint8_t> central;
    // `n` bytes of `v`, least significant first; zeros past its 4 bytes.
    const auto put = [](std::vector<uint8_t>& b, uint32_t v, int n) {
        // A count above 4 writes a run of zero fields in one call; 2 + 2 + 4 stands for flags,
        // method, and time with date.
        for (int i = 0; i < n; ++i) {
            b.push_back(i < 4 ? uint8_t(v >> (8 * i)) : 0);
        }
    };
    for (const auto& [name, data] : files) {
        const uint32_t crc = crc32_compute(data.data(), data.size());
        // Taken before the local header is added, so the central record points at that header's
        // signature.
        const uint32_t offset = uint32_t(zip.size());
        put(zip, 0x04034b50, 4);
        put(zip, 20, 2);
        put(zip, 0, 2 + 2 + 4);
        put(zip, crc, 4);
        // The packed and expanded sizes are equal because method 0 stores the data as it is.
        put(zip, uint32_t(data.size()), 4);
        put(zip, uint32_t(data.size()), 4);
        put(zip, uint32_t(name.size()), 2);
        put(zip, 0, 2);
        zip.insert(zip.end(), name.begin(), name.end());
        zip.insert(zip.end(), data.begin(), data.end());
        put(central, 0x02014b50, 4);
        put(central, 20, 2);
        put(central, 20, 2);
        put(central, 0, 2 + 2 + 4);
        put(central, crc, 4);
        put(central, uint32_t(data.size()), 4);
        put(central, uint32_t(data.size()), 4);
        put(central, uint32_t(name.size()), 2);
        // Zero lengths for the extra field and the comment, then the disk number and both
        // attribute fields.
        put(central, 0, 2 + 2 + 2 + 2 + 4);
        put(central, offset, 4);
        central.insert(central.end(), name.begin(), name.end());
    }
    const uint32_t directory_offset = uint32_t(zip.size());
    zip.insert(zip.end(), central.begin(), central.end());
    put(zip, 0x06054b50, 4);
    put(zip, 0, 4);
    // The count is written twice, for this disk and for the whole archive. Only 16 bits are kept.
    put(zip, uint32_t(files.size()), 2);
    put(zip, uint32_t(files.size()), 2);
    put(zip, uint32_t(central.size()), 4);
    put(zip, directory_offset, 4);
    // With no comment the end record is 22 bytes long, so an archive of no files consists of just
    // that.
    put(zip, 0, 2);
    return zip;
}

// The Python archives are made once and shared through the static `made_`, while each test
// installs into its own store folder. Tests read the archives as fresh byte vectors, so patching
// one does not affect another test.
class ArchiveInstall : public StoreTest {
protected:
    static void SetUpTestSuite()
    {
        made_ = std::make_unique<test_support::TempDir>();
        // The script reads manifest.toml as soon as it starts, so the file must be written before
        // the command runs.
        test_support::write_file(*made_ / "manifest.toml", package_manifest("demo", "1.0.0"));
        test_support::write_file(*made_ / "make.py", kArchiveScript);
        const std::string command = "python3 " + (*made_ / "make.py").string() + " " + made_->path().string();
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // Released here, at the end of the suite, rather than when the program exits.
    static void TearDownTestSuite() { made_.reset(); }

    static std::vector<uint8_t> made(const std::string& name) { return test_support::read_bytes(*made_ / name); }

    // "" on success; else the message, after checking that no staging folder was left.
    std::string install(const std::vector<uint8_t>& zip, std::string* id = nullptr, std::string* version = nullptr)
    {
        const fs::path path = dir_ / "archive.zip";
        test_support::write_bytes(path, zip);
        std::string error;
        const bool ok = store_.install_archive(path, id, version, &error);
        // A failure must give a message, and a success must leave the text empty.
        EXPECT_EQ(ok, error.empty()) << error;
        EXPECT_EQ(staging_left(), 0u) << error;
        return error;
    }
    size_t staging_left() const
    {
        std::error_code ec;
        size_t n = 0;
        // With an error code, a missing .staging folder yields an empty range instead of an
        // exception, so it counts as nothing left over.
        for (const auto& e : fs::directory_iterator(root() / ".staging", ec)) {
            // A search limited to position 0 tests whether the name begins with "install-".
            n += e.path().filename().string().rfind("install-", 0) == 0 ? 1 : 0;
        }
        return n;
    }
    std::string content(const std::string& relative) const
    {
        const std::vector<uint8_t> b = test_support::read_bytes(version_dir("demo", "1.0.0") / relative);
        return std::string(b.begin(), b.end());
    }

    static std::unique_ptr<test_support::TempDir> made_;
};

std::unique_ptr<test_support::TempDir> ArchiveInstall::made_;

TEST_F(ArchiveInstall, PythonArchiveInstallsItsTree)
{
    std::string id = "untouched";
    std::string version = "untouched";
    // The archive mixes stored and deflated entries with awkward names: backslashes become folder
    // separators, a trailing one makes a folder, and "./" and doubled slashes disappear.
    ASSERT_EQ(install(made("full.zip"), &id, &version), "");
    EXPECT_EQ(id, "demo");
    EXPECT_EQ(version, "1.0.0");
    EXPECT_EQ(content("dir/sub/a.txt"), "alpha");
    // Compared as a plain condition, so a failure does not print 100,000 bytes twice.
    EXPECT_TRUE(content("data/big.bin") == test_support::read_file(*made_ / "big.bin"));
    EXPECT_TRUE(fs::is_directory(version_dir("demo", "1.0.0") / "empty"));
    EXPECT_EQ(fs::file_size(version_dir("demo", "1.0.0") / "zero.bin"), 0u);
    EXPECT_EQ(content("dup.txt"), "second") << "the later of two equal names wins";
    EXPECT_EQ(content("dot.txt"), "dot");
    EXPECT_EQ(content("a/b.txt"), "ab");
    ASSERT_EQ(store_.packages.count("demo"), 1u);
    // The recorded folder has to be the published one, not the staging folder the files were
    // unpacked into.
    EXPECT_EQ(store_.packages["demo"]["1.0.0"].directory, version_dir("demo", "1.0.0"));
    EXPECT_TRUE(store_.selections.empty()) << "installing selects nothing";
    EXPECT_FALSE(fs::exists(root() / "state.toml"));
}

TEST_F(ArchiveInstall, CommentDescriptorAndEntryCountLimits)
{
    // This is the longest comment a 16-bit length can describe, so the search for the end record
    // has to reach back 22 + 65,535 bytes.
    EXPECT_EQ(install(made("comment.zip")), "") << "a 65,535-byte comment";
    // Each of these archives holds demo 1.0.0 and would otherwise be refused as already installed.
    fs::remove_all(root() / "packages");
    std::vector<uint8_t> further = made("comment.zip");
    // One more byte at the end moves the record just beyond the range that is searched.
    further.push_back(0);
    EXPECT_EQ(install(further), "ZIP end record is missing");
    // This archive was written to a stream that cannot seek, so the sizes were not known when the
    // local headers went out.
    EXPECT_EQ(install(made("descriptor.zip")), "") << "sizes only in the central directory";
    EXPECT_EQ(content("s.txt"), "stored");
    fs::remove_all(root() / "packages");
    EXPECT_EQ(install(made("many.zip")), "") << "4,096 entries";
    std::vector<uint8_t> over = made("many.zip");
    // Only the total in the end record is raised, from 4,096 to 4,097; the records themselves stay
    // as they are.
    set16(over, over.size() - 22 + 10, 4097);
    EXPECT_EQ(install(over), "ZIP central directory is invalid");
}

TEST_F(ArchiveInstall, PatchedArchivesAreRefusedWithoutLeftovers)
{
    const std::vector<uint8_t> full = made("full.zip");
    const std::map<std::string, size_t> records = central_records(full);
    const size_t a = records.at("dir\\sub\\a.txt");
    const size_t empty = records.at("empty\\");
    // The expanded sizes, at offset 24 of each record, of everything but the folder entry. The
    // limit cases below then give that entry a size that brings the total to the wanted value.
    uint64_t others = 0;
    for (const auto& [name, at] : records) {
        others += at == empty ? 0 : get32(full, at + 24);
    }
    others += 5;   // the first dup.txt, shadowed in the map
    // Each case changes one thing in a copy of full.zip, and an empty `error` means that the
    // archive must install. In a central record, 8 is the flags, 10 the method, 16 the checksum,
    // 20 and 24 the packed and expanded sizes, and 42 the local header's offset. The stored byte
    // is found past 30 fixed header bytes and a 13-character name, so it is the first letter of
    // "alpha". The size limit is 268,435,456 bytes, and a total of exactly that passes.
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> patch;
        std::string error;
    } cases[] = {
        {"encryption bit", [&](auto& z) { z[a + 8] |= 1; }, "encrypted ZIP entries are not supported"},
        {"method 12", [&](auto& z) { set16(z, a + 10, 12); }, "ZIP compression method is not supported"},
        {"bad CRC", [&](auto& z) { set32(z, a + 16, get32(z, a + 16) ^ 1); }, "ZIP entry checksum failed: dir/sub/a.txt"},
        {"corrupt stored byte", [&](auto& z) { z[get32(z, a + 42) + 30 + 13] ^= 0x20; },
         "ZIP entry checksum failed: dir/sub/a.txt"},
        {"wrong local signature", [&](auto& z) { z[get32(z, a + 42)] ^= 1; }, "ZIP local entry is invalid"},
        {"stored sizes differ", [&](auto& z) { set32(z, a + 24, 6); }, "stored ZIP entry has inconsistent size"},
        {"local header past the end", [&](auto& z) { set32(z, a + 42, get32(z, a + 42) + uint32_t(z.size())); },
         "ZIP local entry is invalid"},
        {"payload past the end", [&](auto& z) { set32(z, a + 20, 0xFFFFFF00u); }, "ZIP entry payload is invalid"},
        {"total one over the limit", [&](auto& z) { set32(z, empty + 24, uint32_t(268435456 - others + 1)); },
         "expanded archive exceeds the size limit"},
        {"total at the limit", [&](auto& z) { set32(z, empty + 24, uint32_t(268435456 - others)); }, ""},
        {"central record signature", [&](auto& z) { z[a] ^= 1; }, "ZIP entry record is invalid"},
        {"name past the end", [&](auto& z) { set16(z, records.at("a//b.txt") + 32, 0xFFFF); },
         "ZIP entry name is truncated"},
        {"directory past the end", [&](auto& z) { set32(z, z.size() - 22 + 12, uint32_t(z.size())); },
         "ZIP central directory is invalid"},
        {"short", [&](auto& z) { z.resize(21); }, "not a ZIP archive"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> zip = full;
        c.patch(zip);
        EXPECT_EQ(install(zip), c.error) << c.name;
        if (c.error.empty()) {
            // The case that installs must be undone, or the cases after it would be refused for an
            // existing version.
            fs::remove_all(root() / "packages");
        } else {
            EXPECT_FALSE(fs::exists(root() / "packages" / "demo")) << c.name;
        }
    }
    // Deleting the folder does not change this map, so the package from the one successful case
    // may still be listed.
    EXPECT_TRUE(store_.packages.empty() || store_.packages.size() == 1);
}

TEST_F(ArchiveInstall, UnsafeAndMisplacedNames)
{
    const std::string manifest = package_manifest("demo", "1.0.0");
    // Names that climb out, start at a root or name a drive are refused, and so is an empty one.
    // "a/.." would only lead back to the package's own folder and is refused as well.
    for (const std::string name : {"../x", "/x", "\\x", "D:x", "a/../../x", "a/..", "", "a\\..\\..\\x"}) {
        // The message shows the name after backslashes have been turned into slashes.
        std::string shown = name;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        EXPECT_EQ(install(simple_zip({{"manifest.toml", manifest}, {name, "x"}})), "unsafe ZIP path: " + shown)
            << name;
    }
    EXPECT_EQ(install(simple_zip({{"manifest.toml", manifest}, {"..\\", ""}})), "unsafe ZIP path: ../");
    // The manifest must be a file at the top level with exactly this spelling; a subfolder, a
    // capital letter or a folder entry will not do.
    for (const std::string name : {"pkg/manifest.toml", "Manifest.toml", "manifest.toml/"}) {
        EXPECT_EQ(install(simple_zip({{name, manifest}})), "archive root does not contain manifest.toml") << name;
    }
    EXPECT_EQ(install(simple_zip({})), "archive root does not contain manifest.toml");
    // Only the start of the message is compared, because the rest of the staging folder's name is
    // not fixed here.
    EXPECT_EQ(install(simple_zip({{"manifest.toml", "id = 3\n"}})).rfind(
                  (root() / ".staging").string() + "/install-", 0),
              0u)
        << "the manifest reader's message, naming the staged manifest";
    EXPECT_EQ(store_.packages.size(), 0u);
}

TEST_F(ArchiveInstall, AnInstalledVersionIsNeverReplaced)
{
    ASSERT_EQ(install(made("full.zip")), "");
    std::string id = "untouched";
    // This archive has the same id and version but other contents. The refusal leaves the caller's
    // `id` alone and the installed file as it was.
    EXPECT_EQ(install(made("other.zip"), &id), "package version is already installed");
    EXPECT_EQ(id, "untouched");
    EXPECT_EQ(content("dir/sub/a.txt"), "alpha");

    // Not even an empty folder, which a plain rename would replace.
    fs::create_directories(version_dir("demo", "2.0.0"));
    const std::vector<uint8_t> v2 = simple_zip({{"manifest.toml", package_manifest("demo", "2.0.0")}});
    EXPECT_EQ(install(v2), "package version is already installed");
    // The refused install must not have put anything into the folder, nor listed the version.
    EXPECT_TRUE(fs::is_empty(version_dir("demo", "2.0.0")));
    EXPECT_EQ(store_.packages["demo"].count("2.0.0"), 0u);
}

TEST_F(ArchiveInstall, LeftoverStagingDoesNotBlockOrMix)
{
    // What an install that died would leave, under the old fixed name and a made-up fresh one.
    const std::vector<uint8_t> zip = made("other.zip");
    char name[32];
    // Builds the folder name from the archive's checksum in eight hex digits, so the leftover lies
    // where an install using that naming would unpack.
    snprintf(name, sizeof name, "install-%08x", crc32_compute(zip.data(), zip.size()));
    test_support::write_file(root() / ".staging" / name / "stray.txt", "stray");
    const fs::path path = dir_ / "other.zip";
    test_support::write_bytes(path, zip);
    std::string error;
    // Called directly, because install() would fail its check that no "install-" folder is left,
    // and here one is left on purpose.
    ASSERT_TRUE(store_.install_archive(path, nullptr, nullptr, &error)) << error;
    EXPECT_EQ(content("dir/sub/a.txt"), "other");
    EXPECT_FALSE(fs::exists(version_dir("demo", "1.0.0") / "stray.txt"));
    EXPECT_TRUE(fs::exists(root() / ".staging" / name / "stray.txt")) << "not ours to remove";
}

TEST_F(ArchiveInstall, PackagePathsNameThePublishedFolder)
{
    const std::string sha(64, 'a');
    // `patch_sha256` is not the hash of the three-byte patch file, yet the install succeeds: that
    // comparison is not part of installing.
    const std::string manifest = package_manifest(
        "demo", "1.0.0",
        "[[derived_disc]]\npatch = \"p/patch.vcdiff\"\npatch_sha256 = \"" + sha +
            "\"\noutput_size = 1000\noutput_sha256 = \"" + sha + "\"\n");
    ASSERT_EQ(install(simple_zip({{"manifest.toml", manifest}, {"p/patch.vcdiff", "VCD"}})), "");
    const ModPackage& p = store_.packages.at("demo").at("1.0.0");
    ASSERT_EQ(p.derived_discs.size(), 1u);
    // The manifest is read while the package is still staged, so its paths have to be moved to the
    // published folder before the package is recorded.
    EXPECT_EQ(p.derived_discs[0].patch, version_dir("demo", "1.0.0") / "p/patch.vcdiff");
    EXPECT_TRUE(fs::is_regular_file(p.derived_discs[0].patch));
    ASSERT_TRUE(store_.scan()) << "the published folder scans as the same package";
    // Looked up again instead of using `p`, since a scan may replace the entries that reference
    // points to.
    ASSERT_EQ(store_.packages.at("demo").at("1.0.0").derived_discs.size(), 1u);
    EXPECT_EQ(store_.packages.at("demo").at("1.0.0").derived_discs[0].patch,
              version_dir("demo", "1.0.0") / "p/patch.vcdiff");
}

}  // namespace
