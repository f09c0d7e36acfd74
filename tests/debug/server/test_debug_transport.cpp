// The debug server over loopback: framing, the I/O thread's own answers, the hand-off to the
// emulation thread with its time-out, reply limits, and stopping.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "debug/crash_trace.h"
#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "tests/debug/server/debug_harness.h"

using namespace debug_test;
using namespace std::chrono_literals;

namespace {

// Tests compare this byte for byte, so spacing and field order count. It carries no id, so a
// client cannot match it to a request that way.
constexpr char kTransportBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
// The id is a fixed 0: the ping test sends id 5 and still expects exactly this text.
constexpr char kTransportPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

// Handlers write these on the thread that polls the server while test bodies read or set them from
// their own, hence the atomics. They outlive each fixture, so SetUp clears them.
std::atomic<int> g_counted{0};
std::atomic<int> g_block_runs{0};
std::atomic<bool> g_block_entered{false};
std::atomic<bool> g_block_release{false};

// Sends back what the handler itself received: the length of its line and the parsed "addr". An
// absent address reads as 0xFFFFFFFF, the same text a saturated one gives.
void transport_echo(int32_t id, const char* line)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"len\":%zu,\"addr\":\"0x%08X\"}", id, std::strlen(line),
                          json_get_addr(line, "addr", 0xFFFFFFFFu));
}

// The counter records a run even when the reply reaches no client, so a test can tell a dropped
// request from one that ran unheard.
void transport_count(int32_t id, const char*)
{
    ++g_counted;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

// Holds the polling thread until g_block_release is set, so no other command can run there
// meanwhile. g_block_entered tells the test that the handler has really started.
void transport_block(int32_t id, const char*)
{
    ++g_block_runs;
    g_block_entered = true;
    while (!g_block_release.load()) {
        std::this_thread::sleep_for(1ms);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"late\":true}", id);
}

// One fragment of exactly "n" bytes that is a JSON object; with "lead", a small whole reply first.
void transport_big(int32_t id, const char* line)
{
    if (json_get_int(line, "lead", 0) != 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    }
    const std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"pad\":\"";
    const size_t n = size_t(json_get_int(line, "n", 0));
    std::string text = head;
    // Leaves two bytes for the closing quote and brace, so n = 100 pads to 98 and ends at 100. n
    // must cover the head plus those two, 27 for a one-digit id; below 2 the unsigned subtraction
    // would wrap to a huge size.
    text.resize(n - 2, 'x');
    text += "\"}";
    debug_server_send_line(text.c_str());
}

// The null row marks the end, as the table is handed over without a count.
const DebugCommand kTransportRows[] = {
    {"test_echo", transport_echo},
    {"test_count", transport_count},
    {"test_block", transport_block},
    {"test_big", transport_big},
    {nullptr, nullptr},
};

class DebugTransport : public ServerTest {
protected:
    void SetUp() override
    {
        ServerTest::SetUp();
        debug_server_test_commands(kTransportRows);
        g_counted = 0;
        g_block_runs = 0;
        g_block_entered = false;
        g_block_release = false;
    }
    void TearDown() override
    {
        // A handler still looping in transport_block would keep its thread from finishing, so it
        // is released before the base class tears down.
        g_block_release = true;
        ServerTest::TearDown();
    }
    // Sends one request and parses the reply. A reply that does not parse is only a non-fatal
    // failure and the value is returned anyway, so callers check that a member exists before using
    // it. The message keeps 80 characters because some requests here run to 10000 bytes.
    Json ask(const std::string& request)
    {
        const std::string reply = debug_exchange(port_, request);
        Json v;
        EXPECT_TRUE(parses(reply, &v)) << "request: " << request.substr(0, 80);
        return v;
    }
};

// A missing id gives -1, which no request in these tests uses, so it cannot pass for a real one.
int64_t id_of(const Json& v)
{
    const Json* id = member(v, "id");
    return id != nullptr ? int64_t(id->number) : -1;
}

}  // namespace

TEST_F(DebugTransport, PingIsTheIoThreadsOwnAnswerOnlyForTheCmdPing)
{
    pump_.pause(true);  // the emulation thread answers nothing now
    // Each busy case below lasts the full time-out, so a short one keeps the three of them under
    // about a second.
    debug_server_test_set_reply_timeout_ms(300);
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"ping\",\"id\":5}\n"), kTransportPong);
    Json v;
    EXPECT_TRUE(parses(kTransportPong, &v));
    // The word alone is not ping: these wait for the emulation thread, which is not polling.
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"test_echo\",\"note\":\"ping\"}\n"), kTransportBusy);
    EXPECT_EQ(debug_exchange(port_, "ping\n"), kTransportBusy);
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"pings\"}\n"), kTransportBusy);
}

TEST_F(DebugTransport, RequestNamesIdsAndUnknownCommands)
{
    // The id cases show the conversions: quoted "7" reads as 7, true falls back to 0, and text
    // after the closing brace does not spoil the -3 before it.
    struct Case {
        const char* request;
        int64_t id;
        bool ok;
    } const cases[] = {
        {"test_echo\r\n", 0, true},  // a bare name, its carriage return dropped
        {"{\"cmd\":\"test_echo\",\"id\":12}\n", 12, true},
        {"{\"cmd\":\"test_echo\",\"id\":\"7\"}\n", 7, true},
        {"{\"cmd\":\"test_echo\",\"id\":true}\n", 0, true},
        {"{\"cmd\":\"test_echo\",\"id\":-3}trailing\r\n", -3, true},
        {"{\"cmd\":\"nope\",\"id\":3}\n", 3, false},
        {"{\"cmd\":\"TEST_ECHO\",\"id\":4}\n", 4, false},  // names are case-sensitive
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const Json v = ask(c.request);
        EXPECT_EQ(id_of(v), c.id);
        ASSERT_NE(member(v, "ok"), nullptr);
        EXPECT_EQ(member(v, "ok")->boolean, c.ok);
        if (c.ok) {
            // The handler sees the line without its line feed and carriage return.
            std::string line = c.request;
            // For "test_echo\r\n" the last other character is at index 8, so erasing from 9 leaves
            // the 9 bytes the handler should report. The word "trailing" in the -3 case stays and
            // is counted.
            line.erase(line.find_last_not_of("\r\n") + 1);
            ASSERT_NE(member(v, "len"), nullptr);
            EXPECT_EQ(size_t(member(v, "len")->number), line.size());
        } else {
            // The request goes out a second time because ask() returns only parsed values, and
            // here the exact text matters.
            EXPECT_EQ(debug_exchange(port_, c.request),
                      "{\"id\":" + std::to_string(c.id) + ",\"ok\":false,\"error\":\"unknown command\"}\n");
        }
    }
}

TEST_F(DebugTransport, AddressArgumentsReadAsHexadecimalText)
{
    // In the note case the result is 0, not the 0xFFFFFFFF default: the key counts as found
    // although no number follows it.
    struct Case {
        const char* args;
        const char* addr;
    } const cases[] = {
        {"\"addr\":1234", "0x000004D2"},        // a bare decimal keeps its value
        {"\"addr\":\"1234\"", "0x00001234"},    // quoted text is hexadecimal
        {"\"addr\":\"0x80010000\"", "0x80010000"},
        {"\"addr\":2147549184", "0x80010000"},
        {"\"note\":\"addr\",\"addr\":7", "0x00000000"},  // the first "addr" is the note's value
        {"\"addr\":\"123456789\"", "0xFFFFFFFF"},        // past 32 bits saturates
        {"\"other\":1", "0xFFFFFFFF"},                   // absent: the handler's default
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const Json v = ask(std::string("{\"cmd\":\"test_echo\",") + c.args + "}\n");
        ASSERT_NE(member(v, "addr"), nullptr);
        EXPECT_EQ(member(v, "addr")->text, c.addr);
    }
}

TEST_F(DebugTransport, EmptyLinesQuietCommandsAndUnfinishedLinesSendNothing)
{
    EXPECT_EQ(debug_exchange(port_, "\n"), "");
    EXPECT_EQ(debug_exchange(port_, "\r\n"), "");
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"synth_recurse\",\"id\":1}\n"), "");
    // The client stops sending before a line feed: nothing runs.
    const int fd = connect_loopback(port_);
    ASSERT_GE(fd, 0);
    // With no line feed, closing only the sending half ends the request yet leaves the socket
    // readable, so a wrongly sent reply would still show up.
    send_text(fd, "{\"cmd\":\"test_count\",\"id\":2}");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_eof(fd), "");
    ::close(fd);
    EXPECT_EQ(id_of(ask("{\"cmd\":\"test_count\",\"id\":3}\n")), 3);
    // Only the request with id 3 may count. A total of 2 would mean the unfinished line had run as
    // well.
    EXPECT_EQ(g_counted.load(), 1);
}

TEST_F(DebugTransport, ALineIsAtMost8191Bytes)
{
    // The 19 is the length of the JSON object, so the first request is 10000 bytes and gets cut at
    // 8191. In the second the carriage return is byte 8191, the last one kept, and dropping it
    // leaves 8190. The third has exactly 8191 bytes before its line feed, so nothing is lost.
    struct Case {
        std::string request;
        int64_t len;
    } const cases[] = {
        {"{\"cmd\":\"test_echo\"}" + std::string(10000 - 19, 'a'), 8191},  // no line feed at all
        {"{\"cmd\":\"test_echo\"}" + std::string(8190 - 19, 'a') + "\r" + std::string(100, 'b'), 8190},
        {"{\"cmd\":\"test_echo\"}" + std::string(8191 - 19, 'a') + "\nmore\n", 8191},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        const Json v = ask(c.request);
        ASSERT_NE(member(v, "len"), nullptr);
        EXPECT_EQ(int64_t(member(v, "len")->number), c.len);
    }
}

TEST_F(DebugTransport, AHandlerPastTheTimeOutGetsTheBusyReplyAndItsResultReachesNobody)
{
    debug_server_test_set_reply_timeout_ms(300);
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"test_block\",\"id\":1}\n"), kTransportBusy);
    Json busy;
    EXPECT_TRUE(parses(kTransportBusy, &busy));
    EXPECT_EQ(member(busy, "id"), nullptr);
    // The handler was already running when the time-out struck, unlike in the next test, where the
    // request never starts.
    ASSERT_TRUE(g_block_entered.load());

    // The next connection's request waits while the late handler still runs.
    debug_server_test_set_reply_timeout_ms(20000);
    std::string second;
    std::thread client([&] { second = debug_exchange(port_, "{\"cmd\":\"test_echo\",\"id\":8}\n"); });
    // Gives the client time to queue its request behind the blocked handler. On a slow machine the
    // release may come first; the checks still hold, but the overlap is not exercised.
    std::this_thread::sleep_for(200ms);
    g_block_release = true;
    client.join();
    Json v;
    ASSERT_TRUE(parses(second, &v));
    EXPECT_EQ(id_of(v), 8);
    // The first handler sends its "late" reply after the release. Id 8 without that field shows it
    // did not leak into the second connection.
    EXPECT_EQ(member(v, "late"), nullptr) << second;
    EXPECT_EQ(g_block_runs.load(), 1);
}

TEST_F(DebugTransport, ARequestThatTimedOutBeforeItRanIsDropped)
{
    pump_.pause(true);
    debug_server_test_set_reply_timeout_ms(200);
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"test_count\",\"id\":1}\n"), kTransportBusy);
    pump_.pause(false);
    // This answer proves that polling has resumed, so the zero below means the old request was
    // discarded and is not merely still waiting.
    EXPECT_EQ(id_of(ask("{\"cmd\":\"test_echo\",\"id\":2}\n")), 2);
    EXPECT_EQ(g_counted.load(), 0);
}

TEST_F(DebugTransport, AReplyOverTheLimitBecomesAnError)
{
    // Pins the real limit, 67108864 bytes, since the rest of the test runs with a smaller one.
    EXPECT_EQ(kDebugReplyMaxBytes, 64u << 20);
    const size_t max = 1u << 20;  // the same rule at a size the test can afford
    debug_server_test_set_reply_limit(max);
    // The buffer holds the reply, a line feed and a NUL: a fragment of max - 2 bytes is the largest.
    const std::string whole = debug_exchange(port_, "{\"cmd\":\"test_big\",\"id\":1,\"n\":" + std::to_string(max - 2) + "}\n");
    Json v;
    ASSERT_TRUE(parses(whole, &v));
    // The fragment's max - 2 bytes plus the line feed reach the client; the NUL takes buffer space
    // but is not sent.
    EXPECT_EQ(whole.size(), max - 1);
    // The fragment is max - 2 bytes, and taking off the 25-byte head and the two closing
    // characters leaves a pad of 1048547.
    EXPECT_EQ(member(v, "pad")->text.size(), max - 4 - std::string("{\"id\":1,\"ok\":true,\"pad\":\"").size());

    // The first size is one byte past the largest that fits and the second is longer than the
    // whole buffer. In the third, 19 + (max - 20) comes to max - 1, again one too many.
    const std::string over[] = {
        "{\"cmd\":\"test_big\",\"id\":2,\"n\":" + std::to_string(max - 1) + "}\n",
        "{\"cmd\":\"test_big\",\"id\":2,\"n\":" + std::to_string(max + 1) + "}\n",
        // It fits alone, but not after a first fragment of 19 bytes with its line feed.
        "{\"cmd\":\"test_big\",\"id\":2,\"lead\":1,\"n\":" + std::to_string(max - 2 - 19 + 1) + "}\n",
    };
    for (const std::string& request : over) {
        SCOPED_TRACE(request);
        // The error replaces the whole reply, so the small lead fragment that did fit must not
        // appear either.
        EXPECT_EQ(debug_exchange(port_, request), "{\"id\":2,\"ok\":false,\"error\":\"reply too large\"}\n");
    }
    // One byte less than the last failing case: 19 + (max - 21) is max - 2, and the final line
    // feed makes max - 1.
    EXPECT_EQ(debug_exchange(port_, "{\"cmd\":\"test_big\",\"id\":3,\"lead\":1,\"n\":" + std::to_string(max - 2 - 19) + "}\n").size(),
              max - 1);
}

TEST_F(DebugTransport, AClientLeavingBeforeItsReplyDoesNotEndTheProcess)
{
    for (const bool finish_first : {true, false, true}) {
        const int fd = connect_loopback(port_);
        ASSERT_GE(fd, 0);
        // 8 MiB is below the 64 MiB limit but more than socket buffers usually hold, so the server
        // is likely to be still sending when the client goes.
        send_text(fd, "{\"cmd\":\"test_big\",\"id\":1,\"n\":8388608}\n");
        if (finish_first) {
            ::shutdown(fd, SHUT_WR);  // the server sees the end first, then a reset: its sends fail with EPIPE
        } else {
            // Lingering for zero seconds makes close() drop the connection with a reset instead of
            // an orderly end.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        std::this_thread::sleep_for(20ms);
        ::close(fd);
    }
    // The server lives in the test's own process, so a SIGPIPE with its default action would have
    // ended the run before this request.
    EXPECT_EQ(id_of(ask("{\"cmd\":\"test_echo\",\"id\":4}\n")), 4);
}

TEST(DebugServerStart, ShutdownReturnsPromptlyWhateverTheIoThreadWaitsFor)
{
    // Each value parks the I/O thread in a different wait: for a connection, for the emulation
    // thread's reply, or for a client's line.
    enum class Scenario { Accept, Reply, Receive };
    for (const Scenario scenario : {Scenario::Accept, Scenario::Reply, Scenario::Receive}) {
        SCOPED_TRACE(int(scenario));
        debug_server_test_reset();
        const uint16_t port = free_loopback_port();
        debug_server_init(port);
        int listening = 0;
        debug_server_get_status(&listening, nullptr, nullptr);
        ASSERT_EQ(listening, 1);
        std::string waiting;
        std::thread client;
        int silent = -1;
        if (scenario == Scenario::Reply) {
            // Nothing polls: the I/O thread waits for the emulation thread.
            client = std::thread([&] { waiting = debug_exchange(port, "{\"cmd\":\"synth_recurse\",\"id\":1}\n"); });
        } else if (scenario == Scenario::Receive) {
            silent = connect_loopback(port);  // connected, and never sends its line
            ASSERT_GE(silent, 0);
        }
        std::this_thread::sleep_for(200ms);

        const auto start = std::chrono::steady_clock::now();
        debug_server_shutdown();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the stop waited for a client";
        if (client.joinable()) {
            client.join();
            // Stopping answers the waiting request with the busy reply instead of closing on it
            // silently.
            EXPECT_EQ(waiting, kTransportBusy);
        }
        if (silent >= 0) {
            ::close(silent);
        }
        debug_server_get_status(&listening, nullptr, nullptr);
        EXPECT_EQ(listening, 0);
        EXPECT_EQ(connect_loopback(port, 0ms), -1);
    }
    debug_server_test_reset();
}

TEST(DebugServerStart, ATakenPortLeavesTheServerNotListeningWithTheError)
{
    debug_server_test_reset();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the system picks a free one, and getsockname below reads it
    // back.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);

    testing::internal::CaptureStdout();
    debug_server_init(port);
    const std::string out = testing::internal::GetCapturedStdout();
    // Starting from -1 shows that the status call really filled in the values, as 0 is a valid
    // result for two of them.
    int listening = -1, reported_port = -1, error = -1;
    debug_server_get_status(&listening, &reported_port, &error);
    EXPECT_EQ(listening, 0);
    EXPECT_EQ(reported_port, port);
    EXPECT_EQ(error, EADDRINUSE);
    EXPECT_EQ(out, "kestravin: debug server bind(" + std::to_string(port) + ") FAILED\n");
    debug_server_poll();  // inert
    debug_server_shutdown();
    debug_server_test_reset();
    ::close(holder);
}

TEST(DebugServerStart, NeverStartedItIsInertAndStopsSafely)
{
    debug_server_test_reset();
    int listening = -1, port = -1, error = -1;
    debug_server_get_status(&listening, &port, &error);
    EXPECT_EQ(listening, 0);
    // The default port is reported even though nothing was started.
    EXPECT_EQ(port, 4370);
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(debug_server_is_connected());
    debug_server_poll();
    debug_server_send_line("nowhere");  // outside a command: ignored
    debug_server_shutdown();
    // The second call checks that stopping can be repeated.
    debug_server_shutdown();
}

namespace {

// Runs as an exit handler in the forked child. The relative name lands in the temporary directory
// because the child changes into it first.
void write_exit_origin()
{
    if (FILE* f = std::fopen("origin.txt", "w")) {
        std::fputs(psx_crash_trace_exit_origin(), f);
        std::fclose(f);
    }
}

}  // namespace

// quit acknowledges on its own connection, then the process ends through its exit handlers.
TEST(DebugServerStart, QuitAcknowledgesAndExitsWithZeroAsTcpQuit)
{
    debug_server_test_reset();
    test_support::TempDir dir;
    // Chosen before the fork so that parent and child agree on it.
    const uint16_t port = free_loopback_port();
    // Text left in the stdio buffers would be copied into the child and written a second time when
    // its normal exit flushes them.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) {
            // _exit skips the exit handlers, so this failure and the 124 below leave no origin.txt
            // and cannot be mistaken for a clean quit. It also keeps the child from running on
            // into the test framework.
            _exit(125);
        }
        std::atexit(write_exit_origin);
        debug_server_init(port);
        // The loop is bounded, so a child that never gets its quit ends by itself after a minute
        // or so.
        for (int i = 0; i < 60000; ++i) {
            debug_server_poll();
            std::this_thread::sleep_for(1ms);
        }
        _exit(124);
    }
    const std::string reply = debug_exchange(port, "{\"cmd\":\"quit\",\"id\":9}\n");
    int status = 0;
    // Waiting first guarantees that the exit handler has finished writing origin.txt before it is
    // read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(reply, "{\"id\":9,\"ok\":true}\n");
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test_support::read_file(dir / "origin.txt"), "tcp_quit");
}
