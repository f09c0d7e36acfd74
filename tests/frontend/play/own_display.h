// A virtual X display of the test's own (Xvfb on a free display number), so that the windows,
// screenshots and key presses of one test never meet another test's; and what a test does there:
// finds a process's window, sends it key presses as the X server delivers them, and reads its
// picture.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace play_test {

class OwnDisplay {
public:
    // Starts the server with one screen of `screen` ("WxHxDEPTH"); `name` stays empty when it
    // could not be started.
    explicit OwnDisplay(const char* screen = "640x480x24");
    ~OwnDisplay();
    OwnDisplay(const OwnDisplay&) = delete;
    OwnDisplay& operator=(const OwnDisplay&) = delete;

    std::string name;   // ":N"
    std::string error;  // why it could not be started

private:
    pid_t pid_ = -1;
};

// The screen of a window, as 0xRRGGBB.
struct Shot {
    std::vector<uint32_t> rgb;
    int w = 0, h = 0;
};

// One client connection to a display.
class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool ok() const { return display_ != nullptr; }
    // The mapped top-level window that the process `pid` made (by its _NET_WM_PID), or 0.
    unsigned long window_of(pid_t pid);
    // Presses or releases the key of an X keysym (XK_Right, ...) in `window`.
    void key(unsigned long window, unsigned long keysym, bool down);
    // The window's picture; false when it cannot be read (the window has gone).
    bool shot(unsigned long window, Shot* out);

private:
    void* display_ = nullptr;  // Display*, kept out of this header
};

}  // namespace play_test
