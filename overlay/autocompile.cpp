// The compile job: configuration and start-up checks, one child process per run, the child's output
// and its publications, the main-thread poll, the back-off after failed runs and the status JSON.
#include "overlay/autocompile.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "overlay/overlay_loader.h"

// The process environment, copied and filtered by child_environment.
extern char** environ;

namespace {

// A command must be shorter than this; a longer one is refused whole, since a cut command would
// run something else.
constexpr size_t COMMAND_MAX = 4096;
constexpr size_t PATH_TEXT_MAX = 512;
constexpr size_t DEGRADED_MAX = 600;
constexpr size_t LINE_MAX_BYTES = 1024;    // a line holds at most 1,023 bytes
// Longest path a publication may carry. With its 20-byte prefix it makes 787 bytes, well inside a
// line, so a path somewhat too long still arrives whole and is counted as a parse failure.
constexpr size_t PUBLISHED_PATH_MAX = 767;
// How much of the child's latest output is kept for the failure report, the status JSON and the
// second search for the result line.
constexpr size_t TAIL_BYTES = 8192;
constexpr size_t READ_BLOCK = 1024;
constexpr int PREPARE_ATTEMPTS = 3;
constexpr auto PREPARE_RETRY_DELAY = std::chrono::milliseconds(100);
// The longest the watch thread sleeps without output before it looks again at the stop flag and at
// the child.
constexpr auto WATCH_POLL_MS = 100;
constexpr uint64_t BACKOFF_FIRST_MS = 1000;
constexpr uint64_t BACKOFF_MAX_MS = 300000;
constexpr int CHILD_NICE = 10;
// Recorded as the last exit code when the child was started but the threads to serve it could not
// be.
constexpr int EXIT_THREADS_FAILED = 8;

constexpr char PUBLISHED_PREFIX[] = "PSX_SHARD_PUBLISHED ";
constexpr char RESULT_PREFIX[] = "PSX_SHARD_RESULT";

// autocompile_request moves idle to running, the prepare thread moves running to done, and
// finish_run on the polling thread moves done back to idle. An abandoned start or a shutdown goes
// straight to idle.
enum : int { STATE_IDLE = 0, STATE_RUNNING = 1, STATE_DONE = 2 };

// One published library on its way to the loader. `prepared` stays null in s_raw and is set just
// before the node enters s_ready. A node belongs to the queue it is in, or to the thread that
// popped it, which must delete it.
struct PublishNode {
    PublishNode* next;
    PreparedOverlayLibrary* prepared;
    char path[PUBLISHED_PATH_MAX + 1];
};

// A first-in, first-out list linked through the nodes themselves. It does no locking: s_lock must
// be held around each use of the shared queues.
struct NodeQueue {
    PublishNode* head = nullptr;
    PublishNode* tail = nullptr;

    void push(PublishNode* n)
    {
        n->next = nullptr;
        if (tail) {
            tail->next = n;
        } else {
            head = n;
        }
        tail = n;
    }
    PublishNode* pop()
    {
        PublishNode* n = head;
        if (n) {
            head = n->next;
            // The tail must be cleared with the last node, or the next push would link onto a node
            // its new owner may have deleted.
            if (!head) tail = nullptr;
        }
        return n;
    }
    // Hands over the whole chain at once, so that a caller can free it after releasing the lock.
    PublishNode* detach()
    {
        PublishNode* n = head;
        head = tail = nullptr;
        return n;
    }
};

// ---- the job (one instance) ----

std::string s_command;
std::string s_working_dir;
std::string s_cache_dir;
std::string s_capture_path;
bool s_initialised = false;  // set by the first configuration

// Guards the per-run values below, which the main, watch and prepare threads share. Loader calls
// and printing are kept outside it.
std::mutex s_lock;
// Waited on only by the prepare thread; the other threads signal it after changing a queue, a
// counter or a flag it waits for.
std::condition_variable s_cond;
// Atomic so that callers can ask for the state without taking the lock.
std::atomic<int> s_state{STATE_IDLE};

// The child of the run (its process group has the same id), 0 = none. Only the main thread reaps
// it, after ending its group: until then its id cannot be given to another process, so the group
// kill can never reach a stranger.
pid_t s_child_group = 0;
// Both threads must be joined before the next run assigns new ones: assigning over a joinable
// std::thread terminates the process.
std::thread s_prepare_thread;
std::thread s_watch_thread;

// Totals over all runs, except the last, which a successful run sets back to zero.
uint32_t s_runs = 0, s_fails = 0, s_rescans = 0, s_consecutive_fails = 0;
std::atomic<int> s_last_exit{-1};
// A time on the now_ms clock before which requests are turned away; 0 means no wait.
uint64_t s_retry_not_before = 0;
// Stays set once the warning was given, even after a later run succeeds, so a second streak of
// failures is not announced again.
bool s_broken_reported = false;
char s_degraded[DEGRADED_MAX] = {};
// -1 until the search path has been looked through, then 0 or 1 from there on.
int s_toolchain_available = -1;
uint64_t (*s_clock)() = nullptr;

// Per run, under the lock.
bool s_stop = false;
// Set by the watch thread after its last push. With an empty s_raw it tells the prepare thread
// that nothing more can come.
bool s_input_done = false;
// Nonzero while the polling thread commits a library outside the lock.
int s_commit_active = 0;
// Nonzero while the prepare thread holds a node that is in neither queue; without it the queues
// would look empty and the run could be closed too early.
uint32_t s_preparing = 0;
// Any of these above zero makes the run count as failed, even when the child exits with 0.
uint32_t s_drops = 0, s_parse_failures = 0, s_load_failures = 0;
uint32_t s_prepare_count = 0, s_prepare_fail = 0, s_prepare_retry = 0, s_prepare_giveup = 0;
uint64_t s_prepare_total_us = 0, s_prepare_max_us = 0, s_prepare_last_us = 0;
// Paths as the watch thread read them, waiting to be prepared.
NodeQueue s_raw;
// Prepared libraries waiting for the main thread's poll. It holds at most one, because the prepare
// thread waits for it to be empty before adding.
NodeQueue s_ready;
uint32_t s_ready_count = 0, s_ready_highwater = 0;
char s_line[LINE_MAX_BYTES];
size_t s_line_len = 0;
bool s_line_overflow = false;
char s_tail[TAIL_BYTES];
size_t s_tail_len = 0;
bool s_result_seen = false;
// The first three describe the current run and are reset with it; the total keeps adding up across
// runs.
uint32_t s_shard_ok = 0, s_shard_failed = 0, s_shard_skipped = 0, s_shard_fail_total = 0;

uint64_t now_ms()
{
    if (s_clock) {
        return s_clock();
    }
    // The monotonic clock, so that a change of the system time neither shortens nor stretches the
    // back-off.
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u;
}

void record_degraded(const char* text)
{
    // The first reason stays: a later failure is usually a consequence of it and would hide the
    // cause.
    if (s_degraded[0] == '\0') {
        std::snprintf(s_degraded, sizeof s_degraded, "%s", text);
    }
}

// ---- words of a command ----

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool bare_word_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
}

// ---- start-up checks ----

bool executable_file(const std::string& path)
{
    struct stat st{};
    // The file type is checked as well because a directory can pass the X_OK test too.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A program name as exec finds it: a name with a slash as it stands (relative to the child's
// working folder), else the first executable of that name on the search path; empty when none.
std::string resolve_program(const std::string& name, const std::string& working_dir)
{
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string::npos) {
        const std::string path = name[0] == '/' || working_dir.empty() ? name : working_dir + "/" + name;
        return executable_file(path) ? path : std::string();
    }
    const char* search = std::getenv("PATH");
    std::string_view rest = search ? search : "";
    while (true) {
        const size_t colon = rest.find(':');
        // With no further colon, substr takes all that remains. "/usr/bin:/bin" is tried as
        // "/usr/bin", then as "/bin"; empty entries are passed over.
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            const std::string path = std::string(dir) + "/" + name;
            if (executable_file(path)) {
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

// Tells early what a run would run into. It changes nothing about the command, so requests are
// still accepted after a failed look-up. s_working_dir must be set before the call.
void report_interpreter(const std::vector<std::string>& words)
{
    if (words.empty() || words[0].empty()) {
        return;
    }
    const std::string resolved = resolve_program(words[0], s_working_dir);
    if (resolved.empty()) {
        char reason[DEGRADED_MAX];
        std::snprintf(reason, sizeof reason,
                      "overlay autocompile interpreter \"%s\" does not resolve on PATH; every compile run will fail "
                      "and overlay execution will stay in the interpreter.",
                      words[0].c_str());
        record_degraded(reason);
        std::printf("kestravin: overlay autocompile interpreter '%s' does not resolve on PATH — every compile run "
                    "will fail.\n",
                    words[0].c_str());
        return;
    }
    std::printf("kestravin: overlay autocompile interpreter: %s\n", resolved.c_str());
}

// Looks for two path options in the command and reports each whose target is missing. Both
// "--recompiler X" and "--recompiler=X" are understood, and the first occurrence decides. An
// absent or empty option is not reported here.
void check_path_args(const std::vector<std::string>& words)
{
    for (const char* flag : {"--recompiler", "--runtime-include"}) {
        const std::string with_eq = std::string(flag) + "=";
        std::string value;
        bool found = false;
        for (size_t i = 0; i < words.size() && !found; ++i) {
            if (words[i] == flag) {
                found = true;
                // The option may be the last word, with nothing after it; the value is then empty
                // and the check is skipped.
                value = i + 1 < words.size() ? words[i + 1] : std::string();
            } else if (words[i].compare(0, with_eq.size(), with_eq) == 0) {
                found = true;
                value = words[i].substr(with_eq.size());
            }
        }
        if (!found || value.empty()) {
            continue;
        }
        const std::string resolved = value[0] == '/' || s_working_dir.empty() ? value : s_working_dir + "/" + value;
        struct stat st{};
        // Any kind of entry will do, since one option names a program and the other a folder.
        if (stat(resolved.c_str(), &st) == 0) {
            continue;
        }
        char reason[DEGRADED_MAX];
        std::snprintf(reason, sizeof reason,
                      "overlay autocompile cannot start: %s \"%s\" does not exist (resolved to \"%s\"). Every compile "
                      "will fail and overlay execution will stay in the interpreter. Fix the path in [runtime] "
                      "overlay_autocompile_cmd, or build the recompiler where it points.",
                      flag, value.c_str(), resolved.c_str());
        record_degraded(reason);
        std::printf("kestravin: WARNING: overlay autocompile %s \"%s\" does not exist (resolved to \"%s\").\n"
                    "  Every overlay compile will fail and execution will stay in the interpreter.\n"
                    "  Query the debug server's autocompile_status (\"degraded_reason\") to see this without a "
                    "console.\n",
                    flag, value.c_str(), resolved.c_str());
    }
}

// ---- failed runs ----

void report_broken_once()
{
    // Speaks up at the third failure in a row; one or two may be passing trouble.
    // account_failed_run has already counted the current failure when it calls this.
    if (s_broken_reported || s_consecutive_fails <= 2) {
        return;
    }
    s_broken_reported = true;
    const int last = s_last_exit.load();
    char reason[DEGRADED_MAX];
    std::snprintf(reason, sizeof reason,
                  "overlay autocompile failed %u consecutive runs (last exit %d); nothing is being compiled to native "
                  "code, so overlay execution stays in the interpreter. Check [runtime] overlay_autocompile_cmd in "
                  "game.toml: every path in it must resolve from the process working directory.",
                  s_consecutive_fails, last);
    record_degraded(reason);
    std::string output;
    {
        // The tail is copied under the lock so that the slow printing below happens without it.
        std::lock_guard<std::mutex> g(s_lock);
        const size_t n = std::min<size_t>(s_tail_len, TAIL_BYTES - 1);
        output.assign(s_tail + (s_tail_len - n), n);
    }
    if (output.empty()) {
        output = "    (no output captured)\n";
    }
    std::printf("kestravin: WARNING: overlay autocompile has failed %u consecutive runs (last exit %d).\n"
                "  Nothing is being compiled to native code, so overlay execution stays in the interpreter and\n"
                "  frame times will be far worse than this build is capable of.\n"
                "  Check [runtime] overlay_autocompile_cmd in game.toml: every path in it must resolve from the\n"
                "  process working directory, and the recompiler and tools/compile_overlays.py it names must exist.\n"
                "  Last compiler output:\n%s%s",
                s_consecutive_fails, last, output.c_str(), output.back() == '\n' ? "" : "\n");
    std::fflush(stdout);
}

// One failed run: the next request waits 1 s, 2 s, 4 s ... up to 300 s.
void account_failed_run()
{
    ++s_fails;
    // The number of failures before this one, which is also the exponent of the wait.
    const uint32_t c = s_consecutive_fails;
    uint64_t backoff = BACKOFF_MAX_MS;
    if (c <= 30) {
        s_consecutive_fails = c + 1;
        // Failure by failure: c = 0 waits 1000 ms, c = 1 waits 1000 << 1 = 2000 ms, c = 8 waits
        // 256000 ms, and c = 9 would give 512000 ms and is held to 300000. Shifts stop at 18, and
        // past 30 the counter itself no longer grows, so neither can overflow.
        if (c == 0) {
            backoff = BACKOFF_FIRST_MS;
        } else if (c <= 18) {
            backoff = std::min<uint64_t>(BACKOFF_FIRST_MS << c, BACKOFF_MAX_MS);
        }
    }
    s_retry_not_before = now_ms() + backoff;
    // Must come after the counter is raised, as the report tests and prints it.
    report_broken_once();
}

// ---- the child's output (watch thread) ----

// "PSX_SHARD_RESULT ok=%u failed=%u skipped=%u", then KEY=NUMBER fields separated by blanks.
bool read_count(std::string_view& text, std::string_view key, uint32_t& out)
{
    if (text.substr(0, key.size()) != key) {
        return false;
    }
    text.remove_prefix(key.size());
    uint64_t v = 0;
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        v = v * 10 + uint64_t(text[digits] - '0');
        // Checked at each digit: v is at most UINT32_MAX before the next multiplication, so the
        // 64-bit sum cannot wrap however many digits follow.
        if (v > UINT32_MAX) {
            return false;
        }
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    text.remove_prefix(digits);
    out = uint32_t(v);
    return true;
}

bool field_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool skip_blanks(std::string_view& text, bool required)
{
    size_t n = 0;
    while (n < text.size() && field_blank(text[n])) {
        ++n;
    }
    text.remove_prefix(n);
    return n > 0 || !required;
}

// Accepts a line only when it fits the format to its end; the three outputs are untouched
// otherwise. "PSX_SHARD_RESULT ok=3 failed=0 skipped=1 ms=250" gives 3, 0 and 1, and the extra
// field is checked for shape and then dropped.
bool shard_result_values(std::string_view line, uint32_t* ok, uint32_t* failed, uint32_t* skipped)
{
    uint32_t o = 0, f = 0, s = 0;
    if (line.substr(0, sizeof RESULT_PREFIX - 1) != RESULT_PREFIX) {
        return false;
    }
    line.remove_prefix(sizeof RESULT_PREFIX - 1);
    if (!skip_blanks(line, true) || !read_count(line, "ok=", o) || !skip_blanks(line, true) ||
        !read_count(line, "failed=", f) || !skip_blanks(line, true) || !read_count(line, "skipped=", s)) {
        return false;
    }
    while (true) {
        // The end of the line is tested before the missing blank, so "skipped=1" may end the line
        // directly, while "skipped=1x" is refused.
        const bool separated = skip_blanks(line, true);
        if (line.empty()) {
            break;
        }
        if (!separated) {
            return false;
        }
        size_t k = 0;
        while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_')) {
            ++k;
        }
        if (k == 0 || k >= line.size() || line[k] != '=') {
            return false;
        }
        line.remove_prefix(k + 1);
        size_t d = 0;
        while (d < line.size() && line[d] >= '0' && line[d] <= '9') {
            ++d;
        }
        if (d == 0) {
            return false;
        }
        line.remove_prefix(d);
    }
    *ok = o;
    *failed = f;
    *skipped = s;
    return true;
}

// A finished line (lock held).
void finish_line()
{
    // Files one line by its prefix: a result updates the shard counts, a publication is queued for
    // the prepare thread, and other text is ignored here, though it remains in the tail.
    const std::string_view line(s_line, s_line_len);
    uint32_t ok = 0, failed = 0, skipped = 0;
    // A line that overflowed is cut short and is not parsed at all, since a shortened path or
    // number could still look valid.
    if (s_line_overflow) {
        ++s_parse_failures;
    } else if (shard_result_values(line, &ok, &failed, &skipped)) {
        // A later result line replaces an earlier one, so the last in the output counts.
        s_result_seen = true;
        s_shard_ok = ok;
        s_shard_failed = failed;
        s_shard_skipped = skipped;
    } else if (line.size() > sizeof PUBLISHED_PREFIX - 1 &&
               line.substr(0, sizeof PUBLISHED_PREFIX - 1) == PUBLISHED_PREFIX) {
        const std::string_view path = line.substr(sizeof PUBLISHED_PREFIX - 1);
        if (path.size() > PUBLISHED_PATH_MAX) {
            ++s_parse_failures;
        } else if (auto* n = new (std::nothrow) PublishNode{}) {
            // The length was checked above, which leaves room for the terminator in the node's
            // fixed buffer.
            std::memcpy(n->path, path.data(), path.size());
            n->path[path.size()] = '\0';
            s_raw.push(n);
            // Waking one thread is enough, because the prepare thread is the only one that waits.
            s_cond.notify_one();
        } else {
            // Out of memory: the publication is lost, but the count makes the run end as failed.
            ++s_drops;
        }
    }
    s_line_len = 0;
    s_line_overflow = false;
}

void take_output(const char* data, size_t n)
{
    // Each block is used twice under one lock: byte by byte to build lines, then whole to extend
    // the tail. Lines may span blocks, so s_line keeps its contents between calls.
    std::lock_guard<std::mutex> g(s_lock);
    for (size_t i = 0; i < n; ++i) {
        const char c = data[i];
        // Carriage returns are left out of lines, so CRLF output parses like LF output; the tail
        // keeps them.
        if (c == '\r') {
            continue;
        }
        if (c == '\n') {
            finish_line();
        } else if (s_line_len < LINE_MAX_BYTES - 1) {
            s_line[s_line_len++] = c;
        } else {
            // Marks the line and goes on swallowing bytes until its newline, so that the remainder
            // is not taken for a new line.
            s_line_overflow = true;
        }
    }
    if (n >= TAIL_BYTES) {
        std::memcpy(s_tail, data + n - TAIL_BYTES, TAIL_BYTES);
        s_tail_len = TAIL_BYTES;
    } else {
        if (s_tail_len + n > TAIL_BYTES) {
            // Room is made by dropping the oldest bytes: with 8000 held and 1024 arriving, 832 go,
            // 7168 stay, and the tail is exactly full at 8192.
            const size_t drop = s_tail_len + n - TAIL_BYTES;
            std::memmove(s_tail, s_tail + drop, s_tail_len - drop);
            s_tail_len -= drop;
        }
        std::memcpy(s_tail + s_tail_len, data, n);
        s_tail_len += n;
    }
}

// Whether the child has ended, seen without reaping it; its exit code (128 + signal when killed,
// -1 when it cannot be watched, which counts as ended).
bool child_ended(pid_t pid, bool block, int* code)
{
    // Zeroed so that si_pid reads 0 when WNOHANG finds no ended child, which is how "still
    // running" is told below.
    siginfo_t info{};
    int r = 0;
    // WNOWAIT leaves the ended child as a zombie, so its id stays taken until end_group has killed
    // the group and reaped it.
    while ((r = waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 && errno == EINTR) {
    }
    if (r < 0) {
        *code = -1;
        return true;
    }
    if (info.si_pid != pid) {
        return false;  // still running
    }
    *code = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    return true;
}

bool stop_requested()
{
    std::lock_guard<std::mutex> g(s_lock);
    return s_stop;
}

// Reads the child's output until the pipe ends. A child that has exited while something it left
// behind still holds the pipe is not waited for past what is readable at once: the run's end
// ends those too.
void watch_thread(int fd, pid_t pid)
{
    char block[READ_BLOCK];
    int code = -1;
    bool ended = false;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // Once the child has ended there is no more waiting: a zero timeout takes what is already
        // in the pipe and then falls through to the exit.
        const int r = poll(&p, 1, ended ? 0 : WATCH_POLL_MS);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r > 0) {
            // A closed pipe also makes poll return above zero; read then gives 0, which is the
            // normal end once no process holds the write end.
            const ssize_t n = read(fd, block, sizeof block);
            if (n > 0) {
                take_output(block, size_t(n));
                continue;
            }
            if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
            continue;
        }
        if (ended || stop_requested()) {
            break;
        }
        // The flag is not acted upon at once: the loop goes round again, because the child may
        // have written between the last poll and its exit.
        ended = child_ended(pid, false, &code);  // then drain what is there, and end
    }
    close(fd);
    if (!ended) {
        // The pipe can end before the child does, so the exit code is waited for here. After a
        // stop request this returns because autocompile_shutdown kills the child before joining.
        child_ended(pid, true, &code);
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (s_line_len > 0 || s_line_overflow) {
            // The text may have been cut at any point, so it is not parsed as a line, and the
            // count keeps the run from passing as a success.
            ++s_parse_failures;  // an unterminated last line
            s_line_len = 0;
            s_line_overflow = false;
        }
    }
    // Stored before s_input_done is set: that flag lets the prepare thread declare the run done,
    // and finish_run then reads this code.
    s_last_exit.store(code);
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_input_done = true;
    }
    // Wakes the prepare thread, which may be waiting for paths that will not come.
    s_cond.notify_all();
}

// ---- publications (prepare thread) ----

void add_duration(uint64_t us)
{
    s_prepare_total_us += us;
    s_prepare_last_us = us;
    s_prepare_max_us = std::max(s_prepare_max_us, us);
}

void prepare_thread()
{
    // Turns queued paths into prepared libraries one at a time. The lock is held throughout except
    // around the loader's prepare and discard calls and the waits. Leaving through the stop flag
    // does not change s_state, since whoever asked for the stop sets it.
    std::unique_lock<std::mutex> lk(s_lock);
    while (true) {
        s_cond.wait(lk, [] { return s_raw.head != nullptr || s_input_done || s_stop; });
        if (s_stop) {
            return;
        }
        if (s_raw.head == nullptr) {
            break;  // input done and nothing left
        }
        // Holds back until the main thread has taken and committed the previous library, so at
        // most one prepared library is outstanding.
        s_cond.wait(lk, [] { return s_stop || (s_ready.head == nullptr && s_commit_active == 0); });
        if (s_stop) {
            return;
        }
        PublishNode* node = s_raw.pop();
        // The wait above releases the lock, so the queue is looked at again and not assumed to be
        // still filled.
        if (node == nullptr) {
            continue;
        }
        // Raised under the same lock as the pop, so no other thread can see the node gone from the
        // queue and nothing in preparation.
        ++s_preparing;
        // Released because preparing can take long; the watch thread has to keep emptying the pipe
        // meanwhile, or the child would block on a full one.
        lk.unlock();

        PreparedOverlayLibrary* prepared = nullptr;
        uint64_t us = 0;
        for (int attempt = 0; attempt < PREPARE_ATTEMPTS; ++attempt) {
            if (attempt > 0) {
                lk.lock();
                ++s_prepare_retry;
                // Waits out the delay on the condition variable instead of sleeping, so that a
                // shutdown interrupts it at once.
                const bool stop = s_cond.wait_for(lk, PREPARE_RETRY_DELAY, [] { return s_stop; });
                lk.unlock();
                if (stop) {
                    break;
                }
            }
            const auto t0 = std::chrono::steady_clock::now();
            prepared = overlay_loader_prepare_published(node->path);
            // Overwritten on each attempt: the timing covers the last attempt alone, without the
            // delays between attempts.
            us = uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0)
                              .count());
            if (prepared) {
                break;
            }
        }

        lk.lock();
        --s_preparing;
        ++s_prepare_count;
        add_duration(us);
        // Also reached when a stop broke off the retries; the stop test at the top of the loop
        // then ends the thread.
        if (!prepared) {
            ++s_prepare_fail;
            ++s_prepare_giveup;
            ++s_load_failures;
            delete node;
            s_cond.notify_all();
            continue;
        }
        s_cond.wait(lk, [] { return s_stop || s_ready.head == nullptr; });
        // No one will commit this library any more, so it goes back to the loader here, outside
        // the lock.
        if (s_stop) {
            lk.unlock();
            overlay_loader_discard_prepared(prepared);
            delete node;
            return;
        }
        node->prepared = prepared;
        s_ready.push(node);
        // Set rather than incremented, because the queue was empty just before the push.
        s_ready_count = 1;
        s_ready_highwater = std::max<uint32_t>(s_ready_highwater, 1);
    }
    lk.unlock();
    // Done means that all paths were handled, not that all were committed: the last library may
    // still be in s_ready, so the poll checks the queues before it closes the run.
    s_state.store(STATE_DONE);
}

// 0 while a prepare or a commit is in progress; otherwise drops both queues.
int publish_discard_all()
{
    PublishNode* raw = nullptr;
    PublishNode* ready = nullptr;
    {
        std::lock_guard<std::mutex> g(s_lock);
        if (s_preparing != 0 || s_commit_active != 0) {
            return 0;
        }
        // Only the chains are taken under the lock; deleting the nodes and calling the loader
        // happen after it is released.
        raw = s_raw.detach();
        ready = s_ready.detach();
        s_ready_count = 0;
    }
    s_cond.notify_all();
    while (raw) {
        PublishNode* next = raw->next;
        delete raw;
        raw = next;
    }
    while (ready) {
        PublishNode* next = ready->next;
        // Nodes of this queue hold a prepared library, which must be handed back to the loader
        // before the node is deleted; raw nodes have none.
        overlay_loader_discard_prepared(ready->prepared);
        delete ready;
        ready = next;
    }
    return 1;
}

// The result line in the output tail, when the watch thread saw none whole.
bool parse_shard_result()
{
    std::string tail;
    {
        std::lock_guard<std::mutex> g(s_lock);
        tail.assign(s_tail, s_tail_len);
    }
    // The last occurrence is used, as in the line parser. This mostly serves a result line that
    // ended without a newline: its counts still reach the status, but the unterminated line was
    // counted as a parse failure, so the run remains a failed one.
    const size_t at = tail.rfind(RESULT_PREFIX);
    if (at == std::string::npos) {
        return false;
    }
    std::string_view line = std::string_view(tail).substr(at);
    // When there is no newline, find gives npos and the minimum makes that 255 characters at most.
    line = line.substr(0, std::min<size_t>(line.find('\n'), 255));
    uint32_t ok = 0, failed = 0, skipped = 0;
    if (!shard_result_values(line, &ok, &failed, &skipped)) {
        return false;
    }
    std::lock_guard<std::mutex> g(s_lock);
    s_result_seen = true;
    s_shard_ok = ok;
    s_shard_failed = failed;
    s_shard_skipped = skipped;
    return true;
}

void join_threads()
{
    // Not every path has started both threads, and joining one that is not joinable would throw.
    if (s_prepare_thread.joinable()) {
        s_prepare_thread.join();
    }
    if (s_watch_thread.joinable()) {
        s_watch_thread.join();
    }
}

// Ends whatever is left in the run's process group, then reaps the child.
void end_group()
{
    if (s_child_group > 0) {
        // The negative id addresses the whole group, including helpers the child started. Both
        // kills come before waitpid, while the unreaped child still holds the id.
        kill(-s_child_group, SIGKILL);
        kill(s_child_group, SIGKILL);  // even when it left its group
        int status = 0;
        while (waitpid(s_child_group, &status, 0) < 0 && errno == EINTR) {
        }
        // Cleared once the child is reaped, since the system may give the id to another process
        // from then on.
        s_child_group = 0;
    }
}

// ---- starting the child ----

struct ChildPlan {
    std::vector<std::string> argv;
    std::string program;  // what exec is given
    std::vector<std::string> env;
    std::string working_dir;
    std::string exec_failed_message;
};

std::vector<std::string> child_environment()
{
    // Variables this job sets itself. Inherited copies are removed first, so the child does not
    // find two definitions of one name; the "=" in each prefix keeps longer names that begin
    // alike.
    static constexpr const char* kOwn[] = {"PSX_OVERLAY_CACHE_DIR=", "PSX_OVERLAY_CAPTURES=",
                                           "PSX_OVERLAY_LIVE_AUTOCOMPILE=", "PSX_OVERLAY_FLAVOR="};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        bool own = false;
        for (const char* k : kOwn) {
            own = own || std::strncmp(*e, k, std::strlen(k)) == 0;
        }
        if (!own) {
            env.emplace_back(*e);
        }
    }
    // An empty path leaves the variable out altogether, and the inherited one has been removed as
    // well.
    if (!s_cache_dir.empty()) env.push_back("PSX_OVERLAY_CACHE_DIR=" + s_cache_dir);
    if (!s_capture_path.empty()) env.push_back("PSX_OVERLAY_CAPTURES=" + s_capture_path);
    env.emplace_back("PSX_OVERLAY_LIVE_AUTOCOMPILE=1");
    env.emplace_back("PSX_OVERLAY_FLAVOR=0");
    return env;
}

// A descriptor at 3 or above (0 to 2 are about to be replaced in the child), close-on-exec.
int above_stdio(int fd)
{
    // A negative descriptor is passed through, so the result of open or pipe2 can be given
    // directly and checked once afterwards.
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Starts the child in a process group of its own, at lowered priority, with standard input from
// /dev/null and standard output and error on the write end of the pipe. fork and exec rather than
// posix_spawn: only the child itself can ask to die with us (PR_SET_PDEATHSIG). Between the two it
// makes only async-signal-safe calls on data prepared here.
pid_t start_child(const ChildPlan& plan, int write_fd)
{
    const int devnull = above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull < 0) {
        return -1;
    }
    // These arrays only point at the plan's strings. The const_cast is for exec's signature; the
    // strings are not written to.
    std::vector<char*> argv;
    for (const std::string& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : plan.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* program = plan.program.c_str();
    const char* cwd = plan.working_dir.empty() ? nullptr : plan.working_dir.c_str();
    const char* failed = plan.exec_failed_message.c_str();
    const size_t failed_len = plan.exec_failed_message.size();
    // Taken before the fork, so the child can tell whether its parent is still the same.
    const pid_t parent = getpid();
    // getpriority can return -1 as a real value, so only errno tells a failure. A process at nice
    // 0 gives a child at 10, one at nice 12 gives 19, the lowest priority there is.
    errno = 0;
    const int own_nice = getpriority(PRIO_PROCESS, 0);
    const int child_nice = errno == 0 ? std::min(own_nice + CHILD_NICE, 19) : CHILD_NICE;

    // Signals stay blocked across the fork so that no handler of ours runs in the child.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    const pid_t pid = fork();
    if (pid == 0) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        // Signals that we ignore would stay ignored across exec, so each is put back to its
        // default; SIGKILL and SIGSTOP cannot be changed.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) {
                sigaction(sig, &dfl, nullptr);
            }
        }
        setpgid(0, 0);
        // Linux ties this signal to the thread that forked, so autocompile_request must be called
        // from a thread that lives as long as the run.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no signal would come; the changed parent id
        // shows it, and the child leaves.
        if (getppid() != parent) {
            _exit(127);
        }
        setpriority(PRIO_PROCESS, 0, child_nice);
        // dup2 clears close-on-exec on the new descriptor, so 0 to 2 survive the exec. Their
        // sources lie at 3 or above and cannot be overwritten midway.
        if (dup2(devnull, 0) < 0 || dup2(write_fd, 1) < 0 || dup2(write_fd, 2) < 0) {
            _exit(127);
        }
        // Closes all other inherited descriptors in one call, whether or not they were opened
        // close-on-exec.
        close_range(3, ~0u, 0);
        if (cwd && chdir(cwd) != 0) {
            (void)!write(2, failed, failed_len);
            _exit(127);
        }
        sigset_t none;
        // The signal mask is inherited across exec, so the full block set before the fork has to
        // be lifted for the new program.
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(program, argv.data(), envp.data());
        (void)!write(2, failed, failed_len);
        // exec returned, so it failed, and the message above has gone into the pipe. _exit skips
        // the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(devnull);
    if (pid > 0) {
        setpgid(pid, pid);  // as the child does: the group exists whichever runs first
    }
    return pid;
}

void reset_run_values()
{
    // Call with no run in progress and the queues already emptied: neither the queues nor
    // s_preparing is touched. Totals such as s_shard_fail_total and the back-off carry over to the
    // next run.
    std::lock_guard<std::mutex> g(s_lock);
    s_drops = s_parse_failures = s_load_failures = 0;
    s_ready_highwater = 0;
    s_prepare_count = s_prepare_fail = s_prepare_retry = s_prepare_giveup = 0;
    s_prepare_total_us = s_prepare_max_us = s_prepare_last_us = 0;
    s_commit_active = 0;
    s_input_done = false;
    s_stop = false;
    s_line_len = 0;
    s_line_overflow = false;
    s_tail_len = 0;
    s_last_exit.store(-1);
    s_shard_ok = s_shard_failed = s_shard_skipped = 0;
    s_result_seen = false;
}

// The run could not be started: the child (if any) and the prepare thread (if running) are ended.
void abandon_start(int read_fd)
{
    if (s_child_group > 0) {
        end_group();
        s_last_exit.store(EXIT_THREADS_FAILED);
    }
    if (read_fd >= 0) {
        close(read_fd);
    }
    // Joinable here means the prepare thread started and the watch thread did not. With no one to
    // set s_input_done, the stop flag is what gets it out of its wait.
    if (s_prepare_thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(s_lock);
            s_stop = true;
        }
        s_cond.notify_all();
        s_prepare_thread.join();
    }
    s_state.store(STATE_IDLE);
    // Counted like a run that failed, so the next request backs off instead of trying again at
    // once.
    account_failed_run();
}

void finish_run()
{
    // Joining comes first: afterwards the exit code, the counts and the tail no longer change,
    // which is also why s_result_seen can be read without the lock below. Only then is the group
    // ended and the child reaped.
    join_threads();
    end_group();
    if (!s_result_seen) {
        parse_shard_result();
    }
    bool result_seen;
    uint32_t failed;
    bool clean;
    {
        std::lock_guard<std::mutex> g(s_lock);
        result_seen = s_result_seen;
        failed = s_shard_failed;
        if (result_seen && failed > 0) {
            s_shard_fail_total += failed;
        }
        clean = s_drops == 0 && s_load_failures == 0 && s_parse_failures == 0;
    }
    s_state.store(STATE_IDLE);
    // Done after failed runs too, since a run may have left usable libraries before it failed.
    overlay_loader_rescan();
    ++s_rescans;
    // Success takes all four: a result line, no failed shard, no lost or unreadable publication,
    // and exit code 0. A child that exits with 0 but prints no result line counts as failed.
    if (result_seen && failed == 0 && clean && s_last_exit.load() == 0) {
        s_consecutive_fails = 0;
        s_retry_not_before = 0;
    } else {
        account_failed_run();
    }
}

const char* state_name(int state)
{
    switch (state) {
    case STATE_RUNNING: return "running";
    case STATE_DONE: return "done";
    default: return "idle";
    }
}

// JSON string contents: quote and backslash escaped, newline and tab as \n and \t, carriage
// returns dropped, other control bytes and every byte from 0x80 as \u00XX; stops at the limit.
std::string json_escape(std::string_view text, size_t limit)
{
    std::string out;
    for (unsigned char c : text) {
        char piece[8];
        size_t n = 0;
        if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = char(c);
            n = 2;
        } else if (c == '\n') {
            std::memcpy(piece, "\\n", 2);
            n = 2;
        } else if (c == '\t') {
            std::memcpy(piece, "\\t", 2);
            n = 2;
        } else if (c == '\r') {
            continue;
        } else if (c < 0x20 || c >= 0x80) {
            std::snprintf(piece, sizeof piece, "\\u%04x", c);
            n = 6;
        } else {
            piece[0] = char(c);
            n = 1;
        }
        // The limit counts escaped bytes and is tested for the whole piece, so the text cannot end
        // in the middle of an escape.
        if (out.size() + n > limit) {
            break;
        }
        out.append(piece, n);
    }
    return out;
}

}  // namespace

// ---- words of a command ----

bool overlay_command_split(std::string_view text, std::vector<std::string>& words, std::string* why)
{
    // Splits as a shell would, but with quoting and backslashes only: no variables, globs or
    // operators. On failure `words` is left empty and `why`, if given, gets the reason.
    words.clear();
    std::string word;
    // Kept apart from `word` being empty, so that a quoted empty string still makes a word: a '' b
    // gives three words, the middle one empty.
    bool in_word = false;
    size_t i = 0;
    const auto fail = [&](const char* reason) {
        if (why) *why = reason;
        words.clear();
        return false;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (is_blank(c)) {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
            }
            ++i;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            if (end == std::string_view::npos) return fail("unterminated single quote");
            // Appended to the current word rather than ending it, so --x='a b' is the single word
            // --x=a b. Nothing is special between single quotes, the backslash included.
            word.append(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else if (c == '"') {
            ++i;
            while (true) {
                if (i >= text.size()) return fail("unterminated double quote");
                const char d = text[i];
                if (d == '"') {
                    ++i;
                    break;
                }
                // Between double quotes a backslash escapes only these characters; before any
                // other it stays in the word, so "a\d" keeps its backslash. An escaped newline
                // vanishes entirely.
                if (d == '\\' && i + 1 < text.size() && std::strchr("\"\\$`\n", text[i + 1]) != nullptr) {
                    if (text[i + 1] != '\n') word += text[i + 1];
                    i += 2;
                    continue;
                }
                word += d;
                ++i;
            }
        } else if (c == '\\') {
            if (i + 1 >= text.size()) return fail("backslash at the end");
            if (text[i + 1] != '\n') {
                word += text[i + 1];
            } else if (word.empty()) {
                in_word = false;  // a continued line, not a word
            }
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    // The text may end without a blank after the last word.
    if (in_word) {
        words.push_back(word);
    }
    return true;
}

std::string overlay_command_join(const std::vector<std::string>& words)
{
    // The counterpart of overlay_command_split: a word with unusual characters, or an empty one,
    // goes into single quotes so that splitting gives the same words back.
    std::string text;
    for (const std::string& w : words) {
        if (!text.empty()) text += ' ';
        const bool bare = !w.empty() && std::all_of(w.begin(), w.end(), bare_word_char);
        if (bare) {
            text += w;
            continue;
        }
        text += '\'';
        for (char c : w) {
            if (c == '\'') {
                // A single quote cannot stand inside single quotes, so the quoting is closed, an
                // escaped quote added and quoting reopened: it's becomes 'it'\''s'.
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += '\'';
    }
    return text;
}

std::vector<std::string> overlay_toolchain_command(std::string_view exe_dir, std::string_view capture_path,
                                                   std::string_view game_toml, std::string_view compiler, bool cps)
{
    const std::string e(exe_dir);
    const std::string t = e + "/overlay_toolchain";
    const std::string bundled_python = t + "/python/bin/python3";
    struct stat st{};
    // Programs shipped under overlay_toolchain are preferred. Where the bundled interpreter is
    // missing, the bare name python3 is used and resolve_program later looks it up on the search
    // path.
    std::vector<std::string> argv = {
        stat(bundled_python.c_str(), &st) == 0 ? bundled_python : std::string("python3"),
        t + "/compile_overlays.py",
        "--captures", std::string(capture_path),
        "--game-toml", game_toml.empty() ? std::string("game.toml") : std::string(game_toml),
        "--recompiler", t + "/psxrecomp",
        "--runtime-include", t + "/include",
        "--out-dir", e + "/cache",
    };
    if (cps) {
        argv.emplace_back("--cps");
    }
    argv.emplace_back("--compiler");
    argv.emplace_back(compiler);
    // Only tcc gets its program passed on explicitly, bundled if present and by bare name if not.
    if (compiler == "tcc") {
        const std::string bundled_tcc = t + "/tcc/tcc";
        argv.emplace_back("--tcc");
        argv.push_back(stat(bundled_tcc.c_str(), &st) == 0 ? bundled_tcc : std::string("tcc"));
    }
    return argv;
}

// ---- configuration ----

void autocompile_configure(const char* command, const char* working_dir)
{
    s_command = command ? command : "";
    s_working_dir = working_dir ? working_dir : "";
    // Set even for an empty command, so polling, status and shutdown work from here on.
    s_initialised = true;
    if (s_command.size() >= COMMAND_MAX) {
        char reason[DEGRADED_MAX];
        std::snprintf(reason, sizeof reason, "overlay autocompile command is %zu bytes, over the limit of %zu; "
                      "no compile run will start.", s_command.size(), COMMAND_MAX - 1);
        record_degraded(reason);
        std::printf("kestravin: WARNING: %s\n", reason);
        // An empty command is what makes autocompile_configured answer 0 and autocompile_request
        // refuse.
        s_command.clear();
        return;
    }
    if (s_working_dir.size() >= PATH_TEXT_MAX) {
        // A folder name that is too long is dropped, and the child then keeps this process's own
        // folder.
        s_working_dir.clear();
    }
    if (s_command.empty()) {
        return;
    }
    std::vector<std::string> words;
    std::string why;
    if (!overlay_command_split(s_command, words, &why)) {
        char reason[DEGRADED_MAX];
        std::snprintf(reason, sizeof reason, "overlay autocompile command cannot be split into words (%s); "
                      "every compile run will fail.", why.c_str());
        record_degraded(reason);
        std::printf("kestravin: WARNING: %s\n", reason);
        // The command is kept on purpose of being reported: each request will fail to split it
        // again and go through the back-off.
        return;
    }
    report_interpreter(words);
    check_path_args(words);
}

void autocompile_set_cache_paths(const char* cache_dir, const char* capture_path)
{
    // Null clears a path. The values are read when a run starts, so a change applies to the next
    // child and not to one already running.
    s_cache_dir = cache_dir ? std::string(cache_dir).substr(0, PATH_TEXT_MAX - 1) : std::string();
    s_capture_path = capture_path ? std::string(capture_path).substr(0, PATH_TEXT_MAX - 1) : std::string();
}

int autocompile_toolchain_available()
{
    if (s_toolchain_available >= 0) {
        return s_toolchain_available;
    }
    // Recorded before the search, so that a search without a hit is remembered too; it also serves
    // as the loop's condition.
    s_toolchain_available = 0;
    const char* search = std::getenv("PATH");
    std::string_view rest = search ? search : "";
    while (s_toolchain_available == 0) {
        const size_t colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && dir.size() < 480) {
            for (const char* name : {"gcc", "cc", "clang"}) {
                if (executable_file(std::string(dir) + "/" + name)) {
                    s_toolchain_available = 1;
                    break;
                }
            }
        }
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return s_toolchain_available;
}

int autocompile_configured()
{
    return s_command.empty() ? 0 : 1;
}

int autocompile_busy()
{
    // Also 1 when the child has finished but autocompile_poll_main has not yet closed the run.
    return s_state.load() != STATE_IDLE ? 1 : 0;
}

const char* autocompile_degraded_reason()
{
    // Points at the static buffer, so the caller must not free it.
    return s_degraded[0] != '\0' ? s_degraded : nullptr;
}

// ---- a run ----

int autocompile_request()
{
    // The checks go from cheap to costly and change nothing until publish_discard_all. A return of
    // 0 means that no run was started, for whatever reason.
    if (s_command.empty() || s_state.load() != STATE_IDLE) {
        return 0;
    }
    if (s_retry_not_before != 0 && now_ms() < s_retry_not_before) {
        return 0;
    }
    if (!publish_discard_all()) {
        return 0;
    }
    // Needs the idle state and the emptied queues established above, and must precede the threads,
    // which rely on cleared stop and input flags.
    reset_run_values();

    ChildPlan plan;
    std::string why;
    if (!overlay_command_split(s_command, plan.argv, &why) || plan.argv.empty()) {
        account_failed_run();
        return 0;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        // Lack of descriptors is not counted as a failed run, so no back-off applies and the next
        // request may try again.
        return 0;
    }
    // Moved out of 0 to 2, which the child overwrites; a low write end would be lost before it
    // could be duplicated.
    fds[0] = above_stdio(fds[0]);
    fds[1] = above_stdio(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
        return 0;
    }
    plan.program = resolve_program(plan.argv[0], s_working_dir);
    if (plan.program.empty()) {
        plan.program = plan.argv[0];  // exec reports it: the run fails with the child's message
    }
    plan.env = child_environment();
    plan.working_dir = s_working_dir;
    plan.exec_failed_message = "kestravin: cannot run the overlay compile command " + plan.argv[0] + "\n";

    const pid_t pid = start_child(plan, fds[1]);
    // The parent must give up its copy of the write end, or the watch thread would not see the
    // pipe end when the child exits.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        account_failed_run();
        return 0;
    }
    // Recorded before the threads are started, so that abandon_start can find and kill the child
    // if one of them fails.
    s_child_group = pid;
    // Must also precede the threads: a fast prepare thread could store the done state, and setting
    // running after that would leave the run open forever.
    s_state.store(STATE_RUNNING);
    ++s_runs;
    try {
        s_prepare_thread = std::thread(prepare_thread);
        s_watch_thread = std::thread(watch_thread, fds[0], pid);
    } catch (const std::system_error&) {
        abandon_start(fds[0]);
        return 0;
    }
    return 1;
}

void autocompile_poll_main()
{
    if (!s_initialised) {
        // Call this regularly from the main thread: it commits at most one library a call, which
        // spreads the cost, and closes the run when nothing is left.
        return;
    }
    PublishNode* node = nullptr;
    {
        std::lock_guard<std::mutex> g(s_lock);
        node = s_ready.pop();
        if (node) {
            --s_ready_count;
            // Raised with the pop, so the prepare thread does not start on the next library while
            // this one is being committed.
            ++s_commit_active;
        }
    }
    if (node) {
        // Called without the lock, so the watch thread can go on reading output meanwhile.
        const int registered = overlay_loader_commit_published(node->prepared);
        delete node;
        {
            std::lock_guard<std::mutex> g(s_lock);
            if (registered <= 0) {
                ++s_load_failures;
            }
            s_commit_active = std::max(0, s_commit_active - 1);
        }
        // The prepare thread may be waiting for this commit to be over.
        s_cond.notify_all();
        ++s_rescans;
    }
    if (s_state.load() != STATE_DONE) {
        return;
    }
    {
        std::lock_guard<std::mutex> g(s_lock);
        // The thread may be done while a last library still waits in s_ready; the run then stays
        // open for a later poll to commit it.
        if (s_raw.head || s_ready.head || s_preparing != 0 || s_commit_active != 0) {
            return;
        }
    }
    finish_run();
}

int autocompile_shutdown()
{
    if (!s_initialised) {
        return 0;
    }
    // Read before anything is stopped, as the return value is the state that shutdown found.
    const int previous = s_state.load();
    {
        std::lock_guard<std::mutex> g(s_lock);
        s_stop = true;
    }
    s_cond.notify_all();
    if (s_child_group > 0) {
        // Not reaped yet, so the id is still the child's: the watch thread sees it end.
        kill(-s_child_group, SIGKILL);
        // Killed but not reaped here: the watch thread must still be able to see the child end, or
        // its blocking wait could not return. Reaping follows in end_group, after the join.
        kill(s_child_group, SIGKILL);
    }
    join_threads();
    end_group();
    // With the threads gone no prepare is in progress, so what is left in the queues can be
    // dropped.
    publish_discard_all();
    s_state.store(STATE_IDLE);
    return previous;
}

int autocompile_status_json(char* out, size_t size)
{
    if (out == nullptr || size == 0) {
        return 0;
    }
    uint32_t ready = 0, highwater = 0, preparing = 0, count = 0, fail = 0, retry = 0, giveup = 0;
    uint64_t total = 0, max = 0, last = 0;
    uint32_t ok = 0, failed = 0, skipped = 0;
    bool seen = false;
    std::string tail;
    // Values are copied under the lock and formatted after it, so the watch thread is not held up
    // by the text work.
    if (s_initialised) {
        std::lock_guard<std::mutex> g(s_lock);
        ok = s_shard_ok;
        failed = s_shard_failed;
        skipped = s_shard_skipped;
        seen = s_result_seen;
        ready = s_ready_count;
        highwater = s_ready_highwater;
        preparing = s_preparing;
        count = s_prepare_count;
        fail = s_prepare_fail;
        retry = s_prepare_retry;
        giveup = s_prepare_giveup;
        total = s_prepare_total_us;
        max = s_prepare_max_us;
        last = s_prepare_last_us;
        const size_t n = std::min<size_t>(s_tail_len, 900);
        tail.assign(s_tail + (s_tail_len - n), n);
    }
    const uint64_t now = now_ms();
    // The remaining wait, held at 0 once the time has passed; the unsigned subtraction would wrap
    // otherwise.
    const uint64_t retry_ms = s_retry_not_before > now ? s_retry_not_before - now : 0;
    const int written = std::snprintf(
        out, size,
        "{\"degraded\":%d,\"degraded_reason\":\"%s\",\"configured\":%d,\"state\":\"%s\",\"runs\":%u,\"fails\":%u,"
        "\"rescans\":%u,\"last_exit\":%d,\"consecutive_fails\":%u,\"retry_ms\":%llu,\"shard_ok\":%u,"
        "\"shard_fail\":%u,\"shard_skipped\":%u,\"shard_fail_total\":%u,\"shard_result_seen\":%d,"
        "\"publish_ready\":%u,\"publish_ready_highwater\":%u,\"publish_preparing\":%u,"
        "\"publish_prepare_count\":%u,\"publish_prepare_fail\":%u,\"publish_prepare_retry\":%u,"
        "\"publish_prepare_giveup\":%u,\"publish_prepare_total_us\":%llu,\"publish_prepare_max_us\":%llu,"
        "\"publish_prepare_last_us\":%llu,\"output_tail\":\"%s\"}",
        s_degraded[0] != '\0' ? 1 : 0, json_escape(s_degraded, 712).c_str(), autocompile_configured(),
        state_name(s_state.load()), s_runs, s_fails, s_rescans, s_last_exit.load(), s_consecutive_fails,
        static_cast<unsigned long long>(retry_ms), ok, failed, skipped, s_shard_fail_total, seen ? 1 : 0, ready, highwater, preparing, count, fail, retry, giveup,
        static_cast<unsigned long long>(total), static_cast<unsigned long long>(max),
        static_cast<unsigned long long>(last), json_escape(tail, 2040).c_str());
    if (written < 0) {
        out[0] = '\0';
        return 0;
    }
    // snprintf returns the length the full text would have had, so the result is limited to what
    // fits: with size 100 and a text of 250, 99 is returned and the JSON is cut off.
    return std::min<int>(written, int(size) - 1);
}

AutocompileCounters autocompile_counters()
{
    std::lock_guard<std::mutex> g(s_lock);
    AutocompileCounters c{};
    c.state = s_state.load();
    c.runs = s_runs;
    c.fails = s_fails;
    c.rescans = s_rescans;
    c.consecutive_fails = s_consecutive_fails;
    c.last_exit = s_last_exit.load();
    // An absolute time on the now_ms clock, unlike retry_ms in the status JSON, which is the time
    // remaining.
    c.retry_not_before_ms = s_retry_not_before;
    c.shard_result_seen = s_result_seen ? 1 : 0;
    c.shard_ok = s_shard_ok;
    c.shard_failed = s_shard_failed;
    c.shard_skipped = s_shard_skipped;
    c.shard_fail_total = s_shard_fail_total;
    c.drops = s_drops;
    c.parse_failures = s_parse_failures;
    c.load_failures = s_load_failures;
    c.prepare_count = s_prepare_count;
    c.prepare_fail = s_prepare_fail;
    c.prepare_retry = s_prepare_retry;
    c.prepare_giveup = s_prepare_giveup;
    c.broken_reported = s_broken_reported ? 1 : 0;
    return c;
}

void autocompile_set_clock_for_test(uint64_t (*now)())
{
    // Null brings back the monotonic clock. A back-off already set keeps its old time and is then
    // measured against the new clock.
    s_clock = now;
}

void autocompile_reset_for_test()
{
    // Must come first: shutdown does nothing once s_initialised is false, and the threads have to
    // be gone before the values below are changed.
    autocompile_shutdown();
    s_command.clear();
    s_working_dir.clear();
    s_cache_dir.clear();
    s_capture_path.clear();
    s_initialised = false;
    s_runs = s_fails = s_rescans = s_consecutive_fails = 0;
    s_last_exit.store(-1);
    s_retry_not_before = 0;
    s_broken_reported = false;
    s_degraded[0] = '\0';
    s_toolchain_available = -1;
    s_clock = nullptr;
    s_shard_fail_total = 0;
    reset_run_values();
    s_stop = false;
}
