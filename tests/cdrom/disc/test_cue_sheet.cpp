/*
 * Checks how cue sheets are parsed, by writing small sheets and the files they name into a
 * temporary folder and comparing the resulting file and track lists. A table covers the syntax;
 * separate tests cover sheets that cannot be read, how names resolve against the sheet's folder,
 * names that lead out of it, and the limit on tracks. Most outcomes depend on what is on disk at
 * the moment of parsing, so each test sets up its files, folders and links before it calls
 * parse_cue_sheet.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "cdrom/cue_sheet.h"
#include "platform/file_io.h"
#include "disc_fixtures.h"

using namespace KestravinV4;
using namespace disc_test;

namespace {

struct FileExpect {
    std::string name;
    bool is_binary;
    bool exists;
};

struct TrackExpect {
    int32_t number;
    bool audio;
    size_t file_index;
    // Positions are in frames, 75 to a second: INDEX 01 60:00:00 is 60 * 60 * 75 = 270000, and
    // INDEX 00 59:58:00 lies two seconds, or 150 frames, earlier at 269850.
    int32_t index1;
    uint32_t index0;
    // Needed beside index0 because 0 is ambiguous: it is the value without an INDEX 00 line and
    // also that of INDEX 00 00:00:00, as in the row with one file per track.
    bool has_index0;
};

struct ParseCase {
    const char* label;
    std::string sheet;
    std::vector<std::string> present;   // files created beside the sheet
    std::vector<FileExpect> files;
    std::vector<TrackExpect> tracks;
    // In these rows a sheet is usable when it lists at least one file and each listed file is
    // BINARY and present. Tracks are not needed: the row with the empty quoted name is usable with
    // an empty track list.
    bool usable;
    // Index of the file that holds the first data track. It is 0 as well when there is no data
    // track or no file at all, so the value alone does not prove that such a file exists.
    size_t data_file_index;
};

const std::vector<ParseCase>& parse_cases()
{
    // A track joins the list at its INDEX 01, and a FILE line drops the track that was still open.
    // That is why track 2 vanishes when its INDEX 01 follows the next FILE line, and why the empty
    // name, which adds no file, still leaves INDEX 01 without a track. In the unquoted row the
    // name ends at "my", so "game.bin" stands where the type belongs and the file does not count
    // as BINARY.
    static const std::vector<ParseCase> cases = {
        {"standard two-track sheet",
         "FILE \"game.bin\" BINARY\n"
         "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 00 59:58:00\n    INDEX 01 60:00:00\n",
         {"game.bin"},
         {{"game.bin", true, true}},
         {{1, false, 0, 0, 0, false}, {2, true, 0, 270000, 269850, true}},
         true, 0},
        {"unquoted name with a space takes the first token only",
         "FILE my game.bin BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n",
         {"my"},
         {{"my", false, true}},
         {{1, false, 0, 0, 0, false}},
         false, 0},
        {"CRLF, lower-case keywords, tabs and no final line end",
         "\tfile \"game.bin\" binary\r\n  track 01 mode2/2352\r\n    index 01 00:00:00\r\n"
         "  track 02 audio\r\n    index 00 00:10:00\r\n    index 01 00:12:00",
         {"game.bin"},
         {{"game.bin", true, true}},
         {{1, false, 0, 0, 0, false}, {2, true, 0, 900, 750, true}},
         true, 0},
        {"one file per track; audio first makes the second file the data file",
         "FILE \"a.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"b.bin\" BINARY\n  TRACK 02 MODE2/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n",
         {"a.bin", "b.bin"},
         {{"a.bin", true, true}, {"b.bin", true, true}},
         {{1, true, 0, 0, 0, false}, {2, false, 1, 150, 0, true}},
         true, 1},
        {"INDEX 01 in the next file without its own TRACK line is lost",
         "FILE \"a.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "  TRACK 02 AUDIO\n    INDEX 00 01:00:00\n"
         "FILE \"b.bin\" BINARY\n    INDEX 01 00:00:00\n",
         {"a.bin", "b.bin"},
         {{"a.bin", true, true}, {"b.bin", true, true}},
         {{1, false, 0, 0, 0, false}},
         true, 0},
        {"TITLE with 'file' in it and CDTEXTFILE are not FILE lines; PREGAP adds nothing",
         "CDTEXTFILE \"x.cdt\"\nFILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    TITLE \"Profile\"\n"
         "    PREGAP 00:02:00\n    INDEX 01 00:00:00\n    INDEX 02 00:05:00\n",
         {"game.bin"},
         {{"game.bin", true, true}},
         {{1, false, 0, 0, 0, false}},
         true, 0},
        {"empty quoted name accepts no file but still resets the track",
         "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\nFILE \"\" BINARY\n    INDEX 01 00:00:00\n",
         {"game.bin"},
         {{"game.bin", true, true}},
         {},
         true, 0},
        {"missing file and WAVE payload are listed but make the sheet unusable",
         "FILE \"gone.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
         "FILE \"music.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         {"music.wav"},
         {{"gone.bin", true, false}, {"music.wav", false, true}},
         {{1, false, 0, 0, 0, false}, {2, true, 1, 0, 0, false}},
         false, 0},
        {"BINARYX is not BINARY; a name that is a directory is not present",
         "FILE \"sub\" BINARY\nFILE \"game.bin\" BINARYX\n",
         {"game.bin"},
         {{"sub", true, false}, {"game.bin", false, true}},
         {},
         false, 0},
        {"no FILE line", "REM nothing here\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n", {}, {}, {}, false, 0},
    };
    return cases;
}

TEST(CueSheet, ParsesTheCasesOfTheTable)
{
    for (const ParseCase& c : parse_cases()) {
        SCOPED_TRACE(c.label);
        // A new folder for each row, so a file left by one row cannot make a missing file of
        // another row look present.
        TempDir dir;
        // Made for every row, though only the row that names "sub" as a file relies on it.
        fs::create_directory(dir / "sub");
        for (const std::string& f : c.present) {
            write_file(dir / f, "x");
        }
        write_file(dir / "disc.cue", c.sheet);

        const CueSheet sheet = parse_cue_sheet(dir / "disc.cue");
        EXPECT_TRUE(sheet.ok);
        // ASSERT rather than EXPECT, because the loop below indexes both lists by the expected
        // size.
        ASSERT_EQ(sheet.files.size(), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(sheet.files[i].name, c.files[i].name);
            // The path is filled in for missing files too, so this holds whether or not exists is
            // true.
            EXPECT_EQ(sheet.files[i].path, dir / c.files[i].name);
            EXPECT_EQ(sheet.files[i].is_binary, c.files[i].is_binary) << i;
            EXPECT_EQ(sheet.files[i].exists, c.files[i].exists) << i;
        }
        ASSERT_EQ(sheet.tracks.size(), c.tracks.size());
        for (size_t i = 0; i < c.tracks.size(); ++i) {
            const CueTrack& t = sheet.tracks[i];
            const TrackExpect& e = c.tracks[i];
            EXPECT_EQ(t.number, e.number) << i;
            EXPECT_EQ(t.audio, e.audio) << i;
            EXPECT_EQ(t.file_index, e.file_index) << i;
            EXPECT_EQ(t.index1, e.index1) << i;
            EXPECT_EQ(t.index0, e.index0) << i;
            EXPECT_EQ(t.has_index0, e.has_index0) << i;
        }
        EXPECT_EQ(sheet.usable(), c.usable);
        EXPECT_EQ(sheet.data_file_index(), c.data_file_index);
    }
}

TEST(CueSheet, SheetThatCannotBeReadGivesNothing)
{
    TempDir dir;
    fs::create_directory(dir / "folder.cue");
    // Opening a FIFO for reading normally blocks until a writer appears, so the parser has to turn
    // it down without waiting on it.
    ASSERT_EQ(mkfifo((dir / "pipe.cue").c_str(), 0600), 0);
    write_file(dir / "data.bin", "x");
    // The FILE line comes on top of a full FILE_IO_TEXT_MAX_BYTES of line ends, which puts the
    // sheet over the limit. As the line is valid and names a file that exists, an empty file list
    // shows that no shortened text was parsed.
    write_file(dir / "huge.cue", "FILE \"data.bin\" BINARY\n" + std::string(FILE_IO_TEXT_MAX_BYTES, '\n'));
    for (const fs::path& p : {dir / "absent.cue", dir / "folder.cue", dir / "pipe.cue", dir / "huge.cue"}) {
        const CueSheet sheet = parse_cue_sheet(p);
        EXPECT_FALSE(sheet.ok) << p;
        EXPECT_TRUE(sheet.files.empty());
        EXPECT_FALSE(sheet.usable());
    }
}

TEST(CueSheet, FileNamesResolveAgainstTheSheetFolder)
{
    TempDir dir;
    fs::create_directories(dir / "sub");
    write_file(dir / "game.bin", "x");
    write_file(dir / "sub" / "track.bin", "x");
    ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
    // A sibling of the temporary folder, named after it so that tests running side by side do not
    // collide.
    const fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside.bin");
    write_file(dir / "disc.cue",
               "FILE \"GAME.BIN\" BINARY\n"          // differs only in case from the file on disk
               "FILE \"sub\\track.bin\" BINARY\n"    // backslashes become folders
               "FILE \"" + (dir / "game.bin").string() + "\" BINARY\n"
               "FILE \"pipe.bin\" BINARY\n"          // a FIFO is not a disc file
               "FILE \"SUB\\TRACK.BIN\" BINARY\n"   // only the last component ignores case
               "FILE \"sub/../game.bin\" BINARY\n"    // climbs back in: still beside the sheet
               "FILE \"../" + outside.filename().string() + "\" BINARY\n");  // climbs out
    // The file must exist while the sheet is parsed; otherwise the last entry would be reported as
    // absent for the wrong reason.
    write_file(outside, "x");

    const CueSheet sheet = parse_cue_sheet(dir / "disc.cue");
    // Removed before the first assertion, since a failing ASSERT leaves the test at once and this
    // file lies outside dir.
    fs::remove(outside);
    ASSERT_EQ(sheet.files.size(), 7u);
    // The path carries the spelling found on disk, not the upper-case name from the sheet.
    EXPECT_EQ(sheet.files[0].path, dir / "game.bin");
    EXPECT_TRUE(sheet.files[0].exists);
    EXPECT_EQ(sheet.files[1].path, dir / "sub" / "track.bin");
    EXPECT_TRUE(sheet.files[1].exists);
    EXPECT_EQ(sheet.files[2].path, dir / "game.bin");
    EXPECT_TRUE(sheet.files[2].exists);
    EXPECT_FALSE(sheet.files[3].exists);
    EXPECT_FALSE(sheet.files[4].exists);
    EXPECT_TRUE(sheet.files[5].exists);
    EXPECT_FALSE(sheet.files[6].exists);
    EXPECT_FALSE(sheet.usable());
}

TEST(CueSheet, NamesThatClimbOutOfTheFolderAreMarked)
{
    TempDir dir;
    fs::create_directories(dir / "sheet" / "a");
    write_file(dir / "x.bin", "x");
    write_file(dir / "sheet" / "x.bin", "x");
    // A name that merely begins with two dots; only a whole ".." component climbs to the parent.
    write_file(dir / "sheet" / "..x.bin", "x");
    const struct {
        std::string name;
        bool escapes;
    } cases[] = {
        {"../x.bin", true},
        {"a/../../x.bin", true},
        {"..\\x.bin", true},
        {"./../x.bin", true},
        {"a/b/../../../x.bin", true},
        {"x.bin", false},
        {"./x.bin", false},
        {"a/../x.bin", false},
        {"..x.bin", false},
        {(dir / "x.bin").string(), false},   // absolute: the user's own choice
        {"out-link.bin", true},              // links inside the folder that lead out of it
        {"a/out-folder/x.bin", true},
        {"in-link.bin", false},              // and one that stays inside
        {(dir / "sheet" / "out-link.bin").string(), false},
    };
    // The links have to exist before the loop parses any sheet, because whether a name escapes
    // depends on where its links lead and not on its text alone.
    fs::create_symlink(dir / "x.bin", dir / "sheet" / "out-link.bin");
    fs::create_directory_symlink(dir.path(), dir / "sheet" / "a" / "out-folder");
    // A relative link target is resolved from the folder of the link, so this one ends at
    // sheet/x.bin.
    fs::create_symlink("a/../x.bin", dir / "sheet" / "in-link.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "sheet" / "disc.cue", "FILE \"" + c.name + "\" BINARY\n");
        const CueSheet sheet = parse_cue_sheet(dir / "sheet" / "disc.cue");
        ASSERT_EQ(sheet.files.size(), 1u);
        EXPECT_EQ(sheet.files[0].escapes, c.escapes);
        // A name that escapes is reported as not existing even where a file is there: "../x.bin"
        // leads to the x.bin written above.
        EXPECT_EQ(sheet.files[0].exists, !c.escapes);
        EXPECT_EQ(sheet.escaping_file() != nullptr, c.escapes);
    }

    // The sheet's own folder reached through a link is still its folder.
    fs::create_directory_symlink(dir / "sheet", dir / "alias");
    write_file(dir / "sheet" / "disc.cue", "FILE \"x.bin\" BINARY\n");
    const CueSheet sheet = parse_cue_sheet(dir / "alias" / "disc.cue");
    ASSERT_EQ(sheet.files.size(), 1u);
    EXPECT_FALSE(sheet.files[0].escapes);
    EXPECT_TRUE(sheet.files[0].exists);
}

TEST(CueSheet, ReadingStopsPastTheTracksACdCanHold)
{
    TempDir dir;
    write_file(dir / "game.bin", "x");
    std::string text = "FILE \"game.bin\" BINARY\n";
    // The file is present and BINARY and each track has its INDEX 01, so the number of tracks is
    // the only thing that can make this sheet unusable.
    for (int n = 1; n <= 40000; ++n) {
        text += "TRACK " + std::to_string(n) + " MODE2/2352\nINDEX 01 00:00:00\n";
    }
    write_file(dir / "many.cue", text);
    const CueSheet sheet = parse_cue_sheet(dir / "many.cue");
    EXPECT_TRUE(sheet.too_many_tracks);
    // The list stops at the limit instead of growing to 40,000 entries, and the flag tells a cut
    // list from a full one.
    EXPECT_EQ(sheet.tracks.size(), kCueMaxTracks);
    EXPECT_FALSE(sheet.usable());
}

TEST(CueSheet, ExtensionTestIgnoresCaseOfTheFinalExtensionOnly)
{
    // A name that is nothing but ".cue" has no extension, as in std::filesystem, and a dot in a
    // folder name does not count. An empty extension matches a path that has none.
    const struct {
        const char* path;
        const char* ext;
        bool expect;
    } cases[] = {
        {"DISC.CUE", ".cue", true}, {"disc.cue", ".CUE", true}, {"disc.cue.bak", ".cue", false},
        {".cue", ".cue", false},    {"dir.cue/disc", ".cue", false}, {"disc.cu", ".cue", false},
        {"disc", "", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_has_extension_ci(c.path, c.ext), c.expect) << c.path << " " << c.ext;
    }
}

} // namespace
