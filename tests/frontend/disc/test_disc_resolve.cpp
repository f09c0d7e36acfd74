// Which disc a run boots from: the canonical form of a disc path, the serial each disc must carry,
// what validation refuses and what it only warns about, and the order of the sources.
#include <gtest/gtest.h>

#include "frontend/disc_resolve.h"
#include "frontend/launch.h"
#include "tests/frontend/disc/disc_images.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

// Four names for one fixture, so the tests of each question are reported, and can be filtered, as
// a suite of their own.
class DiscPath : public disc_images::FreshDisc {};
class DiscResolution : public disc_images::FreshDisc {};
class DiscSerials : public disc_images::FreshDisc {};
class DiscValidation : public disc_images::FreshDisc {};

// A folder to work in, with nothing around that could ask a person anything.
struct Scratch {
    TempDir dir;
    Scratch()
    {
        // Relative disc paths are resolved against the working folder, so it has to be this one. A
        // failure throws because GoogleTest's ASSERT macros cannot be used in a constructor.
        if (chdir(dir.path().c_str()) != 0) {
            throw std::runtime_error("chdir");
        }
        quiet_surroundings();
        // g_headless and the serial table are globals that outlive a test, so each Scratch sets
        // them again. A test that wants prompts must change g_headless after creating its Scratch.
        g_headless = 1;
        g_disc_serials.clear();
    }
};

struct Checked {
    bool accepted = false;
    std::string err;
};

Checked validate(const Scratch& s, const fs::path& disc, const std::string& game_id)
{
    OutputCapture capture(s.dir.path());
    Checked c;
    c.accepted = validate_disc_for_launch(disc, game_id);
    // The captured text is taken only after the capture has been stopped; the refusals and
    // warnings are in its standard error part.
    capture.stop();
    c.err = capture.err;
    return c;
}

}  // namespace

TEST_F(DiscPath, CanonicalForm)
{
    Scratch s;
    // Empty files will do, since only names are looked at. Alone.cue has no data file, Gone.cue is
    // left out on purpose, and Other.cue2 with Other.bin2 shows that the extension must be exactly
    // .cue, not merely begin with it.
    for (const char* f : {"Game.cue", "Game.bin", "Alone.cue", "Loud.cue", "Loud.BIN", "Mixed.Cue", "Mixed.bin",
                          "Other.cue2", "Other.bin2", "plain"}) {
        write_file(s.dir / f, "");
    }
    const struct {
        fs::path given;
        // Always a full path, even for a relative argument, with the data file's name spelled as
        // it is on disk: Loud.cue leads to Loud.BIN.
        fs::path want;
    } cases[] = {
        {s.dir / "Game.cue", s.dir / "Game.bin"},    // the data file beside the sheet
        {"Game.cue", s.dir / "Game.bin"},            // relative: against the working folder
        {s.dir / "Alone.cue", s.dir / "Alone.cue"},  // no data file: the sheet itself
        {s.dir / "Loud.cue", s.dir / "Loud.BIN"},
        {s.dir / "Mixed.Cue", s.dir / "Mixed.bin"},  // any case of .cue
        {"Other.cue2", s.dir / "Other.cue2"},
        {"plain", s.dir / "plain"},
        {s.dir / "Game.bin", s.dir / "Game.bin"},
        {s.dir / "Gone.cue", s.dir / "Gone.cue"},    // need not exist
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_disc_path_for_launch(c.given), c.want) << c.given;
    }
}

TEST_F(DiscSerials, ExpectedSerialByTheDiscFilesStem)
{
    Scratch s;
    const struct {
        // Paired with `serials` by position. None of these paths needs to exist, because only the
        // file name without folder, extension and case is compared: "/x/game (disc 2).bin" matches
        // "/d/Game (Disc 2).cue" and gets SLUS-00002.
        std::vector<fs::path> discs;
        std::vector<std::string> serials;
        fs::path disc;
        // An empty result and the game's id are different answers: a disc that a non-empty list
        // does not cover gives an empty serial, while GAME-00000 is returned only when no discs
        // are listed at all.
        std::string want;
    } cases[] = {
        {{"/d/Game (Disc 1).cue", "/d/Game (Disc 2).cue"}, {"SLUS-00001", "SLUS-00002"}, "/x/game (disc 2).bin",
         "SLUS-00002"},
        {{"/d/Game (Disc 1).cue", "/d/Game (Disc 2).cue"}, {"SLUS-00001", "SLUS-00002"}, "/d/Other.cue", ""},
        {{"/d/a.b.cue"}, {"SLES-11111"}, "/e/A.B.bin", "SLES-11111"},             // an inner point stays
        {{"/d/One.cue", "/d/Two.cue"}, {"SCUS-00001"}, "/d/Two.cue", ""},  // unpaired: no serial checked
        {{}, {}, "/d/Any.cue", "GAME-00000"},                                        // no table: the game's id
        {{"/d/One.cue", "/d/One.bin"}, {"SCUS-00001", "SCUS-00002"}, "/d/one.iso", "SCUS-00002"},  // later wins
    };
    for (const auto& c : cases) {
        // Each fill replaces the table of the row before. The row with empty lists depends on
        // that, as a leftover entry would keep it from falling back to the game's id.
        disc_serials_fill(c.discs, c.serials);
        EXPECT_EQ(expected_serial_for_disc(c.disc, "GAME-00000"), c.want) << c.disc;
    }
}

TEST_F(DiscValidation, OnlyAnUnreadableImageIsRefused)
{
    Scratch s;
    disc_images::write_game_disc(s.dir / "game.cue", "SLUS_012.34", disc_images::exe_bytes(4096));
    // 64 sectors of 2048 bytes, 131072 in all. ISO 9660 puts its first descriptor at sector 16,
    // here byte 32768, so the image is long enough to be searched and is warned about for its
    // content, not its length.
    write_bytes(s.dir / "noise.iso", bios_bytes(3, 64 * 2048));
    // The path exists but is a directory, so it must be refused just as a missing file is.
    fs::create_directories(s.dir / "folder.iso");
    const std::string keep_going =
        "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.\n";
    const struct {
        fs::path disc;
        std::string game_id;
        bool accepted;
        // Empty means that nothing at all may be printed; otherwise it is how the output must
        // begin. The id given as slus-99999 is expected in capitals.
        std::string err;
    } cases[] = {
        {s.dir / "game.bin", "SLUS-01234", true, ""},
        {s.dir / "game.bin", "", true, ""},
        {s.dir / "game.bin", "slus-99999", true,
         "Disc Image Warning: The disc header is readable, but it does not contain the expected game ID SLUS-99999 "
         "in the early disc metadata." +
             keep_going},
        {s.dir / "noise.iso", "", true,
         "Disc Image Warning: No ISO9660 CD001 header was found at the standard PS1 disc locations." + keep_going},
        {s.dir / "missing.bin", "SLUS-01234", false,
         "Disc Image Not Found: Could not open the disc image or its CUE-referenced BIN file.\n\nSelected path:\n" +
             (s.dir / "missing.bin").string() + "\n"},
        {s.dir / "folder.iso", "", false, "Disc Image Not Found: "},
    };
    for (const auto& c : cases) {
        const Checked r = validate(s, c.disc, c.game_id);
        EXPECT_EQ(r.accepted, c.accepted) << c.disc << " " << c.game_id;
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.disc;
        } else {
            // Only the first c.err.size() characters are compared, so a row may give just the
            // start of a message, as the one for folder.iso does.
            EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.disc;
        }
    }
}

TEST_F(DiscResolution, SourcesInOrder)
{
    Scratch s;
    const fs::path app = s.dir / "app";
    // No such program is created; the path only tells the search which folder to use for disc.cfg
    // and for a configured disc.
    const std::string argv0 = (app / "kestravin").string();
    // The two discs lie in different folders, one in the working folder and two beside the
    // program, so the path returned shows which source supplied it.
    disc_images::write_game_disc(s.dir / "one.cue", "SLUS_000.01", disc_images::exe_bytes(4096));
    disc_images::write_game_disc(app / "two.cue", "SLUS_000.02", disc_images::exe_bytes(4096));
    const std::string first_run = "Kestravin — game disc image needed: Step 2 of 2 — game disc image\n";
    const struct {
        const char* what;
        std::string configured;
        // A null pointer stands for no --disc option and an empty string for one without a value;
        // both must let the search go on to the configured disc.
        const char* cli;
        // One row adds a carriage return, so a disc.cfg with Windows line ends must still lead to
        // one.bin.
        std::string remembered;  // disc.cfg's line; empty: no file
        // Empty when the search ends without a disc. The unreadable command-line disc gives this
        // although two.cue could have been used: a disc the user named is not silently replaced by
        // another.
        fs::path want;
        std::string err;         // a piece of standard error; empty: nothing at all
    } cases[] = {
        {"command line first", "two.cue", "one.cue", "", s.dir / "one.bin", ""},
        {"an unreadable command-line disc ends the search", "two.cue", "none.cue", "", "", "Disc Image Not Found"},
        {"an empty command-line value counts as none", "two.cue", "", "", app / "two.bin", ""},
        {"configured, found beside the program", "two.cue", nullptr, (s.dir / "one.bin").string(), app / "two.bin",
         ""},
        {"a missing configured disc is skipped silently", "gone.cue", nullptr, (s.dir / "one.bin").string() + "\r",
         s.dir / "one.bin", ""},
        {"a remembered disc that was deleted leads to the first-run dialog", "", nullptr, (s.dir / "gone.bin").string(),
         "", first_run},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The file from the row before must go, or a row without a remembered disc would find one.
        fs::remove(app / "disc.cfg");
        if (!c.remembered.empty()) {
            write_file(app / "disc.cfg", c.remembered + "\n");
        }
        OutputCapture capture(s.dir.path());
        const fs::path got = resolve_disc_for_runtime(c.configured, c.cli, "", argv0.c_str());
        capture.stop();
        EXPECT_EQ(got, c.want);
        if (c.err.empty()) {
            EXPECT_EQ(capture.err, "");
        } else {
            EXPECT_NE(capture.err.find(c.err), std::string::npos) << capture.err;
        }
        // Checked in every row, so a configured or remembered disc that is gone must not raise the
        // not-found message; only the one from the command line does.
        EXPECT_EQ(capture.err.find("Disc Image Not Found") != std::string::npos,
                  c.err == "Disc Image Not Found")
            << capture.err;
        // Nothing but a picked disc is remembered.
        EXPECT_EQ(fs::exists(app / "disc.cfg"), !c.remembered.empty());
    }
}

TEST_F(DiscResolution, HeadlessWithoutASourceSaysHowToGiveOne)
{
    Scratch s;
    OutputCapture capture(s.dir.path());
    // The game's id is given here, so the text names it in brackets. With every other source
    // empty, the search reaches the picker, which headless mode replaces with advice about --disc.
    const fs::path got = resolve_disc_for_runtime("", nullptr, "KSTV-00001", (s.dir / "kestravin").c_str());
    capture.stop();
    EXPECT_EQ(got, fs::path());
    std::string missing;
    EXPECT_TRUE(appear_in_order(
        capture.err,
        {"Kestravin — game disc image needed: Step 2 of 2 — game disc image\n\nIn the next window, select your "
         "Kestravin (KSTV-00001) disc image ripped from your own disc.\n\nAccepted formats: .cue (preferred, with its "
         ".bin next to it), .bin, .img, .iso, .car (Steam), or .chd.\n\n(This is NOT the BIOS — the BIOS was already "
         "chosen.)\n",
         "kestravin: headless — cannot prompt for 'Kestravin — Step 2 of 2: select Kestravin disc image (.cue / .bin "
         "/ .img / .iso / .car / .chd)'.\n  Supply it on the command line:  --disc <path>"},
        &missing))
        << missing << "\n" << capture.err;
    // No disc was chosen, so no disc.cfg may appear beside the program.
    EXPECT_FALSE(fs::exists(s.dir / "disc.cfg"));
}

TEST_F(DiscResolution, APickedDiscIsRememberedInCanonicalForm)
{
    Scratch s;
    g_headless = 0;  // no display: the boxes fail quietly, and the picker asks on the terminal
    disc_images::write_game_disc(s.dir / "Game.cue", "SLUS_000.01", disc_images::exe_bytes(4096));
    TypedTerminal terminal;
    // Typed ahead, so the answer is already waiting when the picker reads the terminal.
    terminal.type("Game.cue\n");
    OutputCapture capture(s.dir.path());
    const fs::path got = resolve_disc_for_runtime("", nullptr, "", (s.dir / "kestravin").c_str());
    capture.stop();
    EXPECT_EQ(got, s.dir / "Game.bin") << capture.err;
    // The typed name was relative and named the sheet, but the file holds the full path of the
    // data file on a single line, so it still works from another working folder.
    EXPECT_EQ(read_file(s.dir / "disc.cfg"), (s.dir / "Game.bin").string() + "\n");
    std::string missing;
    EXPECT_TRUE(appear_in_order(capture.err, {"Step 2 of 2 — game disc image", "Path of PS1 Disc Images"}, &missing))
        << missing << "\n" << capture.err;

    // Cancelling the picker (an empty answer) remembers nothing.
    fs::remove(s.dir / "disc.cfg");
    terminal.type("\n");
    OutputCapture again(s.dir.path());
    EXPECT_EQ(resolve_disc_for_runtime("", nullptr, "", (s.dir / "kestravin").c_str()), fs::path());
    again.stop();
    EXPECT_FALSE(fs::exists(s.dir / "disc.cfg"));
}
