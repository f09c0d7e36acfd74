// A project directory with a game.toml that tests fill in.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/config_loader.h"
#include "tests/config/config_test_util.h"

namespace config_test {

// The least document that loads: every address given, so no executable is needed.
inline const char* kMinimalGame = R"(
[game]
name = "Test Game"
exe = "bin/MAIN.EXE"
load_address = "80010000"
entry_pc = "80010000"
text_size = "1000"
stack_base = "801FFF00"

[recompiler]
seeds = "seeds.toml"
)";

struct Loaded {
    std::optional<KestravinV4::GameConfig> config;
    std::string error;   // the exception's text when loading failed
};

class GameProject {
public:
    GameProject() { write_file(dir_ / ".git", ""); }

    fs::path root() const { return dir_.path(); }
    fs::path toml_path() const { return dir_ / "game.toml"; }
    std::string path_text() const { return toml_path().string(); }

    Loaded load(const std::string& text) const
    {
        write_file(toml_path(), text);
        Loaded r;
        try {
            r.config = KestravinV4::load_game_config(toml_path());
        } catch (const std::runtime_error& e) {
            r.error = e.what();
            if (r.error.empty()) {
                r.error = "(empty message)";
            }
        }
        return r;
    }

    // The minimal document with `extra` appended.
    Loaded load_with(const std::string& extra) const { return load(std::string(kMinimalGame) + extra); }

    // The message a failure of the runtime or helper tables reaches the caller with.
    std::string named(const std::string& message) const { return path_text() + ": " + message; }

private:
    TempDir dir_;
};

// One document and its expected outcome: `error` is the failure text after "<path>: " ("" = the
// document loads and `check` looks at the part of the result named by the table's Record).
template <class Record>
struct TableCase {
    std::string toml;
    std::string error;
    std::function<void(const Record&)> check{};
};

// Runs every case; `whole` says whether a case's text is the whole document or is appended to the
// minimal one; `part` picks the Record out of the loaded configuration.
template <class Record, class Part>
void run_table(const std::vector<TableCase<Record>>& cases, bool whole, Part part)
{
    GameProject project;
    for (const TableCase<Record>& c : cases) {
        SCOPED_TRACE(c.toml);
        Loaded r = whole ? project.load(c.toml) : project.load_with(c.toml);
        if (c.error.empty()) {
            ASSERT_TRUE(r.config) << r.error;
            if (c.check) {
                c.check(part(*r.config));
            }
        } else {
            EXPECT_FALSE(r.config);
            EXPECT_EQ(r.error, project.named(c.error));
        }
    }
}

}  // namespace config_test
