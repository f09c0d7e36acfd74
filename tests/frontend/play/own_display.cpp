/*
 * Runs a private X server as a child process and talks to it as an ordinary client. The server
 * reports its display number over a pipe, which becomes the name an XClient connects with. A
 * client then finds a process's window by pid, and that window id is what the key and picture
 * calls take. These calls use the connection unchecked, so ok() must be true first. Destroy
 * clients before the server they use, since Xlib's default handling of a broken connection exits
 * the process.
 */
#include "tests/frontend/play/own_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace play_test {

namespace {

Display* as_display(void* d) { return static_cast<Display*>(d); }

// A window that goes away while it is read is no reason to end the test program (Xlib's own
// handler exits); the read then reports failure.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

OwnDisplay::OwnDisplay(const char* screen)
{
    int fds[2];
    if (pipe(fds) != 0) {
        error = "pipe failed";
        return;
    }
    // The server tells its display number on the pipe once it takes connections. It must not reset
    // when its last client leaves: it would refuse the next one meanwhile.
    const std::string fd = std::to_string(fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
               "-noreset", static_cast<char*>(nullptr));
        // Reached only when execlp fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // With the parent's write end closed, a dying server leaves no writer, so read returns 0 at
    // once instead of the loop waiting out its 30 seconds.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        error = "fork failed";
        return;
    }
    std::string number;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms timeout lets the loop recheck its deadline while the server is silent.
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char c = 0;
        if (read(fds[0], &c, 1) != 1) {
            break;  // the server ended (Xvfb missing or failed)
        }
        // Only the newline completes the number: "12" and then a newline gives ":12", while digits
        // cut off by an exit or the deadline leave the name empty.
        if (c == '\n') {
            name = ":" + number;
            break;
        }
        number += c;
    }
    close(fds[0]);
    if (name.empty()) {
        error = "Xvfb did not start (scripts/setup installs it)";
    }
}

OwnDisplay::~OwnDisplay()
{
    // After a failed fork pid_ is -1, and kill(-1) would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str()))
{
    // The handler is process-wide, so it covers every Xlib connection in the program.
    XSetErrorHandler(ignore_x_error);
}

XClient::~XClient()
{
    if (display_ != nullptr) {
        XCloseDisplay(as_display(display_));
    }
}

unsigned long XClient::window_of(pid_t pid)
{
    Display* d = as_display(display_);
    // True means look up without creating: None says no client has ever named this property here,
    // so no window can match.
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", True);
    if (wm_pid == None) {
        return 0;
    }
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
        return 0;
    }
    Window found = 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) {
            continue;
        }
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(d, children[i], wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            // Xlib returns format 32 items as C longs, even where a long has 64 bits.
            if (format == 32 && items == 1 && pid_t(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found = children[i];
            }
            XFree(data);
        }
    }
    if (children != nullptr) {
        XFree(children);
    }
    return found;
}

void XClient::key(unsigned long window, unsigned long keysym, bool down)
{
    Display* d = as_display(display_);
    XKeyEvent e{};
    e.type = down ? KeyPress : KeyRelease;
    e.display = d;
    e.window = window;
    e.root = DefaultRootWindow(d);
    e.same_screen = True;
    e.time = CurrentTime;
    e.keycode = XKeysymToKeycode(d, keysym);
    XEvent ev{};
    ev.xkey = e;
    XSendEvent(d, window, True, down ? KeyPressMask : KeyReleaseMask, &ev);
    // Waits until the server has handled the event, so an error for a vanished window arrives
    // here.
    XSync(d, False);
}

bool XClient::shot(unsigned long window, Shot* out)
{
    Display* d = as_display(display_);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, window, &a) || a.width <= 0 || a.height <= 0) {
        return false;
    }
    XImage* img = XGetImage(d, window, 0, 0, unsigned(a.width), unsigned(a.height), AllPlanes, ZPixmap);
    if (img == nullptr) {
        return false;
    }
    out->w = a.width;
    out->h = a.height;
    out->rgb.resize(size_t(a.width) * size_t(a.height));
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            // Rows are stored top to bottom: at width 640, pixel (3, 2) lands at index 1283.
            out->rgb[size_t(y) * size_t(a.width) + size_t(x)] = uint32_t(XGetPixel(img, x, y) & 0xFFFFFF);
        }
    }
    XDestroyImage(img);
    return true;
}

}  // namespace play_test
