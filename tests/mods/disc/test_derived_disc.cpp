/*
 * Builds a patched disc image from a stock disc through an external xdelta3 decoder and checks the
 * cache it is kept in. The fixture makes a real patch and a plan that names it, and the tests then
 * call run(), which wraps materialize_derived_disc and captures what it prints. Tests swap the
 * decoder through the KESTRAVIN_XDELTA3 environment variable, mostly for small shell scripts that
 * record, fail or hang. That variable and the time limit belong to the whole process, so the
 * fixture resets both before and after each test. The last test stands apart and checks only the
 * quoting of Windows command-line arguments.
 */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mods/mod_derived_disc.h"
#include "mods/mod_resolution.h"
#include "platform/child_process.h"
#include "tests/mods/disc/disc_test_util.h"
#include "tests/support/temp_files.h"

namespace {

using namespace KestravinV4;
namespace fs = std::filesystem;
using test_support::TempDir;

// The permissions are set after writing, because a script without the execute bit could not be
// started as a decoder.
void write_script(const fs::path& path, const std::string& body)
{
    test_support::write_file(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
}

// A stock disc, the disc a package derives from it and the xdelta3 patch between them, made by
// xdelta3 itself; a plan naming that patch; the mods folder the cache goes under.
class DerivedDisc : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A value inherited from the shell that started the tests would otherwise replace the
        // system's decoder.
        unsetenv("KESTRAVIN_XDELTA3");
        derived_disc_set_time_limit_for_test(0);
        stock_ = std::vector<uint8_t>(40 * 2352);
        for (size_t i = 0; i < stock_.size(); ++i) {
            // The i / 977 term breaks the cycle; i * 131 alone would repeat every 256 bytes.
            stock_[i] = static_cast<uint8_t>(i * 131 + i / 977);
        }
        derived_ = stock_;
        // XOR with a non-zero value changes each of these 4000 bytes, so the patch has real
        // differences to carry.
        for (size_t i = 5000; i < 9000; ++i) {
            derived_[i] ^= 0x5A;
        }
        // One more sector makes the output 96432 bytes against 94080 for the stock disc, so the
        // two sizes cannot be confused.
        derived_.resize(derived_.size() + 2352, 0xEE);
        test_support::write_bytes(dir_ / "stock.bin", stock_);
        test_support::write_bytes(dir_ / "derived.bin", derived_);
        const fs::path patch = dir_ / "mods" / "packages" / "pkg" / "disc.vcdiff";
        fs::create_directories(patch.parent_path());
        const ChildProcessResult made = child_process_run(
            XDELTA3_PROGRAM,
            {"xdelta3", "-e", "-f", "-s", (dir_ / "stock.bin").string(), (dir_ / "derived.bin").string(), patch.string()},
            60000);
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // missing patch.
        ASSERT_EQ(made.outcome, ChildProcessResult::Outcome::Exited);
        ASSERT_EQ(made.exit_code, 0);

        plan_.ok = true;
        // 64 characters, the length of a SHA-256 in hexadecimal. The id names the files in the
        // cache folder.
        plan_.id = std::string(32, 'a') + std::string(32, '7');
        ModResolution::DerivedDisc d;
        d.kind = "xdelta3";
        d.patch = patch;
        d.patch_sha256 = disc_test::sha256_text(test_support::read_bytes(patch));
        // Size and digest come from the bytes in memory, not from a decoder run, so they check the
        // decoder's output independently.
        d.output_size = derived_.size();
        d.output_sha256 = disc_test::sha256_text(derived_);
        d.package = "pkg";
        plan_.derived_discs.push_back(d);
    }
    // gtest calls this even after a failed ASSERT in the test body, so a fake decoder or a short
    // limit cannot leak into the next test.
    void TearDown() override
    {
        unsetenv("KESTRAVIN_XDELTA3");
        derived_disc_set_time_limit_for_test(0);
    }

    fs::path mods() const { return dir_ / "mods"; }
    // Where the built disc must appear: the name depends on the plan's id, not on the package or
    // the stock disc.
    fs::path cache() const { return mods() / "cache" / (plan_.id + ".bin"); }

    // Calls the code under test with both output streams captured. An empty stock path means the
    // fixture's stock.bin; said and warned receive stdout and stderr, and are overwritten on each
    // call.
    bool run(fs::path& out, std::string& error, std::string* said = nullptr, std::string* warned = nullptr,
             const fs::path& stock = {})
    {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        const bool ok = materialize_derived_disc(mods(), stock.empty() ? dir_ / "stock.bin" : stock, plan_, out, &error);
        // Both captures are ended before returning whether or not the text is wanted, since gtest
        // allows only one capture of a stream at a time.
        const std::string o = ::testing::internal::GetCapturedStdout();
        const std::string e = ::testing::internal::GetCapturedStderr();
        if (said) {
            *said = o;
        }
        if (warned) {
            *warned = e;
        }
        return ok;
    }

    // Files in the cache folder whose names hold ".tmp.".
    int temporaries() const
    {
        int n = 0;
        std::error_code ec;
        // The error_code form makes a missing cache folder count as zero files instead of
        // throwing.
        for (const auto& e : fs::directory_iterator(mods() / "cache", ec)) {
            n += e.path().filename().string().find(".tmp.") != std::string::npos;
        }
        return n;
    }

    TempDir dir_;
    std::vector<uint8_t> stock_;
    std::vector<uint8_t> derived_;
    // The plan passed to each run. Tests edit it in place, and cache() follows its id.
    ModResolution plan_;
};

TEST_F(DerivedDisc, PlanWithoutDerivedDiscUsesTheStockDiscAndTouchesNothing)
{
    plan_.derived_discs.clear();
    // A leftover value shows that success without a derived disc clears the path; an empty path
    // with a true result means that the stock disc is to be used.
    fs::path out = "stale";
    std::string error;
    ASSERT_TRUE(run(out, error));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(fs::exists(mods() / "cache"));
}

TEST_F(DerivedDisc, BuildsOnceThenReusesAndRebuildsADamagedCache)
{
    fs::path out;
    std::string error;
    std::string said;
    std::string warned;
    ASSERT_TRUE(run(out, error, &said)) << error;
    EXPECT_EQ(out, cache());
    // The exact text matters: one line before the build and one after it, with nothing else on
    // stdout.
    EXPECT_EQ(said, "kestravin: building derived disc for pkg...\nkestravin: cached derived disc " + cache().string() + "\n");
    EXPECT_EQ(test_support::read_bytes(cache()), derived_);
    EXPECT_EQ(temporaries(), 0);

    ASSERT_TRUE(run(out, error, &said, &warned)) << error;
    EXPECT_EQ(out, cache());
    EXPECT_EQ(said, "") << "reused without a build";
    EXPECT_EQ(warned, "");

    // Damage of the right size, and a cache one byte short: both are rebuilt, with a word why.
    std::vector<uint8_t> damaged = derived_;
    damaged[100] ^= 1;
    std::vector<uint8_t> shorter(derived_.begin(), derived_.end() - 1);
    // The flipped bit keeps the size right, so only a digest can find it, while the short file
    // already differs in size. Both must give the same warning and end with the right bytes.
    for (const std::vector<uint8_t>* bad : {&damaged, &shorter}) {
        test_support::write_bytes(cache(), *bad);
        ASSERT_TRUE(run(out, error, &said, &warned)) << error;
        EXPECT_NE(said.find("kestravin: building derived disc for pkg..."), std::string::npos);
        EXPECT_NE(warned.find("does not match its plan; rebuilding it"), std::string::npos);
        EXPECT_EQ(test_support::read_bytes(cache()), derived_);
    }

    // A valid cache the sidecar does not describe (copied in) is hashed once and accepted.
    fs::remove(mods() / "cache" / (plan_.id + ".bin.sha256"));
    ASSERT_TRUE(run(out, error, &said)) << error;
    EXPECT_EQ(said, "");
    EXPECT_EQ(out, cache());
}

TEST_F(DerivedDisc, AlteredPatchFailsEvenWithAValidCache)
{
    fs::path out;
    std::string error;
    ASSERT_TRUE(run(out, error)) << error;
    std::vector<uint8_t> patch = test_support::read_bytes(plan_.derived_discs[0].patch);
    // One changed byte at the end is enough for the digest to differ from patch_sha256.
    patch.back() ^= 0xFF;
    test_support::write_bytes(plan_.derived_discs[0].patch, patch);
    // The cache from the first run is still valid, so this failure shows that the patch is
    // verified even when no build is needed. The path left in out by that run must be cleared too.
    EXPECT_FALSE(run(out, error));
    EXPECT_EQ(error, "pkg: derived-disc patch checksum failed");
    EXPECT_TRUE(out.empty());

    fs::remove(plan_.derived_discs[0].patch);
    // A patch that cannot be read gives the same message as one that was altered.
    EXPECT_FALSE(run(out, error));
    EXPECT_EQ(error, "pkg: derived-disc patch checksum failed");
}

TEST_F(DerivedDisc, StockCueSheetGivesItsFirstFileAndOptionLikePathsStayPaths)
{
    // The decoder here records its arguments and hands the job to the real one.
    write_script(dir_ / "recording", "printf '%s\\n' \"$@\" > \"" + (dir_ / "args.txt").string() + "\"\nexec " +
                                         XDELTA3_PROGRAM + " \"$@\"\n");
    setenv("KESTRAVIN_XDELTA3", (dir_ / "recording").c_str(), 1);
    fs::create_directory(dir_ / "-disc");
    fs::copy_file(dir_ / "stock.bin", dir_ / "-disc" / "-stock.bin");
    test_support::write_file(dir_ / "-disc" / "game.cue", "FILE \"-stock.bin\" BINARY\n  TRACK 01 MODE2/2352\n");

    // The test needs a relative path that begins with a dash, hence the change of folder. It is
    // undone before the first ASSERT, because a failed one returns at once and would leave later
    // tests in the temporary folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_.path());
    fs::path out;
    std::string error;
    const bool ok = run(out, error, nullptr, nullptr, "-disc/game.cue");
    fs::current_path(cwd);
    ASSERT_TRUE(ok) << error;
    const std::string args = test_support::read_file(dir_ / "args.txt");
    // The sheet has been replaced by its data file, and the leading ./ keeps xdelta3 from taking
    // -disc as an option. The output is a temporary name holding the process id, not the final
    // cache path.
    EXPECT_EQ(args, "-f\n-n\n-d\n-s\n./-disc/-stock.bin\n" + plan_.derived_discs[0].patch.string() + "\n" +
                        (mods() / "cache" / (plan_.id + ".tmp." + std::to_string(getpid()))).string() + "\n");
    EXPECT_EQ(test_support::read_bytes(cache()), derived_);
}

TEST_F(DerivedDisc, MissingDecoderIsNamed)
{
    fs::path out;
    std::string error;
    // The variable names a folder, which exists but is no program file, and that counts as
    // missing.
    setenv("KESTRAVIN_XDELTA3", dir_.path().c_str(), 1);
    EXPECT_FALSE(run(out, error));
    EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + dir_.path().string());

    // Empty means unset: the system's decoder.
    setenv("KESTRAVIN_XDELTA3", "", 1);
    EXPECT_TRUE(run(out, error)) << error;
}

TEST_F(DerivedDisc, FailingDecodersLeaveNoTemporaryFile)
{
    const std::string output_size = std::to_string(derived_.size());
    struct Case {
        const char* name;
        // In the decoder's arguments -f, -n, -d and -s come first, then the source, the patch and
        // the output, which makes the output the seventh. An empty body selects a file without
        // execute permission.
        std::string body;   // $7 is the output
        std::string error;
    };
    // A decoder killed by signal 9 is reported as 128 + 9 = 137, the shell's convention. The
    // wrong-bytes case writes exactly output_size zeros, so it passes the size check and only the
    // digest can refuse it.
    const Case cases[] = {
        {"exit 1", "exit 1\n", "trusted xdelta3 decoder failed with exit code 1"},
        {"killed", "head -c 100 /dev/zero > \"$7\"\nkill -9 $$\n", "trusted xdelta3 decoder failed with exit code 137"},
        {"wrong size", "head -c 100 /dev/zero > \"$7\"\nexit 0\n", "pkg: derived disc has the wrong output size"},
        {"no output", "exit 0\n", "pkg: derived disc has the wrong output size"},
        {"wrong bytes", "head -c " + output_size + " /dev/zero > \"$7\"\nexit 0\n", "pkg: derived disc checksum failed"},
        {"hangs", "head -c 100 /dev/zero > \"$7\"\nsleep 60\n",
         "trusted xdelta3 decoder did not finish within 1 seconds and was stopped"},
        {"not a program", "", ""},
    };
    for (const Case& c : cases) {
        // Only the hanging decoder meets the short limit: on a busy host the others may take longer
        // than it just to start.
        const bool hangs = c.error.find("did not finish") != std::string::npos;
        // A limit of 300 appears in the expected message as 1 seconds.
        derived_disc_set_time_limit_for_test(hangs ? 300 : 60000);
        const fs::path decoder = dir_ / "decoder";
        if (c.body.empty()) {
            test_support::write_file(decoder, "no program\n");
            // The previous round left an executable file at this path, so the execute bit has to
            // be taken away for the start to fail.
            fs::permissions(decoder, fs::perms::owner_read | fs::perms::owner_write);
        } else {
            write_script(decoder, c.body);
        }
        setenv("KESTRAVIN_XDELTA3", decoder.c_str(), 1);
        fs::path out;
        std::string error;
        EXPECT_FALSE(run(out, error)) << c.name;
        if (c.body.empty()) {
            EXPECT_EQ(error, "cannot start trusted xdelta3 decoder (error 13: Permission denied)") << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        // Whatever the failure, the caller gets no path, and neither a partial temporary file nor
        // a cache entry remains, even where the decoder had already written 100 bytes.
        EXPECT_TRUE(out.empty()) << c.name;
        EXPECT_EQ(temporaries(), 0) << c.name;
        EXPECT_FALSE(fs::exists(cache())) << c.name;
    }
}

TEST(DerivedDiscQuoting, WindowsArgumentsSplitBackToThemselves)
{
    // Quotes are added only where a space, tab or quote needs them. Backslashes stay single unless
    // a quote follows: the one ending the games folder is doubled because the closing quote comes
    // next, and the one before "hi" becomes three, two for itself and one to escape the quote.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"", L""},
        {L"C:\\games\\disc.bin", L"C:\\games\\disc.bin"},
        {L"C:\\my games\\disc.bin", L"\"C:\\my games\\disc.bin\""},
        {L"C:\\my games\\", L"\"C:\\my games\\\\\""},
        {L"say \\\"hi\"", L"\"say \\\\\\\"hi\\\"\""},
        {L"tab\there", L"\"tab\there\""},
        {L"a\\\\b c", L"\"a\\\\b c\""},
    };
    for (const auto& [in, quoted] : cases) {
        EXPECT_EQ(quote_windows_argument(in), quoted);
    }
}

} // namespace
