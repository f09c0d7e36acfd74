// A project directory with a game.toml that tests fill in.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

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

}  // namespace config_test
