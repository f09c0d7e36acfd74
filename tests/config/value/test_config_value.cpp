// The configuration module's TOML reader and its value type: what a document reads as, and that a
// failure names the key and line a user has to fix.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config_value.h"
#include "tests/config/config_test_util.h"

using namespace config_test;
using KestravinV4::ConfigArray;
using KestravinV4::ConfigTypeError;
using KestravinV4::ConfigValue;
using KestravinV4::config_find;
using KestravinV4::config_find_or;
using KestravinV4::read_toml_file;

namespace {

constexpr const char* kDocument = R"(title = "demo"
[game]
players = 2
speed = 1.5
fast = true
when = 1979-05-27
ids = [1, 2, 3]
[[game.patch]]
id = "a"
[[game.patch]]
id = "b"
address = "80010000"
)";

ConfigValue read(const std::string& text)
{
    TempDir dir;
    write_file(dir.path() / "doc.toml", text);
    return read_toml_file(dir.path() / "doc.toml");
}

// Only ConfigTypeError becomes text; another exception escapes and fails the test. An access that
// throws nothing yields a string that matches none of the expected messages.
std::string type_error(const std::function<void()>& access)
{
    try {
        access();
    } catch (const ConfigTypeError& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(ConfigValue, ReadsEveryKindOfValue)
{
    const ConfigValue doc = read(kDocument);
    EXPECT_EQ(config_find<std::string>(doc, "title"), "demo");
    EXPECT_EQ(config_find<int64_t>(doc, "game", "players"), 2);
    EXPECT_EQ(config_find<double>(doc, "game", "speed"), 1.5);
    EXPECT_TRUE(config_find<bool>(doc, "game", "fast"));
    EXPECT_EQ(doc.at("game").at("when").kind(), ConfigValue::Kind::DateTime);
    // The extra parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(config_find<std::vector<int64_t>>(doc, "game", "ids"), (std::vector<int64_t>{1, 2, 3}));
    const ConfigArray& patches = config_find<ConfigArray>(doc, "game", "patch");
    // Stops the test here on a wrong size, before patches[1] is indexed.
    ASSERT_EQ(patches.size(), 2u);
    EXPECT_EQ(config_find<std::string>(patches[1], "id"), "b");
    // Keys come out in alphabetical, not document, order, and the two patch headers give one key.
    EXPECT_EQ(doc.at("game").keys(), (std::vector<std::string>{"fast", "ids", "patch", "players", "speed", "when"}));

    // Absent keys and values of another type fall back; only absence makes find() answer nothing.
    const ConfigValue& game = doc.at("game");
    EXPECT_EQ(game.find("absent"), nullptr);
    EXPECT_FALSE(game.contains("absent"));
    EXPECT_EQ(config_find_or<int64_t>(game, "absent", 7), 7);
    // The key exists but holds the float 1.5, so the result is the fallback 7, not a truncated 1.
    EXPECT_EQ(config_find_or<int64_t>(game, "speed", 7), 7);
    EXPECT_EQ(config_find_or<std::string>(patches[0], "address", "none"), "none");
    EXPECT_EQ(config_find_or<std::string>(patches[1], "address", "none"), "80010000");
}

TEST(ConfigValue, WrongTypesAndMissingKeysNameTheKeyAndLine)
{
    const ConfigValue doc = read(kDocument);
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { config_find<std::string>(doc, "game", "players"); },
         "'game.players' is an integer, expected a string (line 3)"},
        {[&] { config_find<int64_t>(doc, "game", "speed"); }, "'game.speed' is a float, expected an integer (line 4)"},
        {[&] { config_find<int64_t>(doc, "game", "patch", "id"); },
         "'game.patch' is an array, expected a table (line 8)"},
        {[&] { config_find<int64_t>(doc.at("game").at("patch").as_array()[1], "address"); },
         "'game.patch[1].address' is a string, expected an integer (line 12)"},
        {[&] { config_find<std::vector<std::string>>(doc, "game", "ids"); },
         "'game.ids[0]' is an integer, expected a string (line 7)"},
        {[&] { config_find<std::string>(doc, "game", "name"); }, "missing key 'game.name' (table at line 2)"},
        {[&] { config_find<std::string>(doc, "name"); }, "missing key 'name'"},
        {[&] { doc.as_array(); }, "the document is a table, expected an array"},
    };
    for (const auto& [access, message] : cases) {
        EXPECT_EQ(type_error(access), message);
    }
}

TEST(ConfigValue, FileErrorsNameTheFile)
{
    TempDir dir;
    const fs::path file = dir.path() / "broken.toml";
    // The array is never closed, which makes the syntax error.
    write_file(file, "a = [1, 2\n");
    const std::pair<fs::path, std::string> cases[] = {
        {file, "TOML syntax error in " + file.string() + ": "},
        {dir.path() / "absent.toml", (dir.path() / "absent.toml").string() + ": cannot open file: "},
    };
    for (const auto& [path, start] : cases) {
        try {
            read_toml_file(path);
            // Reached only if the read succeeds; it records the failure and lets the next case
            // run.
            ADD_FAILURE() << path;
        } catch (const std::runtime_error& e) {
            // Searching backwards from position 0 can match only at the start, so 0 means the
            // message begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(start, 0), 0u) << e.what();
        }
    }
}
