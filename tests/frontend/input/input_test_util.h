// A program folder for the input mapping tests: the system places the program at
// <tmp>/app/kestravin, and the test runs from <tmp>/cwd, as a program started through PATH would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "frontend/controller_map.h"
#include "frontend/psx_keybinds.h"
#include "tests/frontend/input/fake_input_host.h"
#include "tests/support/temp_files.h"

namespace input_test {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

struct ProgramFolder {
    TempDir tmp;
    fs::path app = tmp / "app";
    fs::path cwd = tmp / "cwd";

    ProgramFolder()
    {
        fs::create_directories(app);
        fs::create_directories(cwd);
        fake::exe_path = app / "kestravin";
        if (chdir(cwd.c_str()) != 0) {
            throw std::runtime_error("chdir failed");
        }
    }
};

// Each test starts with the default bindings and dead zone, no file read or written yet and no
// mouse button held, whatever the test before it left.
class FreshInput : public ::testing::Test {
protected:
    void SetUp() override
    {
        psx_keybinds_reset_for_test();
        controller_deadzone = 3277;  // its value at start; a load keeps it unless the file sets one
        fake::exe_path.clear();
        fake::mouse_buttons = 0;
    }
};

// Bare program name, as the shell passes it for a program found through PATH.
inline constexpr const char* ARGV0 = "kestravin";

}  // namespace input_test
