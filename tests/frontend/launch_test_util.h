// Helpers for the launch tests: output capture, quiet surroundings, BIOS image bytes, a terminal
// to type answers into, and starting the built program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/config/config_test_util.h"

namespace launch_test {

using namespace config_test;

// No display to show boxes on and nothing to read answers from: nothing a test does may wait for
// a person.
inline void quiet_surroundings()
{
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("APPIMAGE");
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
}

// Sends standard output and standard error into files until stop().
class OutputCapture {
public:
    explicit OutputCapture(const fs::path& dir) : out_path_(dir / "captured.out"), err_path_(dir / "captured.err")
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        redirect(out_path_, STDOUT_FILENO);
        redirect(err_path_, STDERR_FILENO);
    }
    ~OutputCapture() { stop(); }

    void stop()
    {
        if (saved_out_ < 0) {
            return;
        }
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
        out = read_file(out_path_);
        err = read_file(err_path_);
    }

    std::string out;
    std::string err;

private:
    static void redirect(const fs::path& p, int fd)
    {
        const int f = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(f, fd);
        close(f);
    }

    fs::path out_path_;
    fs::path err_path_;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// A BIOS-sized image of recognisable bytes; `seed` makes different images.
inline std::vector<uint8_t> bios_bytes(uint32_t seed, size_t size = 512 * 1024)
{
    std::vector<uint8_t> b(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = uint8_t(x >> 24);
    }
    return b;
}

// Lines of `text` that start with `prefix`, in order.
inline std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix)
{
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) {
            found.push_back(line);
        }
        at = end + 1;
    }
    return found;
}

// True when the needles occur in `text` in this order; otherwise `missing` names the first one
// that does not follow the one before.
inline bool appear_in_order(const std::string& text, const std::vector<std::string>& needles, std::string* missing)
{
    size_t at = 0;
    for (const std::string& n : needles) {
        const size_t hit = text.find(n, at);
        if (hit == std::string::npos) {
            *missing = n;
            return false;
        }
        at = hit + n.size();
    }
    return true;
}

// A pseudo-terminal on standard input, with a writer end to type into.
class TypedTerminal {
public:
    TypedTerminal()
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        grantpt(master_);
        unlockpt(master_);
        const int slave = open(ptsname(master_), O_RDWR | O_NOCTTY);
        saved_in_ = dup(STDIN_FILENO);
        dup2(slave, STDIN_FILENO);
        close(slave);
    }
    ~TypedTerminal()
    {
        dup2(saved_in_, STDIN_FILENO);
        close(saved_in_);
        close(master_);
    }
    void type(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

private:
    int master_ = -1;
    int saved_in_ = -1;
};

// The built program, copied into `dir` so that the directory it runs from is the test's own.
inline fs::path install_program(const fs::path& dir)
{
    const fs::path target = dir / "kestravin";
    fs::copy_file(fs::path(KESTRAVIN_BINARY_DIR) / "kestravin", target);
    return target;
}

// Our BIOS image (bios/openbios.bin) and the demo's game.toml in `dir`, as the build lays them out
// beside the program.
inline void install_bios_and_game(const fs::path& dir)
{
    const fs::path build(KESTRAVIN_BINARY_DIR);
    fs::create_directories(dir / "bios");
    fs::copy_file(build / "bios/openbios.bin", dir / "bios/openbios.bin");
    fs::copy_file(build / "game.toml", dir / "game.toml");
}

// The built program with them.
inline fs::path install_with_bios_and_game(const fs::path& dir)
{
    install_bios_and_game(dir);
    return install_program(dir);
}

struct ProgramRun {
    pid_t pid = -1;
    fs::path out_path;
    fs::path err_path;

    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }

    // Waits up to `timeout` for stdout to hold `text`.
    bool wait_for_output(const std::string& text, std::chrono::seconds timeout) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (out().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The exit code, or -1 after a timeout (the process is then killed) or a death by signal.
    int wait(std::chrono::seconds timeout)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Starts `program` in `cwd` with `args`, standard input from /dev/null and no display; `env` holds
// "NAME=value" entries added to the inherited environment.
inline ProgramRun start_program(const fs::path& program, const fs::path& cwd, const std::vector<std::string>& args,
                                const std::vector<std::string>& env = {})
{
    ProgramRun run;
    run.out_path = cwd / "program.out";
    run.err_path = cwd / "program.err";
    std::fflush(stdout);
    std::fflush(stderr);
    run.pid = fork();
    if (run.pid == 0) {
        if (chdir(cwd.c_str()) != 0) {
            _exit(127);
        }
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return run;
}

}  // namespace launch_test
