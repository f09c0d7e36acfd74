// The loopback harness of the debug-server tests: a free port, a client that sends one request
// and reads until the server closes, a pump thread playing the emulation thread, and a fixture
// that starts the server in a scratch working folder and resets it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "debug/debug_command.h"
#include "debug/debug_server.h"
#include "tests/support/json_check.h"
#include "tests/support/temp_files.h"

namespace debug_test {

namespace fs = std::filesystem;
using test_support::Json;

// A port nobody listens on right now (the kernel's choice for a bind to port 0).
// A guest word as the replies print it: "0x" and eight upper-case digits.
inline std::string hex8(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

inline uint16_t free_loopback_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

// A connected client socket, or -1 when nothing accepts within `wait`.
inline int connect_loopback(uint16_t port, std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            // A reply that never ends fails the test instead of hanging it.
            const timeval limit{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            return fd;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

inline bool send_text(int fd, const std::string& text)
{
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += size_t(n);
    }
    return true;
}

inline std::string read_to_eof(int fd)
{
    std::string all;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            return all;
        }
        all.append(buf, size_t(n));
    }
}

// Sends `request` as it is and returns everything the server sends before it closes.
inline std::string debug_exchange(uint16_t port, const std::string& request)
{
    const int fd = connect_loopback(port);
    if (fd < 0) {
        return "<no connection>";
    }
    send_text(fd, request);
    std::string reply = read_to_eof(fd);
    ::close(fd);
    return reply;
}

// The reply as JSON; a failure names what is wrong with it.
inline ::testing::AssertionResult parses(const std::string& reply, Json* value)
{
    std::string error;
    if (!test_support::JsonReader::parse(reply, value, &error)) {
        return ::testing::AssertionFailure() << error << "\n" << reply.substr(0, 300);
    }
    return ::testing::AssertionSuccess();
}

// The member `key` of an object, or null when it has none.
inline const Json* member(const Json& object, const char* key)
{
    const auto it = object.fields.find(key);
    return it == object.fields.end() ? nullptr : &it->second;
}

// Plays the emulation thread: polls the server until stopped; paused, it polls nothing.
class Pump {
public:
    ~Pump() { stop(); }
    void start()
    {
        running_ = true;
        thread_ = std::thread([this] {
            while (running_.load()) {
                if (!paused_.load()) {
                    debug_server_poll();
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    void pause(bool on) { paused_ = on; }

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> paused_{false};
    std::thread thread_;
};

// The server started on a free port in a scratch working folder, with a pump running.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_cwd_ = fs::current_path();
        fs::current_path(dir_.path());
        for (int attempt = 0; attempt < 5 && !listening(); ++attempt) {
            debug_server_test_reset();
            port_ = free_loopback_port();
            debug_server_init(port_);
        }
        ASSERT_TRUE(listening()) << "no free loopback port";
        pump_.start();
    }
    void TearDown() override
    {
        pump_.stop();
        debug_server_test_reset();
        fs::current_path(saved_cwd_);
    }
    // Sends one request line and returns the reply read as JSON (a failure when it is not JSON).
    Json ask(const std::string& request)
    {
        Json value;
        const std::string reply = debug_exchange(port_, request + "\n");
        EXPECT_TRUE(parses(reply, &value)) << request;
        return value;
    }
    static bool listening()
    {
        int on = 0;
        debug_server_get_status(&on, nullptr, nullptr);
        return on == 1;
    }

    test_support::TempDir dir_;
    fs::path saved_cwd_;
    uint16_t port_ = 0;
    Pump pump_;
};

}  // namespace debug_test
