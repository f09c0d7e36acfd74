/*
 * Checks where the BIOS path comes from at start-up: an explicit choice, the build's own image
 * beside the program, the path remembered in bios.cfg, and finally a prompt. Install lays out a
 * program folder and a separate working folder, and resolve() runs one resolution there and
 * returns the chosen path with whatever was written on standard error. The registry decides which
 * of these sources apply, so it is set before resolving. The later tests take the helpers alone:
 * reading and writing the remembered path, and searching for a file by name.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "frontend/bios_resolve.h"
#include "frontend/launch.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class BiosResolve : public FreshLaunch {};

// A program directory (argv[0] names the program in it) and a separate, empty working directory.
struct Install {
    // The order of these members matters: app and work are built from dir, and argv0 from app, and
    // members are initialised in the order they are declared.
    TempDir dir;
    fs::path app = dir / "app";
    fs::path work = dir / "work";
    std::string argv0 = (app / "kestravin").string();

    Install()
    {
        fs::create_directories(app);
        fs::create_directories(work);
        // The working folder differs from the program folder, so a path found relative to the
        // wrong one of the two makes a test fail.
        if (chdir(work.c_str()) != 0) {
            throw std::runtime_error("chdir");
        }
        quiet_surroundings();
    }
};

struct Outcome {
    fs::path path;
    std::string err;
};

Outcome resolve(const Install& in, const char* text, bool explicit_choice)
{
    OutputCapture capture(in.dir.path());
    Outcome o;
    o.path = resolve_bios_for_runtime(text, in.argv0.c_str(), explicit_choice);
    capture.stop();
    o.err = capture.err;
    return o;
}

// Different seeds give the two images different contents at the same size, so they are told apart
// by CRC alone.
const std::vector<uint8_t> kOwnBytes = bios_bytes(10);
const std::vector<uint8_t> kUserBytes = bios_bytes(11);

}  // namespace

TEST_F(BiosResolve, OwnImageIsTheOnlySourceWhenNothingElseIsSelectable)
{
    Install in;
    g_headless = 1;
    fake::Image own("OPENBIOS", kOwnBytes, true);
    fake::registry = {&own.backend};
    write_bytes(in.work / "other.bin", kUserBytes);
    // Both the command line and bios.cfg point at a file that exists, so ignoring them is a
    // decision and not a failed search.
    write_file(in.app / "bios.cfg", (in.work / "other.bin").string() + "\n");

    // Missing beside the executable: the command line and bios.cfg are not consulted.
    Outcome o = resolve(in, "other.bin", true);
    EXPECT_EQ(o.path, fs::path());
    EXPECT_EQ(o.err,
              "Bundled BIOS Missing: This build ships its own BIOS (OPENBIOS), but the bundled image is missing "
              "or does not match.\n\nExpected next to the executable:\nbios/openbios.bin\n\nReinstall or rebuild.\n");

    // A wrong file there is "missing" too, never a mismatch to pick again.
    write_bytes(in.app / "bios/openbios.bin", kUserBytes);
    o = resolve(in, "other.bin", true);
    EXPECT_EQ(o.path, fs::path());
    // rfind with position 0 can match only at the start of the text, so this is a test for a
    // prefix.
    EXPECT_EQ(o.err.rfind("Bundled BIOS Missing: ", 0), 0u) << o.err;

    write_bytes(in.app / "bios/openbios.bin", kOwnBytes);
    o = resolve(in, "other.bin", true);
    EXPECT_EQ(o.path, in.app / "bios/openbios.bin");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(psx_bios_active, &own.backend);

    // A game that forbids the own image: the remembered file is checked and refused, and no picker
    // opens after that.
    bios_resolve_set_own_image_allowed(false);
    o = resolve(in, nullptr, false);
    EXPECT_EQ(o.path, fs::path());
    EXPECT_NE(o.err.find("BIOS Mismatch: That BIOS (524288 bytes"), std::string::npos) << o.err;
}

TEST_F(BiosResolve, SourcesInOrderWhenImagesAreSelectable)
{
    Install in;
    g_headless = 1;
    fake::Image own("OPENBIOS", kOwnBytes, true);
    fake::Image user("SCPH1001", kUserBytes, false);
    fake::registry = {&user.backend, &own.backend};
    write_bytes(in.app / "bios/openbios.bin", kOwnBytes);
    write_bytes(in.work / "user.bin", kUserBytes);
    write_bytes(in.work / "wrong.bin", bios_bytes(12));

    // One row is one resolution: the command-line text, whether the user chose it, the remembered
    // path, and whether the own image may be used. An empty err_start matches whatever was
    // written, so those rows check the path and that no picker was tried.
    struct Case {
        const char* text;
        bool explicit_choice;
        const char* bios_cfg;  // null: no file
        bool own_allowed;
        fs::path want;
        const char* err_start;
    };
    const fs::path own_path = in.app / "bios/openbios.bin";
    // The Windows line ending must be stripped before the path is used, or the file would not be
    // found.
    const std::string user_cfg = (in.work / "user.bin").string() + "\r\n";
    const std::string wrong_cfg = (in.work / "wrong.bin").string();
    const Case cases[] = {
        {"user.bin", true, nullptr, true, in.work / "user.bin", ""},
        {"absent.bin", true, nullptr, true, own_path, ""},             // a missing choice falls to the own image
        {"wrong.bin", true, nullptr, true, own_path, "BIOS Mismatch: "},  // a rejected one too, after its message
        {"wrong.bin", true, nullptr, false, fs::path(), "BIOS Mismatch: "},
        {"user.bin", false, nullptr, true, own_path, ""},              // the built-in default is not a choice
        {nullptr, false, user_cfg.c_str(), false, in.work / "user.bin", ""},
        {nullptr, false, wrong_cfg.c_str(), false, fs::path(), "BIOS Mismatch: "},  // no picker afterwards
    };
    for (const Case& c : cases) {
        const std::string label = std::string(c.text ? c.text : "(none)") + (c.bios_cfg ? " cfg" : "");
        // Removed before each row, so that a row without a remembered path does not inherit the
        // one from the row before.
        fs::remove(in.app / "bios.cfg");
        if (c.bios_cfg) {
            write_file(in.app / "bios.cfg", c.bios_cfg);
        }
        bios_resolve_set_own_image_allowed(c.own_allowed);
        const Outcome o = resolve(in, c.text, c.explicit_choice);
        EXPECT_EQ(o.path, c.want) << label;
        EXPECT_EQ(o.err.rfind(c.err_start, 0), 0u) << label << ": " << o.err;
        // "Step 1 of 2" belongs to the picker's title, which a headless run prints when it cannot
        // prompt. Its absence shows that the resolution ended before it got to the picker.
        EXPECT_EQ(o.err.find("Step 1 of 2"), std::string::npos) << label;
    }
}

TEST_F(BiosResolve, HeadlessFirstRunSaysHowToSupplyTheFile)
{
    // Nothing is left to try in this installation: no own image in the registry, no bios.cfg and
    // no path on the command line.
    Install in;
    g_headless = 1;
    fake::Image user("SCPH1001", kUserBytes, false);
    fake::registry = {&user.backend};
    bios_resolve_set_game_name("Bramble");
    const Outcome o = resolve(in, nullptr, false);
    EXPECT_EQ(o.path, fs::path());
    std::string missing;
    EXPECT_TRUE(appear_in_order(o.err,
                                {"Bramble — PlayStation BIOS needed: Bramble requires a PlayStation BIOS.",
                                 "exact image it was compiled from: SCPH1001 (512 KB). Usually named",
                                 "kestravin: headless — cannot prompt for 'Bramble — Step 1 of 2: select "
                                 "PlayStation BIOS (SCPH1001 (512 KB))'.\n  Supply it on the command line:  "
                                 "--bios <path>   (or set it in game.toml).\n"},
                                &missing))
        << missing << "\n" << o.err;
    // A resolution that found nothing must not leave a remembered path behind for the next start.
    EXPECT_FALSE(fs::exists(in.app / "bios.cfg"));

    // With an empty registry there is no image to ask for, so the message is about finishing the
    // setup instead of supplying a BIOS.
    fake::registry = {};
    const Outcome setup = resolve(in, nullptr, false);
    EXPECT_EQ(setup.path, fs::path());
    EXPECT_EQ(setup.err.rfind("Setup host — finish Generate & rebuild: This executable is the first-run setup "
                              "host",
                              0),
              0u)
        << setup.err;
}

TEST_F(BiosResolve, PickedImageIsCheckedThenRemembered)
{
    Install in;
    g_headless = 0;
    fake::Image user("SCPH1001", kUserBytes, false);
    fake::registry = {&user.backend};
    write_bytes(in.work / "wrong.bin", bios_bytes(13));
    write_bytes(in.work / "my bios.bin", kUserBytes);

    TypedTerminal terminal;
    // Two answers wait in the terminal. The first is refused with a mismatch and the prompt comes
    // again; the second loses its outer spaces but keeps the inner one, giving "my bios.bin".
    terminal.type("wrong.bin\n  my bios.bin \n");
    const Outcome o = resolve(in, nullptr, false);
    EXPECT_EQ(o.path, in.work / "my bios.bin");
    EXPECT_NE(o.err.find("BIOS Mismatch: "), std::string::npos) << o.err;
    // The typed name was relative but the full path is stored, so a later start from another
    // working folder still finds the file.
    EXPECT_EQ(read_file(in.app / "bios.cfg"), (in.work / "my bios.bin").string() + "\n");
    EXPECT_EQ(read_cached_path(in.argv0.c_str(), "bios.cfg"), in.work / "my bios.bin");
    // A FIFO in the remembered file's place remembers nothing and does not hang.
    ASSERT_EQ(mkfifo((in.app / "disc.cfg").c_str(), 0600), 0);
    EXPECT_EQ(read_cached_path(in.argv0.c_str(), "disc.cfg"), fs::path());
    fs::remove(in.app / "disc.cfg");

    // Cancelling ends the resolution and remembers nothing new.
    fs::remove(in.app / "bios.cfg");
    // An empty line is the cancel. It must end the resolution at once and not ask again as a
    // refused file does.
    terminal.type("\n");
    EXPECT_EQ(resolve(in, nullptr, false).path, fs::path());
    EXPECT_FALSE(fs::exists(in.app / "bios.cfg"));
}

TEST_F(BiosResolve, RememberedPathFile)
{
    Install in;
    // Only the first line counts, and the line breaks at its end are dropped however many there
    // are: " padded \r\r\n" gives " padded " with both spaces kept. A blank first line gives an
    // empty path even when a path follows on the second.
    const std::pair<const char*, fs::path> cases[] = {
        {"/data/bios one.bin\r\n", "/data/bios one.bin"},
        {"/data/bios one.bin", "/data/bios one.bin"},
        {"/data/bios one.bin\n\nignored\n", "/data/bios one.bin"},
        {" padded \r\r\n", " padded "},  // only line breaks are removed
        {"\n/data/second-line.bin\n", fs::path()},
        {"", fs::path()},
    };
    for (const auto& [content, want] : cases) {
        write_file(in.app / "disc.cfg", content);
        EXPECT_EQ(read_cached_path(in.argv0.c_str(), "disc.cfg"), want) << content;
    }
    fs::remove(in.app / "disc.cfg");
    // No file at all reads the same as an empty one, so callers have a single "nothing remembered"
    // result.
    EXPECT_EQ(read_cached_path(in.argv0.c_str(), "disc.cfg"), fs::path());
    write_cached_path(in.argv0.c_str(), "disc.cfg", "/data/game.cue");
    EXPECT_EQ(read_file(in.app / "disc.cfg"), "/data/game.cue\n");

    // A full disk (a file-size limit here) loses the new choice, never the old one, and says so.
    // The limit holds for the captured stderr too: the report fits below it, the long path not.
    const std::string long_path = "/data/" + std::string(400, 'd') + "/scph1001.bin";
    // The statement runs in a child process, so the lowered limit does not touch the other tests.
    // A write past the limit raises SIGXFSZ, which ends a process by default; exit code 0
    // therefore also needs that signal to be ignored or handled, and the write then fails with
    // "File too large".
    EXPECT_EXIT(
        {
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 300;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            write_cached_path(in.argv0.c_str(), "bios.cfg", "/data/old.bin");
            write_cached_path(in.argv0.c_str(), "bios.cfg", long_path);
            std::_Exit(read_file(in.app / "bios.cfg") == "/data/old.bin\n" ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^kestravin: could not remember the choice in .*/app/bios.cfg: File too large\n$");
}

TEST_F(BiosResolve, FileNameSearch)
{
    Install in;
    // The files are empty because the search goes by name and place alone; contents are checked
    // elsewhere.
    write_file(in.app / "bios/scph1001.rom", "");
    // This folder lies beside the program folder, not in it, and app/bios has no openbios.bin that
    // would be found first.
    write_file(in.dir / "kestravin-v4/bios/openbios.bin", "");
    write_file(in.dir / "shared/SCPH5501.BIN", "");
    write_file(in.work / "here.bin", "");
    const char* argv0 = in.argv0.c_str();
    // For "bios/SCPH1001.BIN" no such file exists, so the name without its extension is compared
    // regardless of case and finds scph1001.rom; the .img row takes the same way. The absolute
    // path comes back unchanged although that file would match its name too. A relative name that
    // finds nothing also comes back as it was given, which leaves the caller a path to report.
    const std::pair<const char*, fs::path> cases[] = {
        {"here.bin", in.work / "here.bin"},
        {"bios/SCPH1001.BIN", in.app / "bios/scph1001.rom"},      // by model token beside the program
        {"bios/openbios.bin", in.dir / "kestravin-v4/bios/openbios.bin"},
        {"shared/SCPH5501.BIN", in.dir / "shared/SCPH5501.BIN"},  // above the program
        {"bios/SCPH1001.img", in.app / "bios/scph1001.rom"},
        {"/nowhere/SCPH1001.BIN", "/nowhere/SCPH1001.BIN"},
        {"bios/none-.bin", "bios/none-.bin"},  // an empty token finds nothing
        {"", fs::path()},
    };
    for (const auto& [text, want] : cases) {
        EXPECT_EQ(resolve_bios_path(text, argv0), want) << text;
    }
}
