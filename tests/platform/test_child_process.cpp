/*
 * Starts real child processes and checks how their end is reported, what reaches them and how a
 * program is looked up on PATH. Small shell scripts act as the children and report back through
 * their exit code or a file in a temporary directory. The lookup test changes PATH and the working
 * directory for the whole process, and puts both back before its checks.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "tests/support/temp_files.h"

namespace {

using Outcome = ChildProcessResult::Outcome;

TEST(ChildProcess, ExitCodesSignalsTimeLimitsAndStartFailures)
{
    struct Case {
        const char* script;
        Outcome outcome;
        int code;
    };
    // Death by a signal is reported the way a shell does it, as 128 plus the signal number:
    // SIGTERM is 15, giving 143.
    const Case cases[] = {
        {"exit 0", Outcome::Exited, 0},
        {"exit 3", Outcome::Exited, 3},
        {"kill -TERM $$", Outcome::Exited, 128 + 15},
        {"sleep 30", Outcome::TimedOut, 1},
    };
    for (const Case& c : cases) {
        const ChildProcessResult r = child_process_run("/bin/sh", {"sh", "-c", c.script}, 300);
        EXPECT_EQ(r.outcome, c.outcome) << c.script;
        EXPECT_EQ(r.exit_code, c.code) << c.script;
    }
    const ChildProcessResult missing = child_process_run("/nowhere/program", {"program"}, 1000);
    EXPECT_EQ(missing.outcome, Outcome::StartFailed);
    EXPECT_EQ(missing.start_error, ENOENT);
}

TEST(ChildProcess, ArgumentsAreNeverReadByAShellAndNoDescriptorIsInherited)
{
    test_support::TempDir dir;
    const int ours = open((dir / "held").c_str(), O_CREAT | O_WRONLY, 0600);   // no close-on-exec
    // Descriptors 0 to 2 are the standard streams, which a child may rightly have, so the test
    // needs a higher one.
    ASSERT_GE(ours, 3);
    const std::string out = (dir / "out").string();
    // Prints each argument followed by a bar, then exits with 9 if our descriptor number is open
    // in the child.
    const std::string script = "printf '%s|' \"$@\" > '" + out + "'; [ -e /proc/self/fd/" + std::to_string(ours) +
                               " ] && exit 9; exit 0";
    const ChildProcessResult r =
        child_process_run("/bin/sh", {"sh", "-c", script, "sh", "a b", "$(echo no)", ";exit 4"}, 5000);
    close(ours);
    EXPECT_EQ(r.outcome, Outcome::Exited);
    EXPECT_EQ(r.exit_code, 0) << "a descriptor of ours reached the child";
    // The "sh" after the script becomes $0 and is not printed. The other three arrive unsplit and
    // unexpanded.
    EXPECT_EQ(test_support::read_file(out), "a b|$(echo no)|;exit 4|");
}

TEST(ChildProcess, SearchPathTakesOnlyAbsoluteFolders)
{
    test_support::TempDir dir;
    test_support::write_file(dir / "bin" / "tool", "#!/bin/sh\n");
    std::filesystem::permissions(dir / "bin" / "tool", std::filesystem::perms::owner_all);
    test_support::write_file(dir / "plain" / "tool", "not executable\n");

    const char* old = getenv("PATH");
    // Copied at once, because setenv may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // Four entries, tried in order: a relative folder that would match from here, an empty one, an
    // absolute one whose tool is not executable, and the one that should win.
    setenv("PATH", ("bin::" + (dir / "plain").string() + ":" + (dir / "bin").string()).c_str(), 1);
    const std::string found = child_process_find_on_path("tool");
    setenv("PATH", "bin:", 1);
    const std::string relative_only = child_process_find_on_path("tool");
    setenv("PATH", saved.c_str(), 1);
    std::filesystem::current_path(cwd);

    EXPECT_EQ(found, (dir / "bin" / "tool").string());
    EXPECT_EQ(relative_only, "");
    EXPECT_EQ(child_process_find_on_path("sub/tool"), "");
}

} // namespace
