// A whole launch in this process: a program folder ("app") whose registry holds one compiled image
// of the build's own, a working folder to run in, standard output and error captured. Needs the
// launch tests' link seams (fake_launch_neighbours.cpp).
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "frontend/bios_resolve.h"
#include "frontend/host_signals.h"
#include "frontend/launch.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

namespace launch_test {

struct InProcessLaunch {
    TempDir dir;
    fs::path app = dir / "app";
    fs::path work = dir / "work";
    fake::Image own;
    int rc = -1;
    std::string out;
    std::string err;

    explicit InProcessLaunch(const std::vector<uint8_t>& own_bytes) : own("OPENBIOS", own_bytes, true)
    {
        fs::create_directories(app);
        fs::create_directories(work);
        if (chdir(work.c_str()) != 0) {
            throw std::runtime_error("chdir");
        }
        quiet_surroundings();
        unsetenv("PSX_HEADLESS");
        // What earlier tests of the same process left behind.
        fake::registry = {&own.backend};
        fake::scheduler = nullptr;
        g_headless = 0;
        bios_resolve_set_own_image_allowed(true);
        host_signals_reset_for_test();
    }

    // SDL_main with the program in `app` and `args` after it.
    void run(std::vector<std::string> args)
    {
        args.insert(args.begin(), (app / "kestravin").string());
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        OutputCapture capture(dir.path());
        rc = SDL_main(int(args.size()), argv.data());
        capture.stop();
        out = capture.out;
        err = capture.err;
    }
};

}  // namespace launch_test
