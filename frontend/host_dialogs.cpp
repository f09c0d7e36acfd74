/*
 * Puts launch messages in front of the user and asks on the terminal for a file. A notice is
 * written to standard error before the blocking SDL box, so its text is out even if no box
 * appears. The file prompt repeats around read_terminal_line until it gets an existing regular
 * file, an empty answer, end of input or a stop request.
 */
#include "frontend/host_dialogs.h"

#include <poll.h>
#include <unistd.h>

#include <SDL.h>

#include <cerrno>
#include <cstdio>

#include "frontend/host_signals.h"
#include "frontend/launch.h"
#include "frontend/runtime_paths.h"

namespace fs = std::filesystem;

void launch_notice(HostBoxIcon icon, const char* title, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", title, text.c_str());
    std::fflush(stderr);
    if (g_headless) {
        return;
    }
    const Uint32 flags =
        icon == HostBoxIcon::Warning ? SDL_MESSAGEBOX_WARNING : SDL_MESSAGEBOX_INFORMATION;
    SDL_ShowSimpleMessageBox(flags, title, text.c_str(), nullptr);
}

void launcher_warning(const char* title, const std::string& text)
{
    launch_notice(HostBoxIcon::Warning, title, text);
}

namespace {

enum class LineResult { Line, End, Stopped };

// One line from standard input, read so that a stop request ends the wait.
LineResult read_terminal_line(std::string& line)
{
    line.clear();
    for (;;) {
        if (host_stop_requested()) {
            return LineResult::Stopped;
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        // The wait is cut to 100 ms so that the loop gets back to the stop check even when nothing
        // is typed.
        const int ready = poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) {
            return LineResult::End;
        }
        if (ready <= 0) {
            continue;
        }
        char c;
        // Reading one byte at a time leaves what follows the newline in the descriptor for the
        // next call.
        const ssize_t n = read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Text cut off by end of input without a newline still counts as a line; End means
            // nothing was typed.
            return line.empty() ? LineResult::End : LineResult::Line;
        }
        if (c == '\n') {
            return LineResult::Line;
        }
        line += c;
    }
}

}  // namespace

bool pick_runtime_file(const std::string& title, const std::vector<PickerFilter>& filters,
                       fs::path& out, const char* option)
{
    if (g_headless || !isatty(STDIN_FILENO)) {
        std::fprintf(stderr,
                     g_headless ? "kestravin: headless — cannot prompt for '%s'.\n"
                                : "kestravin: no terminal to ask on for '%s' (standard input is not a terminal).\n",
                     title.c_str());
        std::fprintf(stderr, "  Supply it on the command line:  %s <path>   (or set it in game.toml).\n", option);
        std::fflush(stderr);
        return false;
    }
    const char* kind = filters.empty() ? "a file" : filters.front().label;
    std::string line;
    for (;;) {
        std::fprintf(stderr, "%s\n  Path of %s (nothing to cancel): ", title.c_str(), kind);
        std::fflush(stderr);
        if (read_terminal_line(line) != LineResult::Line) {
            std::fputc('\n', stderr);
            return false;
        }
        // Terminals add blanks around pasted or dropped paths.
        line = trim_copy(line);
        if (line.empty()) {
            return false;
        }
        // With an error_code a failed lookup gives false instead of throwing, so the user is
        // simply asked again.
        std::error_code ec;
        if (fs::is_regular_file(line, ec)) {
            // Remembered choices must not depend on the directory the next run starts in.
            const fs::path abs = fs::absolute(fs::path(line), ec);
            // If the absolute form cannot be built, the path is handed back as typed.
            out = ec ? fs::path(line) : abs;
            return true;
        }
        std::fprintf(stderr, "  No such file: %s\n", line.c_str());
    }
}
