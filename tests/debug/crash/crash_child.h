// Runs a body in a forked child inside a scratch folder and reads back what it left there.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/json_check.h"
#include "tests/support/temp_files.h"

namespace crash_test {

namespace fs = std::filesystem;
using test_support::Json;

struct ChildResult {
    int status = 0;
    bool exited() const { return WIFEXITED(status); }
    int code() const { return WEXITSTATUS(status); }
    bool signalled(int sig) const { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }
};

// The body runs with `dir` as its working folder; returning from it exits the child with 0.
inline ChildResult run_child(const fs::path& dir, const std::function<void()>& body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) {
            _exit(99);
        }
        body();
        std::exit(0);
    }
    ChildResult r;
    waitpid(pid, &r.status, 0);
    return r;
}

inline Json parse_file(const fs::path& p)
{
    Json j;
    std::string err;
    const std::string text = test_support::read_file(p);
    if (!test_support::JsonReader::parse(text, &j, &err)) {
        ADD_FAILURE() << p << ": " << err;
    }
    return j;
}

inline std::vector<fs::path> dumps_in(const fs::path& dir)
{
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("psx_freeze_dump_psx-runtime_", 0) == 0 && e.path().extension() == ".json") {
            out.push_back(e.path());
        }
    }
    return out;
}

}  // namespace crash_test
