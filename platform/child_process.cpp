#include "platform/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace {

uint64_t monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void sleep_ms(uint64_t ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

int code_of(int status)
{
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

// Whether the child has ended, seen without reaping it: while it is unreaped its id and its
// group's cannot be given to anyone else, so a kill aimed at them can never reach a stranger.
// A child that is not ours to wait for counts as ended.
bool ended(pid_t pid, bool block)
{
    siginfo_t info{};
    while (true) {
        info.si_pid = 0;
        const int r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (r == 0) {
            return info.si_pid == pid;
        }
        if (errno != EINTR) {
            return true;
        }
    }
}

int reap(pid_t pid)
{
    int status = 0;
    while (true) {
        const pid_t r = waitpid(pid, &status, 0);
        if (r == pid) {
            return code_of(status);
        }
        if (r < 0 && errno != EINTR) {
            return 1;
        }
    }
}

} // namespace

ChildProcessResult child_process_run(const std::string& program, const std::vector<std::string>& argv,
                                     uint64_t time_limit_ms)
{
    ChildProcessResult result;
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Streams and sockets of ours are mostly opened without close-on-exec; the helper gets none.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.start_error = rc;
        return result;
    }

    const uint64_t deadline = monotonic_ms() + time_limit_ms;
    uint64_t pause = 1;
    while (!ended(pid, false)) {
        const uint64_t now = monotonic_ms();
        if (now >= deadline) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);   // even when it left its group
            ended(pid, true);
            reap(pid);
            result.outcome = ChildProcessResult::Outcome::TimedOut;
            return result;
        }
        sleep_ms(pause < deadline - now ? pause : deadline - now);
        pause = pause < 50 ? pause * 2 : 50;
    }
    // What it started in its group may still run and hold the output open; none may outlive it.
    kill(-pid, SIGKILL);
    result.outcome = ChildProcessResult::Outcome::Exited;
    result.exit_code = reap(pid);
    return result;
}

std::string child_process_find_on_path(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos) {
        return {};
    }
    const char* search = std::getenv("PATH");
    std::string_view rest = search ? search : "";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir[0] == '/') {
            const std::string path = std::string(dir) + "/" + name;
            struct stat st{};
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0) {
                return path;
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return {};
}
