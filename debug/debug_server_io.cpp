// The debug server's transport: the listening socket on 127.0.0.1, the I/O thread that serves one
// connection at a time, the hand-off of each request to the emulation thread inside
// debug_server_poll, and the reply buffer the handlers append to.
//
// Hand-off: the I/O thread posts a line (state 1) under a generation number and waits; the poll
// copies it out, runs the handler without the lock, and flags the reply ready (state 2) only if
// that same generation is still waiting. A request that timed out is dropped (state 0), so a
// late handler can never answer a later connection. The ready reply's buffer is swapped out to
// the I/O thread, which sends it without holding the lock, so a slow client never stalls a poll.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>

#include "debug/crash_trace.h"
#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "debug/debug_trace.h"
#include "debug/fn_trace.h"
#include "debug/frame_history.h"
#include "debug/pc_probe.h"
#include "debug/phase_sampler.h"
#include "debug/ram_read_watch.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/starvation_ring.h"
#include "runtime/recompiled/fntrace.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultPort = 4370;
constexpr int kBacklog = 16;
constexpr size_t kRequestBytes = 8192;  // 8,191 characters and a NUL
constexpr size_t kNameBytes = 64;
constexpr uint32_t kReplyWaitMs = 30000;
constexpr size_t kReplyStartBytes = 65536;
constexpr size_t kFormatBytes = 65536;
constexpr size_t kSendPieceBytes = 1048576;
constexpr int kSendTimeoutMs = 2000;
constexpr int64_t kSendTotalMs = 15000;
// A client that connects and never finishes its line would hold the one connection for ever.
constexpr int64_t kReceiveTotalMs = 15000;
// After the reply, what the client still sends is read and dropped for this long, so closing
// with unread input does not reset the connection before the client has read the reply.
constexpr int64_t kDrainMs = 250;
constexpr int kSliceMs = 100;
constexpr int kAcceptRetryMs = 5;

const char kBusyReply[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
const char kPongReply[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

// Socket state.
std::atomic<int> s_listen{-1};
int s_port = kDefaultPort;
std::atomic<int> s_listen_err{0};
int s_client = -1;
std::atomic<uint64_t> s_tcp_send_stall_ms{0};
bool s_started = false;

// Hand-off, guarded by s_io_mutex. The objects live as long as the process: the I/O thread may
// still be blocked on them while exit handlers run.
std::mutex* s_io_mutex = nullptr;
std::condition_variable* s_io_req_cv = nullptr;
std::condition_variable* s_io_resp_cv = nullptr;
std::condition_variable* s_io_sent_cv = nullptr;  // a request's connection is finished
char s_io_req[kRequestBytes];
int s_io_state = 0;           // 0 idle, 1 request pending, 2 reply ready
uint64_t s_io_gen = 0;        // generation of the request posted last
uint64_t s_io_taken_gen = 0;  // generation the poll picked up last
uint64_t s_io_sent_gen = 0;   // generation whose connection was finished last
std::atomic<bool> s_io_running{false};
std::thread* s_io_thread = nullptr;
std::atomic<uint32_t> s_reply_wait_ms{kReplyWaitMs};
std::atomic<size_t> s_reply_limit{kDebugReplyMaxBytes};
std::atomic<const DebugCommand*> s_test_commands{nullptr};

// The reply being built (emulation thread only) and the one being sent (I/O thread only, from
// the moment it is flagged ready until its connection is finished).
char* s_resp_buf = nullptr;
size_t s_resp_cap = 0;
size_t s_resp_len = 0;
const char* s_resp_fault = nullptr;  // why a fragment was dropped: the reply becomes this error
char* s_out_buf = nullptr;
size_t s_out_cap = 0;
size_t s_out_len = 0;
bool s_in_command = false;
int32_t s_cmd_id = 0;
uint64_t s_cmd_gen = 0;
// Emulation-thread scratch, not on the stack: polls may run on a guest fiber's small stack.
char s_poll_line[kRequestBytes];
char s_format_buf[kFormatBytes];

int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

void reply_append(const char* text, size_t n)
{
    if (s_resp_fault != nullptr) {
        return;  // the reply is already an error
    }
    const size_t limit = s_reply_limit.load();
    if (n > limit) {
        s_resp_fault = "reply too large";
        return;
    }
    const size_t need = s_resp_len + n + 2;  // the fragment, a line feed and a NUL
    if (need > s_resp_cap) {
        size_t cap = s_resp_cap != 0 ? s_resp_cap : kReplyStartBytes;
        while (cap < need) {
            if (cap > limit / 2) {
                s_resp_fault = "reply too large";
                return;
            }
            cap *= 2;
        }
        char* grown = static_cast<char*>(std::realloc(s_resp_buf, cap));
        if (grown == nullptr) {
            s_resp_fault = "oom";
            return;
        }
        s_resp_buf = grown;
        s_resp_cap = cap;
    }
    std::memcpy(s_resp_buf + s_resp_len, text, n);
    s_resp_len += n;
    s_resp_buf[s_resp_len++] = '\n';
    s_resp_buf[s_resp_len] = '\0';
}

// The command name of a request: the "cmd" value, else the line itself (a bare "gpu_state").
void request_name(const char* line, char (&name)[kNameBytes])
{
    if (json_get_str(line, "cmd", name) != nullptr) {
        return;
    }
    size_t n = std::strlen(line);
    n = n < kNameBytes - 1 ? n : kNameBytes - 1;
    while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == ' ' || line[n - 1] == '\t')) {
        --n;
    }
    std::memcpy(name, line, n);
    name[n] = '\0';
}

void run_request(const char* line)
{
    if (line[0] == '\0') {
        return;  // an empty line runs nothing: the connection closes without data
    }
    char name[kNameBytes];
    request_name(line, name);
    s_cmd_id = json_get_int(line, "id", 0);
    const DebugCommand* command = debug_command_find(name);
    if (command == nullptr) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", s_cmd_id, "unknown command");
        return;
    }
    ls_suppress_begin();
    command->handler(s_cmd_id, line);
    ls_suppress_end();
}

// Flags the reply of request `gen` ready when that request still waits; false when it does not
// (it timed out, or the server stopped).
bool hand_over_reply(uint64_t gen)
{
    if (s_resp_fault != nullptr) {
        const char* fault = s_resp_fault;
        s_resp_fault = nullptr;
        s_resp_len = 0;
        debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", s_cmd_id, fault);
    }
    std::lock_guard<std::mutex> lock(*s_io_mutex);
    if (s_io_state != 1 || s_io_gen != gen) {
        return false;
    }
    std::swap(s_resp_buf, s_out_buf);
    std::swap(s_resp_cap, s_out_cap);
    s_out_len = s_resp_len;
    s_resp_len = 0;
    s_io_state = 2;
    s_io_resp_cv->notify_all();
    return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Waits up to `ms` for input on `fd`; false on a timeout or an error.
bool readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    return r > 0;
}

// Reads the request line into `buf` as a C string: up to the first line feed (a carriage return
// before it dropped) or 8,191 bytes. False when the client closes, fails or dawdles first.
bool receive_line(int fd, char* buf)
{
    const Clock::time_point start = Clock::now();
    size_t have = 0;
    const char* lf = nullptr;
    while (lf == nullptr && have < kRequestBytes - 1) {
        if (!s_io_running.load() || ms_since(start) >= kReceiveTotalMs) {
            return false;
        }
        if (!readable(fd, kSliceMs)) {
            continue;
        }
        const ssize_t got = ::recv(fd, buf + have, kRequestBytes - 1 - have, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        lf = static_cast<const char*>(std::memchr(buf + have, '\n', size_t(got)));
        have += size_t(got);
    }
    size_t len = lf != nullptr ? size_t(lf - buf) : have;
    if (len > 0 && buf[len - 1] == '\r') {
        --len;
    }
    buf[len] = '\0';
    return true;
}

void send_all(int fd, const char* data, size_t len)
{
    const Clock::time_point start = Clock::now();
    const timeval timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    size_t sent = 0;
    while (sent < len && ms_since(start) < kSendTotalMs) {
        const size_t piece = len - sent < kSendPieceBytes ? len - sent : kSendPieceBytes;
        // MSG_NOSIGNAL: a client that has gone away must not end the process with SIGPIPE.
        const ssize_t n = ::send(fd, data + sent, piece, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        sent += size_t(n);
        starvation_watchdog_heartbeat();
    }
    s_tcp_send_stall_ms.fetch_add(uint64_t(ms_since(start)));
}

void finish_connection(int fd)
{
    ::shutdown(fd, SHUT_WR);
    const Clock::time_point start = Clock::now();
    char sink[4096];
    while (ms_since(start) < kDrainMs && readable(fd, kSliceMs)) {
        if (::recv(fd, sink, sizeof sink, 0) <= 0) {
            break;
        }
    }
    ::close(fd);
}

// Serves one connection; the generation of the request it posted, else 0.
uint64_t serve(int fd)
{
    static char line[kRequestBytes];
    if (!receive_line(fd, line)) {
        return 0;  // closed before a line feed: nothing runs, nothing is sent
    }
    char cmd[kNameBytes];
    if (json_get_str(line, "cmd", cmd) != nullptr && std::strcmp(cmd, "ping") == 0) {
        send_all(fd, kPongReply, sizeof kPongReply - 1);
        return 0;
    }
    std::unique_lock<std::mutex> lock(*s_io_mutex);
    std::memcpy(s_io_req, line, std::strlen(line) + 1);
    s_io_state = 1;
    const uint64_t gen = ++s_io_gen;
    s_io_req_cv->notify_all();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(s_reply_wait_ms.load());
    s_io_resp_cv->wait_until(lock, deadline, [] { return s_io_state == 2 || !s_io_running.load(); });
    const bool ready = s_io_state == 2;
    s_io_state = 0;  // answered, or dropped: a late handler finds nothing waiting
    lock.unlock();
    if (ready) {
        send_all(fd, s_out_buf, s_out_len);
    } else {
        send_all(fd, kBusyReply, sizeof kBusyReply - 1);
    }
    return gen;
}

void io_thread_main(int listen_fd)
{
    while (s_io_running.load()) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!s_io_running.load()) {
                break;
            }
            sleep_ms(kAcceptRetryMs);
            continue;
        }
        const uint64_t gen = serve(fd);
        finish_connection(fd);
        if (gen != 0) {
            std::lock_guard<std::mutex> lock(*s_io_mutex);
            s_io_sent_gen = gen;
            s_io_sent_cv->notify_all();
        }
    }
}

void listen_failed(int fd, int error)
{
    s_listen_err.store(error);
    psx_log("debug server bind(%d) FAILED", s_port);
    ::close(fd);
}

// PSX_RECORD_FRAME names the host frame whose accesses the recorder keeps.
void arm_frame_recorder_from_env()
{
    const char* text = psx_env_get("PSX_RECORD_FRAME");
    if (text != nullptr && text[0] != '\0') {
        ram_read_watch_arm_frame(std::strtoll(text, nullptr, 0));
    }
}

// The mutex, the conditions and the reply buffer; all or none.
bool create_hand_off()
{
    s_io_mutex = new (std::nothrow) std::mutex;
    s_io_req_cv = new (std::nothrow) std::condition_variable;
    s_io_resp_cv = new (std::nothrow) std::condition_variable;
    s_io_sent_cv = new (std::nothrow) std::condition_variable;
    s_resp_buf = static_cast<char*>(std::malloc(kReplyStartBytes));
    if (s_io_mutex && s_io_req_cv && s_io_resp_cv && s_io_sent_cv && s_resp_buf) {
        s_resp_cap = kReplyStartBytes;
        return true;
    }
    delete s_io_mutex;
    delete s_io_req_cv;
    delete s_io_resp_cv;
    delete s_io_sent_cv;
    std::free(s_resp_buf);
    s_io_mutex = nullptr;
    s_io_req_cv = s_io_resp_cv = s_io_sent_cv = nullptr;
    s_resp_buf = nullptr;
    return false;
}

}  // namespace

void debug_server_init(int port)
{
    if (s_started) {
        return;  // no restart
    }
    s_started = true;
    if (port > 0) {
        s_port = port;
    }
    arm_frame_recorder_from_env();
    // The environment's watches and probes hold even when the socket cannot be had.
    ram_read_watch_from_env();
    pc_probe_arm_from_env();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        s_listen_err.store(errno);
        psx_log("debug server socket() FAILED");
        return;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (s_port > 65535) {
        listen_failed(fd, EINVAL);
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(s_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from another machine
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, kBacklog) != 0) {
        listen_failed(fd, errno);
        return;
    }
    s_listen.store(fd);
    psx_log("debug server LISTENING on 127.0.0.1:%d", s_port);

    std::error_code ec;
    const std::filesystem::path here = std::filesystem::current_path(ec);
    debug_output_folder_set(ec ? std::string() : here.string());

    debug_trace_start();
    if (!frame_history_start()) {
        psx_log("debug server: no memory for the frame history");
    }
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    if (!fn_trace_start()) {
        psx_log("debug server: no memory for the function trace");
    }
    phase_sampler_start();

    if (create_hand_off()) {
        s_io_running.store(true);
        try {
            s_io_thread = new std::thread(io_thread_main, fd);
            pthread_setname_np(s_io_thread->native_handle(), "psx-dbg-io");
        } catch (...) {
            s_io_thread = nullptr;
            s_io_running.store(false);
        }
    }
}

void debug_server_poll()
{
    starvation_watchdog_heartbeat();
    if (s_io_mutex == nullptr || s_in_command) {
        return;
    }
    uint64_t gen = 0;
    {
        std::lock_guard<std::mutex> lock(*s_io_mutex);
        if (s_io_state != 1 || s_io_taken_gen == s_io_gen) {
            return;
        }
        gen = s_io_taken_gen = s_io_gen;
        std::memcpy(s_poll_line, s_io_req, kRequestBytes);
    }
    s_resp_len = 0;
    s_resp_fault = nullptr;
    s_cmd_id = 0;
    s_cmd_gen = gen;
    s_in_command = true;
    run_request(s_poll_line);
    hand_over_reply(gen);
    s_in_command = false;
}

void debug_server_reply_now()
{
    if (!s_in_command || s_io_mutex == nullptr) {
        return;
    }
    const uint64_t gen = s_cmd_gen;
    if (!hand_over_reply(gen)) {
        return;
    }
    std::unique_lock<std::mutex> lock(*s_io_mutex);
    s_io_sent_cv->wait_for(lock, std::chrono::milliseconds(kSendTotalMs + kReceiveTotalMs),
                           [gen] { return s_io_sent_gen >= gen || !s_io_running.load(); });
}

void debug_server_send_line(const char* text)
{
    if (s_in_command && text != nullptr) {
        reply_append(text, std::strlen(text));
    }
}

void debug_server_send_fmt(const char* format, ...)
{
    if (!s_in_command || format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(s_format_buf, sizeof s_format_buf, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) < sizeof s_format_buf) {
        reply_append(s_format_buf, size_t(n));
    } else if (n >= 0 && size_t(n) > s_reply_limit.load()) {
        reply_append(nullptr, size_t(n));  // refused for its size before anything is allocated
    } else if (n >= 0) {
        char* heap = static_cast<char*>(std::malloc(size_t(n) + 1));
        if (heap == nullptr) {
            s_resp_fault = s_resp_fault != nullptr ? s_resp_fault : "oom";
        } else {
            std::vsnprintf(heap, size_t(n) + 1, format, again);
            reply_append(heap, size_t(n));
            std::free(heap);
        }
    }
    va_end(again);
}

void debug_server_shutdown()
{
    s_io_running.store(false);
    const int fd = s_listen.exchange(-1);
    if (fd >= 0) {
        // Wakes an accept() that is blocked on it; closing alone does not on Linux.
        ::shutdown(fd, SHUT_RDWR);
    }
    if (s_io_thread != nullptr) {
        {
            std::lock_guard<std::mutex> lock(*s_io_mutex);
            s_io_resp_cv->notify_all();
            s_io_sent_cv->notify_all();
        }
        s_io_thread->join();
        delete s_io_thread;
        s_io_thread = nullptr;
    }
    // Closed only once the thread is gone, so its accept never sees the number reused.
    if (fd >= 0) {
        ::close(fd);
    }
    if (s_client >= 0) {
        ::close(s_client);
        s_client = -1;
    }
}

void debug_server_get_status(int* listening, int* port, int* last_error)
{
    if (listening != nullptr) {
        *listening = s_listen.load() >= 0 ? 1 : 0;
    }
    if (port != nullptr) {
        *port = s_port;
    }
    if (last_error != nullptr) {
        *last_error = s_listen_err.load();
    }
}

bool debug_server_is_connected() { return s_client >= 0; }

uint64_t debug_server_get_tcp_stall_ms() { return s_tcp_send_stall_ms.load(); }

const DebugCommand* debug_command_find(const char* name)
{
    for (const DebugCommand* row = debug_command_table(); row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->handler != nullptr ? row : nullptr;
        }
    }
    for (const DebugCommand* row = s_test_commands.load(); row != nullptr && row->name != nullptr; ++row) {
        if (std::strcmp(row->name, name) == 0) {
            return row->handler != nullptr ? row : nullptr;
        }
    }
    return nullptr;
}

void dbg_cmd_quit(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    debug_server_reply_now();
    psx_crash_trace_set_exit_origin("tcp_quit");
    debug_server_shutdown();
    // exit, not _Exit: the exit handlers flush the memory cards and write the report.
    std::exit(0);
}

void dbg_cmd_synth_recurse(int32_t, const char*) {}

void debug_server_test_set_reply_timeout_ms(uint32_t ms) { s_reply_wait_ms.store(ms); }

void debug_server_test_set_reply_limit(size_t bytes) { s_reply_limit.store(bytes); }

void debug_server_test_commands(const DebugCommand* rows) { s_test_commands.store(rows); }

void debug_server_test_reset()
{
    debug_server_shutdown();
    delete s_io_mutex;
    delete s_io_req_cv;
    delete s_io_resp_cv;
    delete s_io_sent_cv;
    s_io_mutex = nullptr;
    s_io_req_cv = s_io_resp_cv = s_io_sent_cv = nullptr;
    std::free(s_resp_buf);
    std::free(s_out_buf);
    s_resp_buf = s_out_buf = nullptr;
    s_resp_cap = s_resp_len = s_out_cap = s_out_len = 0;
    s_resp_fault = nullptr;
    s_in_command = false;
    s_io_state = 0;
    s_io_gen = s_io_taken_gen = s_io_sent_gen = s_cmd_gen = 0;
    s_port = kDefaultPort;
    s_listen_err.store(0);
    s_tcp_send_stall_ms.store(0);
    s_reply_wait_ms.store(kReplyWaitMs);
    s_reply_limit.store(kDebugReplyMaxBytes);
    s_test_commands.store(nullptr);
    s_started = false;
    debug_output_folder_set(std::string());
    debug_trace_test_reset();
    fn_trace_reset_for_test();
    debug_run_control_test_reset();
}
