/*
 * Checks how input.ini becomes the controller tables: one main table and one copy for each device
 * section, both filled by the loader. The tests write a file into a temporary program folder, load
 * it, then compare the global tables, the dead zone, the files on disk and the console output. The
 * tables are shared by the whole process, and a load rebuilds them from the built-in defaults. The
 * dead zone is different, since it keeps its value unless the file sets one. A ProgramFolder has
 * to exist before a load, because it tells the loader where the program lives.
 */
#include <SDL_gamecontroller.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frontend/controller_map.h"
#include "frontend/player_input.h"
#include "tests/frontend/input/input_test_util.h"

namespace {

using namespace input_test;

class ControllerMap : public FreshInput {};

constexpr uint32_t BTN = HOST_SOURCE_BUTTON;
constexpr uint32_t POS = HOST_SOURCE_AXIS_POS;
constexpr uint32_t NEG = HOST_SOURCE_AXIS_NEG;
using Sources = std::vector<HostSource>;

// The file a first start writes, as users will find it.
const std::string kDefaultFile =
    "; Kestravin input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\xE2\x88\x92; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n"
    "up = dpup\n"
    "down = dpdown\n"
    "left = dpleft\n"
    "right = dpright\n"
    "cross = a\n"
    "circle = b\n"
    "square = x\n"
    "triangle = y\n"
    "l1 = leftshoulder\n"
    "r1 = rightshoulder\n"
    "l2 = lefttrigger\n"
    "r2 = righttrigger\n"
    "l3 = leftstick\n"
    "r3 = rightstick\n"
    "start = start\n"
    "select = back\n"
    "ls_up = lefty-\n"
    "ls_down = lefty+\n"
    "ls_left = leftx-\n"
    "ls_right = leftx+\n"
    "rs_up = righty-\n"
    "rs_down = righty+\n"
    "rs_left = rightx-\n"
    "rs_right = rightx+\n";

// The built-in table: row name, pad bit, digital bit, sources.
struct ExpectedRow {
    const char* name;
    uint16_t psx_mask;
    // Non-zero only on the left-stick rows, where it equals the mask of the matching direction
    // button: ls_up has 0x0010, like up.
    uint16_t digital_mask;
    HostSource source;
};
// The order is part of the expectation, since rows are compared by index, and index 4 is the cross
// row that some tests clear. Source numbers are SDL's: button 9 is the left shoulder, and axis 4
// is the left trigger.
const ExpectedRow kDefaults[24] = {
    {"up", 0x0010, 0, {BTN, 11}},          {"down", 0x0040, 0, {BTN, 12}},
    {"left", 0x0080, 0, {BTN, 13}},        {"right", 0x0020, 0, {BTN, 14}},
    {"cross", 0x4000, 0, {BTN, 0}},        {"circle", 0x2000, 0, {BTN, 1}},
    {"square", 0x8000, 0, {BTN, 2}},       {"triangle", 0x1000, 0, {BTN, 3}},
    {"l1", 0x0400, 0, {BTN, 9}},           {"r1", 0x0800, 0, {BTN, 10}},
    {"l2", 0x0100, 0, {POS, 4}},           {"r2", 0x0200, 0, {POS, 5}},
    {"l3", 0x0002, 0, {BTN, 7}},           {"r3", 0x0004, 0, {BTN, 8}},
    {"start", 0x0008, 0, {BTN, 6}},        {"select", 0x0001, 0, {BTN, 4}},
    {"ls_up", 0, 0x0010, {NEG, 1}},        {"ls_down", 0, 0x0040, {POS, 1}},
    {"ls_left", 0, 0x0080, {NEG, 0}},      {"ls_right", 0, 0x0020, {POS, 0}},
    {"rs_up", 0, 0, {NEG, 3}},             {"rs_down", 0, 0, {POS, 3}},
    {"rs_left", 0, 0, {NEG, 2}},           {"rs_right", 0, 0, {POS, 2}},
};

void expect_defaults(const ControllerMapTable& table)
{
    for (size_t i = 0; i < 24; ++i) {
        const ExpectedRow& want = kDefaults[i];
        EXPECT_STREQ(table[i].name, want.name) << i;
        EXPECT_EQ(table[i].psx_mask, want.psx_mask) << want.name;
        EXPECT_EQ(table[i].digital_mask, want.digital_mask) << want.name;
        // The list must hold exactly this one source, so a leftover or doubled entry fails too.
        EXPECT_EQ(table[i].sources, Sources{want.source}) << want.name;
    }
}

// Finds a row by name, so a test does not depend on its position. An unknown name throws, which
// gtest reports as a failure, and no wrong row is compared. The reference is good only as long as
// the table's row is.
const Sources& row(const ControllerMapTable& table, const char* name)
{
    for (const PsxButtonMap& r : table) {
        if (std::strcmp(r.name, name) == 0) {
            return r.sources;
        }
    }
    throw std::runtime_error(std::string("no row ") + name);
}

// True when no row has a source left, which is how a disabled controller shows in a table.
bool all_empty(const ControllerMapTable& table)
{
    for (const PsxButtonMap& r : table) {
        if (!r.sources.empty()) {
            return false;
        }
    }
    return true;
}

// Loads `text` as the program's input.ini.
void load_with(const ProgramFolder& folder, const std::string& text)
{
    write_file(folder.app / "input.ini", text);
    // The capture keeps the loader's messages out of the test output, and its text is dropped.
    testing::internal::CaptureStdout();
    load_input_config(ARGV0);
    testing::internal::GetCapturedStdout();
}

TEST_F(ControllerMap, MissingFileIsWrittenBesideTheProgramAndReadsBackAsTheDefaults)
{
    ProgramFolder folder;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_input_config(ARGV0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    const std::string written = read_file(folder.app / "input.ini");
    EXPECT_EQ(written.size(), 872u);
    EXPECT_EQ(written, kDefaultFile);
    expect_defaults(controller_map);
    EXPECT_TRUE(controller_maps_by_guid.empty());
    EXPECT_EQ(controller_deadzone, 3277);

    // The keyboard bindings load last, from the same folder; a program found through PATH writes
    // nothing into the folder it was started from.
    EXPECT_TRUE(fs::exists(folder.app / "keybinds.ini"));
    // Only the path line is searched for, since the loader may print more on standard output.
    EXPECT_NE(out.find("[Keybinds] Wrote " + (folder.app / "keybinds.ini").string() + "\n"), std::string::npos)
        << out;
    EXPECT_TRUE(fs::is_empty(folder.cwd));

    // A second start reads the file it wrote and changes nothing.
    controller_map[4].sources.clear();
    load_with(folder, read_file(folder.app / "input.ini"));
    expect_defaults(controller_map);
    EXPECT_EQ(read_file(folder.app / "input.ini"), kDefaultFile);
}

TEST_F(ControllerMap, SourceLists)
{
    const auto btn = [](SDL_GameControllerButton b) { return HostSource{BTN, uint32_t(b)}; };
    // Names are trimmed and matched without regard to case, and several are aliases: back, view
    // and select all give button 4, and start and menu give 6. "none" adds nothing but does not
    // end the list, so "a, none, b" keeps both buttons. A sign after a button name is accepted and
    // has no effect, as in "a+".
    const struct {
        const char* list;
        Sources want;
    } cases[] = {
        {"a, rightshoulder", {{BTN, 0}, {BTN, 10}}},
        {" Start ,BACK,view,select,menu ", {{BTN, 6}, {BTN, 4}, {BTN, 4}, {BTN, 4}, {BTN, 6}}},
        {"NONE", {}},
        {"", {}},
        {"disabled, ,none", {}},
        {"a, none, b", {{BTN, 0}, {BTN, 1}}},
        {"a+", {{BTN, 0}}},
        {"lb,rb,l1,r1,guide", {{BTN, 9}, {BTN, 10}, {BTN, 9}, {BTN, 10}, {BTN, 5}}},
        {"dpadup,dpaddown,dpadleft,dpadright", {{BTN, 11}, {BTN, 12}, {BTN, 13}, {BTN, 14}}},
        // Stick axes need a direction; the named stick directions carry their own.
        {"leftx", {}},
        {"leftx-", {{NEG, 0}}},
        {"lsleft", {{NEG, 0}}},
        {"lsright,lsdown,lsup,rsright,rsleft,rsdown,rsup",
         {{POS, 0}, {POS, 1}, {NEG, 1}, {POS, 2}, {NEG, 2}, {POS, 3}, {NEG, 3}}},
        {"righty+,rightx-", {{POS, 3}, {NEG, 2}}},
        // Triggers are positive unless told otherwise.
        {"lefttrigger", {{POS, 4}}},
        {"lefttrigger-", {{NEG, 4}}},
        {"lt+,rt,l2-,r2", {{POS, 4}, {POS, 5}, {NEG, 4}, {POS, 5}}},
        // U+2212 is no sign: "leftx\u2212" is an unknown name, not "leftx-".
        {"leftx\xE2\x88\x92", {}},
        {"lefttrigger\xE2\x88\x92", {}},
        // A sign needs a name character before it.
        {"leftx--", {}},
        {"+", {}},
        // Names only SDL knows, with SDL's own numbers.
        {"misc1, paddle1, touchpad",
         {btn(SDL_CONTROLLER_BUTTON_MISC1), btn(SDL_CONTROLLER_BUTTON_PADDLE1), btn(SDL_CONTROLLER_BUTTON_TOUCHPAD)}},
        {"bogus, a", {{BTN, 0}}},
        // Order and duplicates are kept.
        {"lsup, lsup, a", {{NEG, 1}, {NEG, 1}, {BTN, 0}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_source_list(c.list), c.want) << c.list;
    }
}

TEST_F(ControllerMap, ApplySourcesReplacesOnlyTheNamedRow)
{
    ProgramFolder folder;
    // An empty file leaves the built-in defaults, so cross starts as button 0 and circle as button
    // 1.
    load_with(folder, "");
    apply_sources_to_map("cross", "a, rightshoulder");
    // An unknown row name is ignored, and no row is added for it.
    apply_sources_to_map("no_such_row", "b");
    EXPECT_EQ(row(controller_map, "cross"), (Sources{{BTN, 0}, {BTN, 10}}));
    EXPECT_EQ(row(controller_map, "circle"), (Sources{{BTN, 1}}));
}

TEST_F(ControllerMap, FileGrammarAndPerDeviceCopies)
{
    ProgramFolder folder;
    // The position of a section matters. A device section takes a copy of the main table as it
    // stands at that point, so the first one misses the edits made later under [Mapping] and the
    // second one has them. Section names, keys and source names are all matched without regard to
    // case.
    load_with(folder,
              "cross = y\n"  // before any section: ignored
              "[mapping.03000000DEADBEEF]\n"
              "circle = x   ; a comment after the value\n"
              "[ Mapping ]\n"
              "# a comment line\n"
              "CROSS = Y\n"
              "square = a\n"
              "square = leftshoulder\n"  // a repeated key replaces
              "nonsense = a\n"
              "no equals sign here\n"
              "[mapping.0500aaaa]\n"
              "l1 = b\n"
              "[mapping.03000000deadbeef]\n"  // selects the existing copy again, no new copy
              "triangle = a\n"
              "[mapping.]\n"
              "start = a\n"
              "[other]\n"
              "select = a\n");

    // "CROSS = Y" gives button 3. The earlier "cross = y" stood outside any section, and the
    // device copies do not feed back, so circle below is still button 1.
    EXPECT_EQ(row(controller_map, "cross"), (Sources{{BTN, 3}}));
    EXPECT_EQ(row(controller_map, "square"), (Sources{{BTN, 9}}));
    EXPECT_EQ(row(controller_map, "circle"), (Sources{{BTN, 1}}));
    // Neither the section with an empty device name nor the unknown one reaches the main table, so
    // start and select keep 6 and 4.
    EXPECT_EQ(row(controller_map, "start"), (Sources{{BTN, 6}}));
    EXPECT_EQ(row(controller_map, "select"), (Sources{{BTN, 4}}));

    // Device names are stored in lower case, so the two spellings of deadbeef share one entry.
    // [mapping.] creates none.
    ASSERT_EQ(controller_maps_by_guid.size(), 2u);
    // Taken before [mapping]: the built-in table plus its own rows.
    const ControllerMapTable& early = controller_maps_by_guid.at("03000000deadbeef");
    EXPECT_EQ(row(early, "cross"), (Sources{{BTN, 0}}));
    EXPECT_EQ(row(early, "square"), (Sources{{BTN, 2}}));
    // "circle = x" came from the section's first appearance and "triangle = a" from its second, so
    // both edits landed in the same copy.
    EXPECT_EQ(row(early, "circle"), (Sources{{BTN, 2}}));
    EXPECT_EQ(row(early, "triangle"), (Sources{{BTN, 0}}));
    // Taken after it: the edited table.
    const ControllerMapTable& late = controller_maps_by_guid.at("0500aaaa");
    EXPECT_EQ(row(late, "cross"), (Sources{{BTN, 3}}));
    EXPECT_EQ(row(late, "square"), (Sources{{BTN, 9}}));
    EXPECT_EQ(row(late, "l1"), (Sources{{BTN, 1}}));

    PlayerInput player;
    // Addresses are compared to show that the lookup returns the stored table itself. With no guid
    // set, or with one that has no section, it falls back to the main table.
    EXPECT_EQ(&controller_map_for(player), &controller_map);
    std::strcpy(player.guid, "03000000deadbeef");
    EXPECT_EQ(&controller_map_for(player), &early);
    std::strcpy(player.guid, "ffffffff");
    EXPECT_EQ(&controller_map_for(player), &controller_map);

    // Every load starts from the built-in defaults and no per-device tables.
    load_with(folder, "");
    expect_defaults(controller_map);
    EXPECT_TRUE(controller_maps_by_guid.empty());
}

TEST_F(ControllerMap, EnabledSwitch)
{
    // In "enabled = off" followed by "enabled = maybe" the second line is ignored and the switch
    // stays off. With "maybe" alone, the initial value, on, remains.
    const struct {
        const char* controller_section;
        bool mapped;
    } cases[] = {
        {"enabled = off\n", false},
        {"enabled = 0\n", false},
        {"enabled = No\n", false},
        {"enabled = off\nenabled = maybe\n", false},  // unknown words keep the last value
        {"enabled = off\nenabled = YES\n", true},
        {"enabled = false\nenabled = 1\n", true},
        {"enabled = maybe\n", true},
    };
    for (const auto& c : cases) {
        ProgramFolder folder;
        // Both tables get an explicit source for cross, so a disabled controller has to clear
        // assignments from the file as well as the defaults, in the main table and in the device
        // copy.
        load_with(folder, std::string("[controller]\n") + c.controller_section +
                              "[mapping.abcd]\ncross = b\n[mapping]\ncross = x\n");
        // Asserted, because the at() call below would throw if the entry were absent.
        ASSERT_EQ(controller_maps_by_guid.count("abcd"), 1u) << c.controller_section;
        EXPECT_EQ(!all_empty(controller_map), c.mapped) << c.controller_section;
        EXPECT_EQ(!all_empty(controller_maps_by_guid.at("abcd")), c.mapped) << c.controller_section;
    }
}

TEST_F(ControllerMap, DeadzoneIsClampedNeverRefused)
{
    // The leading number is used and the rest dropped, so "1200xyz" gives 1200 and "abc" gives 0.
    // Results are held to 0 through 32767: "-5" becomes 0, and the twenty-digit value, too large
    // for a 64-bit integer, becomes 32767.
    const struct {
        const char* value;
        int32_t want;
    } cases[] = {
        {"1200", 1200}, {"99999", 32767}, {"99999999999999999999", 32767}, {"-5", 0},
        {"+42", 42},    {"1200xyz", 1200}, {"abc", 0},                      {"", 0},
    };
    for (const auto& c : cases) {
        ProgramFolder folder;
        // A load keeps the old dead zone unless the file sets one, so it is put back for each
        // case. The empty value then shows that a key with no value still sets 0 and does not
        // leave 3277.
        controller_deadzone = 3277;
        load_with(folder, std::string("[controller]\ndeadzone = ") + c.value + "\n");
        EXPECT_EQ(controller_deadzone, c.want) << c.value;
    }
}

TEST_F(ControllerMap, UnreadableFileIsPassedOverAndKept)
{
    ProgramFolder folder;
    // A directory under the file's name cannot be read as a file by any user, root included, which
    // permission bits would not guarantee.
    fs::create_directory(folder.app / "input.ini");
    // With the cross row emptied first, the defaults found afterwards must have been restored by
    // this load.
    controller_map[4].sources.clear();
    testing::internal::CaptureStdout();
    load_input_config(ARGV0);
    testing::internal::GetCapturedStdout();
    expect_defaults(controller_map);
    // The loader must not replace what it could not read with a new default file.
    EXPECT_TRUE(fs::is_directory(folder.app / "input.ini"));
    EXPECT_TRUE(fs::exists(folder.app / "keybinds.ini")) << "the keyboard bindings still load";
}

TEST_F(ControllerMap, UnwritableProgramFolderKeepsTheDefaultsInMemory)
{
    ProgramFolder folder;
    // A folder nothing can be created in, whoever runs the test.
    fake::exe_path = folder.tmp / "gone" / "kestravin";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    load_input_config(ARGV0);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    expect_defaults(controller_map);
    // The missing folder is not created, and the next check shows that the working directory is
    // not used in its place.
    EXPECT_FALSE(fs::exists(folder.tmp / "gone"));
    EXPECT_TRUE(fs::is_empty(folder.cwd));
    // Nothing was written, so the line announcing a new keybinds file must not appear.
    EXPECT_EQ(out, "");
    const std::string input_ini = (folder.tmp / "gone" / "input.ini").string();
    const std::string keybinds_ini = (folder.tmp / "gone" / "keybinds.ini").string();
    // The whole stream is compared, which also fixes the order: the controller file is tried first
    // and the keyboard bindings after it, even though the first one failed.
    EXPECT_EQ(err, "kestravin: cannot write " + input_ini +
                       " (No such file or directory); the built-in controller mapping is used\n"
                       "kestravin: cannot write " +
                       keybinds_ini + " (No such file or directory); the keyboard bindings are kept in memory only\n");
}

}  // namespace
