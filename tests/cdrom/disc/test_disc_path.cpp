/*
 * Checks which file resolve_disc_path picks for mounting when it is asked for a cue sheet, a raw
 * image or something else. A table lists the files of a folder together with the expected answer;
 * the test writes those files into a temporary folder, resolves one path in it and compares the
 * result field by field. Two smaller tests cover empty and relative paths, and siblings that are
 * not regular files. Expected paths are relative to the folder and are joined to it just before
 * the comparison.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cdrom/disc_path.h"
#include "disc_fixtures.h"

using namespace KestravinV4;
using namespace disc_test;

namespace {

// Builds a one-FILE sheet whose track 1 is data and whose later tracks are audio. Track t starts
// at second t, so three tracks begin at 00:01:00, 00:02:00 and 00:03:00.
std::string sheet_with_tracks(const std::string& file, int tracks)
{
    std::string s = "FILE \"" + file + "\" BINARY\n";
    for (int t = 1; t <= tracks; ++t) {
        char line[64];
        // The two lines of a track take 44 characters with a two-digit data track and less with
        // audio, so 64 bytes also hold the three-digit numbers of the 100-track cases.
        std::snprintf(line, sizeof(line), "  TRACK %02d %s\n    INDEX 01 00:%02d:00\n", t,
                      t == 1 ? "MODE2/2352" : "AUDIO", t);
        s += line;
    }
    return s;
}

// Both files have to exist for this sheet to be usable. Cases that write neither of them use it to
// force the search for a sibling image.
const std::string kTwoFiles = "FILE \"track01.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                              "FILE \"track02.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n";

// The rows are filled by position, so a new field has to go in at the same place in every row. The
// three flags in particular would swap without a compile error.
struct PathCase {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;   // name -> content
    std::string request;    // relative to the folder; empty asks for the empty path
    // Differs from the data path when a sheet is mounted: mount is then the .cue and data the
    // image behind it. When an image is mounted directly, both name the same file.
    std::string mount;      // expected, relative to the folder
    std::string data;
    bool mounts_cue;
    // Set when a raw file was asked for and the sheet that claims it is mounted instead. fell_back
    // is the opposite move, from an unusable sheet to an image; no row sets both.
    bool redirected;
    bool fell_back;
    std::string note;
};

TEST(DiscPath, ResolvesTheCasesOfTheTable)
{
    // A redirect carries a note only if the sheet adds something: 25 tracks give one, a single
    // track gives none. A fallback takes the data file the sheet names if it exists (game.bin
    // beside music.wav), otherwise an image with the sheet's stem (game.img, game.ISO). A sheet
    // refused for its content does not fall back even though a game.img lies next to it.
    const std::vector<PathCase> cases = {
        {"usable two-file sheet; data track is the first data file",
         {{"game.cue", kTwoFiles}, {"track01.bin", "d"}, {"track02.bin", "a"}},
         "game.cue", "game.cue", "track01.bin", true, false, false, ""},
        {"name in the sheet differs in case from the file on disk",
         {{"game.cue", sheet_with_tracks("GAME.BIN", 1)}, {"game.bin", "d"}},
         "game.cue", "game.cue", "game.bin", true, false, false, ""},
        {"raw file of a 25-track sheet is redirected with a note",
         {{"game.cue", sheet_with_tracks("track01.bin", 25)}, {"track01.bin", "d"}},
         "track01.bin", "game.cue", "track01.bin", true, true, false,
         "Mounting \"game.cue\" instead of \"track01.bin\" so the disc's 25 tracks (including CD audio) are "
         "available."},
        {"raw file of a one-track sheet is redirected quietly",
         {{"game.cue", sheet_with_tracks("game.bin", 1)}, {"game.bin", "d"}},
         "game.bin", "game.cue", "game.bin", true, true, false, ""},
        {"same-named sheet unusable, another sheet claims the file",
         {{"game.cue", sheet_with_tracks("gone.bin", 1) + sheet_with_tracks("game.bin", 1)},
          {"other.cue", sheet_with_tracks("game.bin", 1)},
          {"game.bin", "d"}},
         "game.bin", "other.cue", "game.bin", true, true, false, ""},
        {"upper-case names beside each other",
         {{"GAME.CUE", sheet_with_tracks("GAME.BIN", 1)}, {"GAME.BIN", "d"}},
         "GAME.BIN", "GAME.CUE", "GAME.BIN", true, true, false, ""},
        {"raw file no sheet claims is passed through",
         {{"game.cue", sheet_with_tracks("other.bin", 1)}, {"other.bin", "d"}, {"game.iso", "d"}},
         "game.iso", "game.iso", "game.iso", false, false, false, ""},
        {"BINARY plus WAVE falls back to the data file",
         {{"game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
                       "FILE \"music.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"},
          {"game.bin", "d"},
          {"music.wav", "a"}},
         "game.cue", "game.bin", "game.bin", false, false, true,
         "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.bin\". "
         "CD audio tracks described by the cue will not be available."},
        {"every file missing falls back to a sibling image",
         {{"game.cue", kTwoFiles}, {"game.img", "d"}},
         "game.cue", "game.img", "game.img", false, false, true,
         "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.img\". "
         "CD audio tracks described by the cue will not be available."},
        {"sibling found by stem with an upper-case extension",
         {{"game.cue", kTwoFiles}, {"game.ISO", "d"}},
         "game.cue", "game.ISO", "game.ISO", false, false, true,
         "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to \"game.ISO\". "
         "CD audio tracks described by the cue will not be available."},
        {"two missing files and no sibling",
         {{"game.cue", kTwoFiles}},
         "game.cue", "game.cue", "game.cue", false, false, false,
         "The cue sheet \"game.cue\" references files that are not next to it: \"track01.bin\", \"track02.bin\"."},
        {"sheet that does not exist",
         {},
         "game.cue", "game.cue", "game.cue", false, false, false, "The cue sheet \"game.cue\" could not be read."},
        {"only a non-BINARY payload",
         {{"game.cue", "FILE \"music.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"}, {"music.wav", "a"}},
         "game.cue", "game.cue", "game.cue", false, false, false,
         "The cue sheet \"game.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector "
         "geometry and cannot be mounted."},
        {"sheet naming a file outside its folder is refused without a fallback",
         {{"game.cue", sheet_with_tracks("sub/../../game.bin", 1)}, {"game.img", "d"}},
         "game.cue", "game.cue", "game.cue", false, false, false,
         "The cue sheet \"game.cue\" names a file outside its folder: \"sub/../../game.bin\"; it is not opened."},
        {"sheet with more tracks than a CD holds is refused without a fallback",
         {{"game.cue", sheet_with_tracks("game.bin", 100)}, {"game.bin", "d"}, {"game.img", "d"}},
         "game.cue", "game.cue", "game.cue", false, false, false,
         "The cue sheet \"game.cue\" lists more than 99 tracks, more than a CD can hold; it is not opened."},
        {"a raw file is not redirected to such a sheet",
         {{"game.cue", sheet_with_tracks("game.bin", 100)}, {"game.bin", "d"}},
         "game.bin", "game.bin", "game.bin", false, false, false, ""},
        {"sheet without FILE lines",
         {{"game.cue", "REM empty\n"}},
         "game.cue", "game.cue", "game.cue", false, false, false, "The cue sheet \"game.cue\" names no FILE."},
        {"compressed image passes through", {{"game.chd", "c"}, {"game.cue", sheet_with_tracks("game.chd", 1)}},
         "game.chd", "game.chd", "game.chd", false, false, false, ""},
        {"other extension passes through", {{"notes.txt", "t"}}, "notes.txt", "notes.txt", "notes.txt", false,
         false, false, ""},
        {"missing raw file passes through", {}, "gone.bin", "gone.bin", "gone.bin", false, false, false, ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Declared inside the loop so that files of one case cannot turn up as siblings or as
        // claiming sheets in the next.
        TempDir dir;
        for (const auto& [name, content] : c.files) {
            write_file(dir / name, content);
        }
        const DiscPathResolution r = resolve_disc_path(dir / c.request);
        EXPECT_EQ(r.requested_path, dir / c.request);
        EXPECT_EQ(r.mount_path, dir / c.mount);
        EXPECT_EQ(r.data_path, dir / c.data);
        EXPECT_EQ(r.mounts_cue, c.mounts_cue);
        EXPECT_EQ(r.redirected, c.redirected);
        EXPECT_EQ(r.fell_back, c.fell_back);
        // The whole text is compared, so a change of wording in the resolver has to be repeated in
        // the table.
        EXPECT_EQ(r.note, c.note);
        // The table has no column for refusal; it is derived from the note. Only the two notes
        // that end in "it is not opened" expect true, while an empty note, or one about missing
        // files, expects false.
        EXPECT_EQ(r.refused, c.note.find("it is not opened") != std::string::npos);
    }
}

// An empty request stays empty rather than turning into the current folder. A relative one is made
// absolute against the current folder, and the file does not have to exist for that.
TEST(DiscPath, EmptyAndRelativePaths)
{
    const DiscPathResolution empty = resolve_disc_path("");
    EXPECT_TRUE(empty.requested_path.empty());
    EXPECT_TRUE(empty.mount_path.empty());
    EXPECT_FALSE(empty.mounts_cue || empty.redirected || empty.fell_back);
    EXPECT_TRUE(empty.note.empty());

    const DiscPathResolution rel = resolve_disc_path("some/where.img");
    EXPECT_TRUE(rel.requested_path.is_absolute());
    EXPECT_EQ(rel.requested_path, fs::current_path() / "some/where.img");
}

// The sheet's own files are missing, so the resolver has to look for siblings. Both candidates
// have the right stem and extension but are a pipe and a folder.
TEST(DiscPath, SiblingThatIsNoRegularFileIsNotUsed)
{
    TempDir dir;
    write_file(dir / "game.cue", kTwoFiles);
    // Opening a pipe for reading normally blocks until a writer appears, so a resolver that tried
    // this candidate could hang instead of failing.
    ASSERT_EQ(mkfifo((dir / "game.bin").c_str(), 0600), 0);
    fs::create_directory(dir / "game.img");
    const DiscPathResolution r = resolve_disc_path(dir / "game.cue");
    EXPECT_FALSE(r.fell_back);
    // With no usable sibling the answer stays the requested sheet.
    EXPECT_EQ(r.mount_path, dir / "game.cue");
}

} // namespace
