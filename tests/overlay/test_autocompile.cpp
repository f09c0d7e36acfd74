// The compile job with fake toolchains (small shell scripts): how it reads their output lines,
// decides whether a run succeeded, backs off after failures, hands publications to the loader one
// frame at a time, passes arguments without a shell and ends a child with its children.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "overlay/autocompile.h"
#include "overlay/overlay_loader.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;
using test_support::TempDir;

namespace {

// The job back to its start, around every test.
class CompileJob : public testing::Test {
protected:
    void SetUp() override { autocompile_reset_for_test(); }
    void TearDown() override { autocompile_reset_for_test(); }

    // A fake toolchain: `body` as a shell script in the scratch folder; the command runs it with sh.
    std::string fake(const std::string& body, const std::string& name = "fake.sh")
    {
        // The script is handed to sh as an argument, so it needs no execute permission. The join
        // quotes the path where needed.
        const fs::path script = dir_ / name;
        test_support::write_file(script, body);
        return overlay_command_join({"sh", script.string()});
    }

    // Starts a run of `command` and polls once per "frame" until it is finished.
    AutocompileCounters run(const std::string& command)
    {
        // Configuring on each call lets a test run the same or another command again without any
        // other set-up. The request must be accepted, so a caller still in back-off has to move
        // the clock first.
        autocompile_configure(command.c_str(), dir_.path().c_str());
        EXPECT_EQ(autocompile_request(), 1);
        finish();
        return autocompile_counters();
    }

    void finish()
    {
        // A run is completed by the poll on this thread, so waiting without polling would not end
        // it. The deadline turns a hang into a test failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (autocompile_busy() && std::chrono::steady_clock::now() < deadline) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(autocompile_busy(), 0) << "the run did not finish";
    }

    TempDir dir_;
};

struct OutputCase {
    const char* name;
    // Null for the two long-line cases, whose script the test body builds.
    const char* script;
    int result_seen;
    uint32_t ok, failed, skipped;
    uint32_t parse_failures;
    int last_exit;
    // Kept apart from last_exit, because a child that exits with 0 can still count as a failed
    // run.
    bool succeeded;
};

// These two lengths sit on either side of the line limit: 1023 bytes are accepted, 1024 are a
// parse failure.
const std::string kLong1023(1023, 'x');
const std::string kLong1024(1024, 'x');

// The sleep in the first case splits the marker word between two reads. A result line with a
// malformed extra key is ignored without counting as a parse failure, but the run then has no
// result and fails. In LastValidResultCounts the third line lacks two fields, so the second line's
// 3, 0, 1 stand and the first line's failure is forgotten. An unterminated last line still
// delivers its numbers, yet it counts as a parse failure and fails the run. A publication line
// without a path is ignored.
const std::vector<OutputCase> kOutputCases = {
    {"SplitAcrossReads",
     "printf 'progress 1\\nPSX_SHARD_RES'; sleep 0.3; printf 'ULT ok=1 failed=0 skipped=2\\n'\n", 1, 1, 0, 2, 0, 0,
     true},
    {"CrLfEndings", "printf 'compiling\\r\\nPSX_SHARD_RESULT ok=2 failed=0 skipped=1\\r\\n'\n", 1, 2, 0, 1, 0, 0, true},
    {"TrailingKeyNumberFields", "echo 'PSX_SHARD_RESULT ok=4 failed=0 skipped=0 windows=4\ttime_ms=17'\n", 1, 4, 0, 0,
     0, 0, true},
    {"LineOf1023Bytes", nullptr, 1, 1, 0, 0, 0, 0, true},
    {"LineOf1024Bytes", nullptr, 1, 1, 0, 0, 1, 0, false},
    {"BadTrailingKey", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0 bad-key=3'\n", 0, 0, 0, 0, 0, 0, false},
    {"LastValidResultCounts",
     "echo 'PSX_SHARD_RESULT ok=1 failed=1 skipped=0'\necho 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1'\n"
     "echo 'PSX_SHARD_RESULT ok=9'\n",
     1, 3, 0, 1, 0, 0, true},
    {"FailedWindowsFailTheRun", "echo 'PSX_SHARD_RESULT ok=1 failed=2 skipped=0'\n", 1, 1, 2, 0, 0, 0, false},
    {"ExitOne", "echo 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\nexit 1\n", 1, 1, 0, 0, 0, 1, false},
    {"NoResultLine", "echo 'nothing to say'\n", 0, 0, 0, 0, 0, 0, false},
    {"UnterminatedLastLine", "printf 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n", 1, 1, 0, 0, 1, 0, false},
    {"PublishedWithoutPath", "echo 'PSX_SHARD_PUBLISHED '\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n", 1, 0, 0,
     0, 0, 0, true},
};

class ChildOutput : public CompileJob, public testing::WithParamInterface<OutputCase> {};

}  // namespace

TEST_P(ChildOutput, GivesThePartsResult)
{
    const OutputCase& c = GetParam();
    std::string script;
    if (c.script) {
        script = c.script;
    } else {
        const std::string& line = std::string(c.name) == "LineOf1023Bytes" ? kLong1023 : kLong1024;
        // A good result follows the long line, so only the long line can make the run fail.
        script = "echo '" + line + "'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n";
    }
    const AutocompileCounters r = run(fake(script));
    EXPECT_EQ(r.shard_result_seen, c.result_seen);
    EXPECT_EQ(r.shard_ok, c.ok);
    EXPECT_EQ(r.shard_failed, c.failed);
    EXPECT_EQ(r.shard_skipped, c.skipped);
    EXPECT_EQ(r.parse_failures, c.parse_failures);
    EXPECT_EQ(r.last_exit, c.last_exit);
    EXPECT_EQ(r.runs, 1u);
    // The job was reset before this single run, so the total and the consecutive count are both 0
    // or 1.
    EXPECT_EQ(r.consecutive_fails, c.succeeded ? 0u : 1u);
    EXPECT_EQ(r.fails, c.succeeded ? 0u : 1u);
    EXPECT_EQ(r.state, 0);
}

// The case names become part of the test names, so they may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ChildOutput, testing::ValuesIn(kOutputCases),
                         [](const testing::TestParamInfo<OutputCase>& info) { return std::string(info.param.name); });

namespace {

// Milliseconds, moved by hand. The value carries over from test to test, so tests may rely only on
// differences.
uint64_t s_fake_now = 1000000;
uint64_t fake_now() { return s_fake_now; }

}  // namespace

TEST_F(CompileJob, FailedRunsBackOffAndTheWarningIsPrintedOnce)
{
    autocompile_set_clock_for_test(fake_now);
    const std::string command = fake("echo 'cc: error: something broke'\nexit 1\n");
    autocompile_configure(command.c_str(), dir_.path().c_str());
    // The wait starts at one second and doubles with each failure in a row.
    const uint64_t waits[] = {1000, 2000, 4000, 8000};
    int warnings = 0;
    std::string status;
    for (int i = 0; i < 4; ++i) {
        // The capture spans the request and the whole run, because the warning may appear at any
        // point up to its end.
        testing::internal::CaptureStdout();
        ASSERT_EQ(autocompile_request(), 1) << "run " << i + 1;
        EXPECT_EQ(autocompile_request(), 0) << "one run at a time";
        finish();
        const std::string out = testing::internal::GetCapturedStdout();
        char json[4096];
        autocompile_status_json(json, sizeof json);
        status = json;
        const AutocompileCounters c = autocompile_counters();
        EXPECT_EQ(c.consecutive_fails, uint32_t(i + 1));
        // The fake clock stands still during the run, so the retry time is an exact sum and needs
        // no tolerance.
        EXPECT_EQ(c.retry_not_before_ms, s_fake_now + waits[i]);
        if (out.find("kestravin: WARNING: overlay autocompile has failed 3 consecutive runs (last exit 1).") !=
            std::string::npos) {
            ++warnings;
            EXPECT_EQ(i, 2) << "at the third failure";
            EXPECT_NE(out.find("  Last compiler output:\ncc: error: something broke\n"), std::string::npos) << out;
        }
        // One millisecond before the retry time a request is refused. At the exact time it is
        // accepted, which the request at the top of the next round shows.
        s_fake_now += waits[i] - 1;
        EXPECT_EQ(autocompile_request(), 0) << "still backing off";
        s_fake_now += 1;
    }
    EXPECT_EQ(warnings, 1);
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    // The text still says 3 after the fourth failure: the reason is set when the threshold is
    // reached and not rewritten.
    EXPECT_EQ(std::string(autocompile_degraded_reason()),
              "overlay autocompile failed 3 consecutive runs (last exit 1); nothing is being compiled to native code, "
              "so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in game.toml: "
              "every path in it must resolve from the process working directory.");

    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The status comes from the last round, hence the four runs below.
    EXPECT_EQ(status.rfind("{\"degraded\":1,\"degraded_reason\":\"overlay autocompile failed 3 consecutive", 0), 0u)
        << status;
    EXPECT_NE(status.find("\"configured\":1,\"state\":\"idle\",\"runs\":4,\"fails\":4,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"last_exit\":1,\"consecutive_fails\":4,\"retry_ms\":8000,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"output_tail\":\"cc: error: something broke\\n\"}"), std::string::npos) << status;
}

TEST_F(CompileJob, ASuccessfulRunClearsTheBackOff)
{
    autocompile_set_clock_for_test(fake_now);
    // The script passes only once this file exists, so the same command can fail first and succeed
    // later.
    const fs::path flag = dir_ / "pass";
    const std::string command =
        fake("if [ -e '" + flag.string() + "' ]; then echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'; else exit 3; fi\n");
    run(command);
    EXPECT_EQ(autocompile_counters().consecutive_fails, 1u);
    test_support::write_file(flag, "");
    // Moves past the one-second wait after the first failure, or the request inside run would be
    // refused.
    s_fake_now += 1000;
    const AutocompileCounters c = run(command);
    EXPECT_EQ(c.consecutive_fails, 0u);
    EXPECT_EQ(c.retry_not_before_ms, 0u);
    // The clock has not moved since the success, so acceptance here shows that no wait is left.
    EXPECT_EQ(autocompile_request(), 1) << "no waiting after a success";
    finish();
}

TEST_F(CompileJob, TheChildSeesItsEnvironmentAndNoStandardInput)
{
    autocompile_set_cache_paths("/tmp/the cache", "/tmp/caps.json");
    // The parent's value is 7 but the child must see 0, so the job has to override what the child
    // would inherit.
    setenv("PSX_OVERLAY_FLAVOR", "7", 1);
    const fs::path out = dir_ / "env.txt";
    // cat copies standard input between the two lines. Any input would push the working folder off
    // the second line, and an open terminal would make the run hang.
    const std::string command = fake("{ echo \"$PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|"
                                     "$PSX_OVERLAY_FLAVOR\"; cat; pwd; } > '" + out.string() +
                                     "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
    const AutocompileCounters c = run(command);
    // Removed before the checks, so the variable cannot leak into later tests.
    unsetenv("PSX_OVERLAY_FLAVOR");
    EXPECT_EQ(c.consecutive_fails, 0u);
    std::ifstream in(out);
    std::string env, cwd;
    std::getline(in, env);
    std::getline(in, cwd);
    EXPECT_EQ(env, "/tmp/the cache|/tmp/caps.json|1|0");
    EXPECT_EQ(cwd, dir_.path().string()) << "stdin is empty, the working folder the configured one";
}

TEST_F(CompileJob, ShutdownEndsAHangingChildAndItsChildren)
{
    const fs::path pids = dir_ / "pids";
    // Both process ids go to a temporary name that is then renamed. The rename is atomic, so once
    // the file exists it holds both ids: the background sleep and the shell itself.
    const std::string command = fake("sleep 300 &\necho $! > '" + pids.string() + ".tmp'\necho $$ >> '" +
                                     pids.string() + ".tmp'\nmv '" + pids.string() + ".tmp' '" + pids.string() +
                                     "'\nsleep 300\n");
    autocompile_configure(command.c_str(), dir_.path().c_str());
    ASSERT_EQ(autocompile_request(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Nothing polls the job here, so shutdown meets it in the middle of a run.
    while (!fs::exists(pids) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(fs::exists(pids));
    std::vector<pid_t> started;
    std::ifstream in(pids);
    for (pid_t p = 0; in >> p;) {
        started.push_back(p);
    }
    ASSERT_EQ(started.size(), 2u);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(autocompile_shutdown(), 1) << "it was running";
    // Both sleeps last 300 seconds, so a shutdown that waited for the child to finish would miss
    // this limit by far.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(autocompile_busy(), 0);
    // Gone, or at most a zombie that its new parent has not reaped yet.
    for (pid_t p : started) {
        bool running = true;
        // Up to 500 checks 10 ms apart give each process about five seconds to disappear.
        for (int i = 0; i < 500 && running; ++i) {
            std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The command name sits in parentheses and may itself contain spaces or parentheses,
            // so the last one marks its end. The state letter follows after one space. An empty
            // text means the process is gone.
            const size_t close = text.rfind(')');
            running = !text.empty() && close != std::string::npos && text.compare(close + 2, 1, "Z") != 0;
            if (running) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        EXPECT_FALSE(running) << "process " << p << " still runs";
    }
}

namespace {

// The state letter of a process in /proc, or 0 when there is no such process.
char process_state(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    // For "4711 (sleep) S 1" the closing parenthesis is followed by a space and then S. A missing
    // or short line gives 0.
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

}  // namespace

TEST_F(CompileJob, TheChildIsHeldUntilItsGroupIsEnded)
{
    // The child leaves a process behind (off the pipe) and ends.
    const fs::path pids = dir_ / "pids";
    // The background sleep sends its output to /dev/null. If it kept the pipe open, the reader
    // would see no end of output until the sleep ended.
    const std::string command = fake("sleep 300 > /dev/null 2>&1 &\necho \"$$ $!\" > '" + pids.string() + ".tmp'\nmv '" +
                                     pids.string() + ".tmp' '" + pids.string() +
                                     "'\necho 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
    autocompile_configure(command.c_str(), dir_.path().c_str());
    ASSERT_EQ(autocompile_request(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // This loop deliberately leaves out the poll: the run must reach state 2 on its own and then
    // stay there until the main thread acts.
    while (autocompile_counters().state != 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(autocompile_counters().state, 2) << "the output is read, the run waits for the main thread";
    pid_t child = 0, left = 0;
    std::ifstream(pids) >> child >> left;
    ASSERT_GT(child, 0);
    ASSERT_GT(left, 0);
    // A zombie keeps its process id. As long as the child is one, signalling its group cannot hit
    // an unrelated process that was given the same number.
    EXPECT_EQ(process_state(child), 'Z') << "ended but not reaped: its id is not free for another process";
    EXPECT_NE(process_state(left), 0) << "what it left behind still runs";

    // A single poll is enough to finish the run: it ends the group, reaps the child and leaves the
    // job idle.
    autocompile_poll_main();
    EXPECT_EQ(autocompile_busy(), 0);
    EXPECT_EQ(autocompile_counters().consecutive_fails, 0u);
    EXPECT_EQ(process_state(child), 0) << "reaped at the run's end";
    // The process left behind is not a child of this test, so its end cannot be waited for
    // directly and /proc is polled for up to about five seconds.
    char state = 'S';
    for (int i = 0; i < 500 && state != 0 && state != 'Z'; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = process_state(left);
    }
    EXPECT_TRUE(state == 0 || state == 'Z') << "the run's end ends the child's group";
}

TEST_F(CompileJob, ArgumentsPassIntactAndNothingIsExecuted)
{
    // A folder whose name holds a double quote, a command substitution and a backtick.
    const fs::path odd = dir_ / "we\"ird $(touch x) `touch y` dir";
    fs::create_directories(odd);
    const fs::path script = odd / "fake.sh";
    // Prints one argument per line to a file named after the first argument. A word that was split
    // or expanded would change the number of lines or their text.
    test_support::write_file(script, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$1.args\"\n"
                                     "echo 'PSX_SHARD_RESULT ok=0 failed=0 skipped=0'\n");
    const std::string target = (odd / "out").string();
    const std::vector<std::string> words = {"sh", script.string(), target, "it's", "a;b|c&d", "$HOME", "*"};
    const AutocompileCounters c = run(overlay_command_join(words));
    EXPECT_EQ(c.consecutive_fails, 0u);
    std::ifstream in(target + ".args");
    std::vector<std::string> got;
    for (std::string line; std::getline(in, line);) {
        got.push_back(line);
    }
    // The first two words are sh and the script, so the script's own arguments start at the third.
    EXPECT_EQ(got, std::vector<std::string>(words.begin() + 2, words.end()));
    // A substitution that was executed would create x or y in the working folder of whichever
    // shell ran it, so each likely folder is checked.
    for (const fs::path& where : {dir_.path(), odd, fs::current_path()}) {
        EXPECT_FALSE(fs::exists(where / "x")) << where;
        EXPECT_FALSE(fs::exists(where / "y")) << where;
    }
}

TEST_F(CompileJob, StartUpChecksReportWhatCannotWork)
{
    // An empty file is enough, since the check is about whether the path exists.
    test_support::write_file(dir_ / "psxrecomp", "");
    testing::internal::CaptureStdout();
    const std::string command = overlay_command_join(
        {"no-such-interpreter-kv", "x.py", "--recompiler", "psxrecomp", "--runtime-include=/no/such/include"});
    // The checks are made while configuring, before any run is requested, so the capture needs to
    // cover no more than this call.
    autocompile_configure(command.c_str(), dir_.path().c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("kestravin: overlay autocompile interpreter 'no-such-interpreter-kv' does not resolve on PATH"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("--recompiler"), std::string::npos) << "a relative path found in the working folder";
    EXPECT_NE(out.find("kestravin: WARNING: overlay autocompile --runtime-include \"/no/such/include\" does not exist "
                       "(resolved to \"/no/such/include\")."),
              std::string::npos)
        << out;
    ASSERT_NE(autocompile_degraded_reason(), nullptr);
    EXPECT_EQ(std::string(autocompile_degraded_reason()),
              "overlay autocompile interpreter \"no-such-interpreter-kv\" does not resolve on PATH; every compile run "
              "will fail and overlay execution will stay in the interpreter.")
        << "only the first reason is kept";
    // The bad interpreter is reported but the command stays configured.
    EXPECT_EQ(autocompile_configured(), 1) << "runs are still attempted";

    testing::internal::CaptureStdout();
    // sh is found on PATH, so the message shows an absolute path. A null working folder is
    // accepted.
    autocompile_configure(overlay_command_join({"sh", "-c", "true"}).c_str(), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("kestravin: overlay autocompile interpreter: /"),
              std::string::npos);
}

TEST_F(CompileJob, APublicationTheLoaderRefusesFailsTheRun)
{
    overlay_test::LoaderCache cache;
    // The loader has to be running, so that the refusal comes from its own judgement of the path.
    ASSERT_TRUE(cache.init());
    const AutocompileCounters c =
        run(fake("echo 'PSX_SHARD_PUBLISHED /etc/passwd'\necho 'PSX_SHARD_RESULT ok=1 failed=0 skipped=0'\n"));
    EXPECT_EQ(c.prepare_count, 1u);
    // One preparation and two retries make the three attempts, after which the job gives up and
    // counts a load failure.
    EXPECT_EQ(c.prepare_retry, 2u) << "three attempts";
    EXPECT_EQ(c.prepare_giveup, 1u);
    EXPECT_EQ(c.load_failures, 1u);
    EXPECT_EQ(c.consecutive_fails, 1u);
}

TEST_F(CompileJob, FivePublicationsAreCommittedOnFiveFrames)
{
    overlay_test::LoaderCache cache;
    const fs::path folder = cache.toolchain_dir(overlay_test::Compiler::Tcc);
    // The libraries are built outside the cache, so the loader finds none when it starts and gets
    // them only through the child's reports.
    const fs::path staging = dir_ / "staging";
    fs::create_directories(staging);
    std::string script;
    std::vector<std::string> published;
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t entry = 0x80040000u + i * 0x1000u;
        char name[32];
        // Entry 0x80041000 with i = 1 gives "00041000_00000001.so". Clearing the top three bits
        // turns the address into a physical one.
        std::snprintf(name, sizeof name, "%08X_0000000%u.so", entry & 0x1FFFFFFFu, i);
        overlay_test::LibrarySpec spec;
        spec.functions = overlay_test::function_names({entry});
        ASSERT_EQ(overlay_test::build_library(overlay_test::Compiler::Tcc, overlay_test::library_source(spec),
                                              staging / name),
                  "");
        test_support::write_file(fs::path(staging / name).replace_extension(".ranges"),
                                 overlay_test::manifest_for({entry}));
        const fs::path final_path = folder / name;
        // The manifest is moved before its library, so a library never appears in the cache
        // without its ranges. The report is printed after both moves, when the pair is complete.
        script += "mv '" + fs::path(staging / name).replace_extension(".ranges").string() + "' '" +
                  fs::path(final_path).replace_extension(".ranges").string() + "'\n";
        script += "mv '" + (staging / name).string() + "' '" + final_path.string() + "'\n";
        script += "echo 'PSX_SHARD_PUBLISHED " + final_path.string() + "'\n";
        published.push_back(final_path.string());
    }
    script += "echo 'PSX_SHARD_RESULT ok=5 failed=0 skipped=0'\n";
    // The loader starts while the cache folder is still empty.
    ASSERT_TRUE(cache.init());

    const std::string command = fake(script);
    autocompile_configure(command.c_str(), dir_.path().c_str());
    ASSERT_EQ(autocompile_request(), 1);
    std::vector<int> per_frame;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (autocompile_busy() && std::chrono::steady_clock::now() < deadline) {
        // The counts on both sides of one poll show what that single frame committed.
        const int before = overlay_loader_load_stats().loaded_paths;
        autocompile_poll_main();
        const int after = overlay_loader_load_stats().loaded_paths;
        ASSERT_LE(after - before, 1) << "at most one commit per frame";
        if (after > before) {
            // The running total is stored rather than the difference, so five single commits read
            // as 1 to 5.
            per_frame.push_back(after);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(per_frame, (std::vector<int>{1, 2, 3, 4, 5})) << "five frames, one library each";
    for (int i = 0; i < 5; ++i) {
        // The loader lists libraries in commit order, which must be the order the child printed
        // them in.
        ASSERT_NE(overlay_loader_loaded_path(i), nullptr);
        EXPECT_EQ(fs::path(overlay_loader_loaded_path(i)).filename(), fs::path(published[size_t(i)]).filename())
            << "in the order the child reported them";
    }
    const AutocompileCounters c = autocompile_counters();
    EXPECT_EQ(c.shard_ok, 5u);
    EXPECT_EQ(c.load_failures, 0u);
    EXPECT_EQ(c.consecutive_fails, 0u) << "the run succeeded";
    EXPECT_EQ(c.rescans, 6u) << "five commits and the run's end";
}

namespace {

struct SplitCase {
    const char* text;
    std::vector<std::string> words;  // empty with `fails`
    bool fails;
};

// Quotes and backslashes work as in a shell, but substitutions, separators, wildcards and the
// tilde stay plain text. Inside double quotes a backslash escapes the quote, the backslash, the
// dollar sign and the backtick, while \n keeps its backslash. A backslash before a line break
// removes both, so "one" and "two" join into "onetwo". An open quote or a final backslash is an
// error.
const std::vector<SplitCase> kSplitCases = {
    {"  python3   tools/compile_overlays.py\t--cps\n", {"python3", "tools/compile_overlays.py", "--cps"}, false},
    {"a 'b c' \"d e\" f\\ g", {"a", "b c", "d e", "f g"}, false},
    {"'it'\\''s' \"say \\\"hi\\\" \\\\ \\$HOME \\`x\\` \\n\"", {"it's", "say \"hi\" \\ $HOME `x` \\n"}, false},
    {"$(touch x) `touch y` a;b|c&&d *.py ~", {"$(touch", "x)", "`touch", "y`", "a;b|c&&d", "*.py", "~"}, false},
    {"\"\" '' x", {"", "", "x"}, false},
    {"one\\\ntwo \\\n three", {"onetwo", "three"}, false},
    {"'open", {}, true},
    {"\"open \\\"", {}, true},
    {"trailing\\", {}, true},
};

}  // namespace

TEST(CompileCommandWords, SplitLikeAShellWithoutRunningOne)
{
    for (const SplitCase& c : kSplitCases) {
        // Starts with a leftover word, because a failed split has to empty the list rather than
        // leave old content in it.
        std::vector<std::string> words = {"stale"};
        std::string why;
        EXPECT_EQ(overlay_command_split(c.text, words, &why), !c.fails) << c.text;
        EXPECT_EQ(words, c.words) << c.text;
        // The reason must be filled in on failure and stay empty on success.
        EXPECT_EQ(why.empty(), !c.fails) << c.text;
    }
}

TEST(CompileCommandWords, JoinedWordsSplitBackUnchanged)
{
    // The words include an empty one, a tab, a line break and lone quote characters, each of which
    // would be lost or misread if the join left it bare.
    const std::vector<std::vector<std::string>> lists = {
        {"python3", "/opt/x y/compile_overlays.py", "--captures", "/home/u/we\"ird $(touch x) `touch y`/c.json"},
        {"it's", "", "a\tb\nc", "\\", "'", "\"", "--flag=value,1:2@3%4+5"},
    };
    for (const auto& words : lists) {
        std::vector<std::string> back;
        // The reason pointer may be null when the caller does not need the text.
        ASSERT_TRUE(overlay_command_split(overlay_command_join(words), back, nullptr)) << overlay_command_join(words);
        EXPECT_EQ(back, words) << overlay_command_join(words);
    }
    EXPECT_EQ(overlay_command_join({"python3", "/a/b.py", "--cps"}), "python3 /a/b.py --cps") << "plain words stay bare";
}

TEST(CompileCommandWords, TheToolchainsDefaultCommand)
{
    TempDir exe;
    const std::string e = exe.path().string();
    // The folder is still empty, so the interpreter falls back to python3 from PATH. The final
    // true adds --cps.
    const std::vector<std::string> gcc =
        overlay_toolchain_command(e, "/caps/overlay_captures.json", "/proj/game.toml", "gcc", true);
    EXPECT_EQ(gcc, (std::vector<std::string>{"python3", e + "/overlay_toolchain/compile_overlays.py", "--captures",
                                             "/caps/overlay_captures.json", "--game-toml", "/proj/game.toml",
                                             "--recompiler", e + "/overlay_toolchain/psxrecomp", "--runtime-include",
                                             e + "/overlay_toolchain/include", "--out-dir", e + "/cache", "--cps",
                                             "--compiler", "gcc"}));

    // A bundled interpreter and tcc are used when present; without a game.toml path the child
    // resolves the bare name in its working folder.
    test_support::write_file(exe / "overlay_toolchain/python/bin/python3", "");
    test_support::write_file(exe / "overlay_toolchain/tcc/tcc", "");
    // With the files in place the interpreter becomes a full path and --tcc is added. The empty
    // project path turns into the bare game.toml, and false leaves out --cps.
    const std::vector<std::string> tcc = overlay_toolchain_command(e, "c.json", "", "tcc", false);
    EXPECT_EQ(tcc, (std::vector<std::string>{e + "/overlay_toolchain/python/bin/python3",
                                             e + "/overlay_toolchain/compile_overlays.py", "--captures", "c.json",
                                             "--game-toml", "game.toml", "--recompiler", e + "/overlay_toolchain/psxrecomp",
                                             "--runtime-include", e + "/overlay_toolchain/include", "--out-dir",
                                             e + "/cache", "--compiler", "tcc", "--tcc", e + "/overlay_toolchain/tcc/tcc"}));
}
