/*
 * Turns argv into a LaunchCommandLine and builds the usage text, both from one table, kOptions, so
 * that an option's spelling, help and effect stay together. The parser looks an argument up in the
 * table and passes its index `i` by reference to the option's handler, which stores the value and
 * leaves `i` on the last argument it consumed; the loop's own increment then steps past it.
 * Handlers rely on the parser having checked that a value follows. The file system is consulted
 * just to decide where an unquoted path ends.
 */
#include "frontend/launch_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/runtime_paths.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace {

// An empty argument is fine here: its terminator fails the first test, so arg[1] is not read.
bool starts_with_dashes(const char* arg) { return arg[0] == '-' && arg[1] == '-'; }

// A path value may have been split at its blanks by a shell or launcher that did not quote it:
// the longest run of following arguments that, joined with blanks, names something that exists
// wins. Joining stops before the next "--" option. Moves `i` to the last argument consumed.
std::string rejoin_path(int argc, char** argv, int& i)
{
    // The option's own index, so the value begins at k + 1. The parser calls a handler that takes
    // a value after checking k + 1 < argc, which is why that element is read here without a test.
    const int k = i;
    std::string candidate;
    std::string best;
    int best_index = k + 1;
    for (int j = k + 1;; ++j) {
        if (!candidate.empty()) {
            candidate += ' ';
        }
        candidate += argv[j];
        // The search goes on after a hit, so a folder "My" does not hide a file "My Game.cue". For
        // `--disc My Game.cue --headless` it tries "My", then "My Game.cue", and stops before
        // --headless; if the second exists, best_index ends as k + 2.
        if (runtime_path_exists(candidate)) {
            best = candidate;
            best_index = j;
        }
        // A single dash does not end the value, because names such as "Game - Disc 1.cue" contain
        // one as a word of its own.
        if (j + 1 == argc || starts_with_dashes(argv[j + 1])) {
            break;
        }
    }
    // No joining names anything that exists: take the first word alone and leave the others to the
    // parser as separate arguments.
    if (best.empty()) {
        best = argv[k + 1];
        best_index = k + 1;
    }
    i = best_index;
    return best;
}

// Taking the array by reference keeps its size known, so snprintf cuts a value longer than
// NETPLAY_ADDRESS_MAX and still terminates it.
void copy_field(char (&field)[NETPLAY_ADDRESS_MAX + 1], const char* value)
{
    std::snprintf(field, sizeof field, "%s", value);
}

// One option: its value's name in the usage (null: it takes none), its line of help, and what it
// does. `i` is the option's index; a handler moves it past what the value consumed.
struct CliOption {
    const char* name;
    // Null or not also tells the parser whether another argument must follow, so it has to agree
    // with what `apply` consumes.
    const char* value;
    const char* help;
    void (*apply)(int argc, char** argv, int& i, LaunchCommandLine& out);
};

// The match is case-sensitive: "OpenGL" leaves -1 in place, or whatever an earlier --renderer
// chose.
void set_renderer(const char* word, LaunchCommandLine& out)
{
    // Any other word leaves the choice as it was.
    if (std::strcmp(word, "software") == 0) {
        out.renderer = 0;
    } else if (std::strcmp(word, "opengl") == 0) {
        out.renderer = 1;
    } else if (std::strcmp(word, "vulkan") == 0) {
        out.renderer = 2;
    }
}

// Table order is the order of the help text. An entry with a value must advance `i` at least once,
// and one without must leave it alone, or the parser would read a value as an option or skip an
// argument.
const CliOption kOptions[] = {
    {"--bios", "<file>", "BIOS image (also the first argument that is no option)",
     [](int argc, char** argv, int& i, LaunchCommandLine& out) {
         out.bios_path = rejoin_path(argc, argv, i);
         // Keeps a later positional argument from replacing this choice. The reverse order does
         // replace: `a.bin --bios b.bin` ends with b.bin.
         out.bios_explicit = true;
     }},
    {"--game", "<game.toml>", "the game's configuration (default: game.toml here or beside the program)",
     [](int argc, char** argv, int& i, LaunchCommandLine& out) { out.game_path = rejoin_path(argc, argv, i); }},
    {"--disc", "<image>", "disc image: .cue, .bin, .iso or .chd",
     [](int argc, char** argv, int& i, LaunchCommandLine& out) { out.disc_path = rejoin_path(argc, argv, i); }},
    {"--debug-port", "<port>", "accepted; the debug server is not started",
     [](int, char**, int& i, LaunchCommandLine&) { ++i; }},
    {"--memcard-dir", "<dir>", "folder for memory cards, game options and save states",
     [](int argc, char** argv, int& i, LaunchCommandLine& out) { out.memcard_dir = rejoin_path(argc, argv, i); }},
    {"--renderer", "<name>", "software or opengl (the default)",
     [](int, char** argv, int& i, LaunchCommandLine& out) { set_renderer(argv[++i], out); }},
    {"--window-title", "<text>", "the window's title",
     [](int, char** argv, int& i, LaunchCommandLine& out) { out.window_title = argv[++i]; }},
    // The launcher is a separate program; these only keep its command lines valid.
    {"--launcher", nullptr, "accepted for a launcher's command line; no effect",
     [](int, char**, int&, LaunchCommandLine&) {}},
    {"--no-launcher", nullptr, "accepted for a launcher's command line; no effect",
     [](int, char**, int&, LaunchCommandLine&) {}},
    {"--headless", nullptr, "no window and no sound, not held to the console's rate (also PSX_HEADLESS=1)",
     [](int, char**, int&, LaunchCommandLine& out) { out.headless = true; }},
    {"--netplay", nullptr, "netplay, which this build does not have: asking for it ends the run",
     [](int, char**, int&, LaunchCommandLine& out) { out.netplay.enabled = 1; }},
    {"--net-slot", "<n>", "netplay: this side's slot",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         // Giving any netplay detail counts as asking for netplay, even without --netplay itself.
         out.netplay.enabled = 1;
         out.netplay.local_slot = std::atoi(argv[++i]);
     }},
    {"--net-input-player", "<n>", "netplay: the player this side's input drives",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         out.netplay.enabled = 1;
         out.netplay.input_player = std::atoi(argv[++i]);
     }},
    {"--net-bind", "<address>", "netplay: the address to listen on",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         out.netplay.enabled = 1;
         copy_field(out.netplay.bind, argv[++i]);
     }},
    {"--net-peer", "<address>", "netplay: the other side's address",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         out.netplay.enabled = 1;
         copy_field(out.netplay.peer, argv[++i]);
     }},
    {"--net-delay", "<frames>", "netplay: input delay",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         out.netplay.enabled = 1;
         out.netplay.input_delay = std::atoi(argv[++i]);
     }},
    {"--net-session-id", "<n>", "netplay: the session's number",
     [](int, char** argv, int& i, LaunchCommandLine& out) {
         out.netplay.enabled = 1;
         out.netplay.session_id = uint32_t(std::strtoul(argv[++i], nullptr, 10));
     }},
};

// Compares the whole argument, so `--bios=file` matches no entry. The result points into the
// static table and stays valid.
const CliOption* find_option(const char* arg)
{
    for (const CliOption& o : kOptions) {
        if (std::strcmp(arg, o.name) == 0) {
            return &o;
        }
    }
    return nullptr;
}

// Help is kept out of the table because it ends the parse instead of recording a value; make_usage
// adds its line by hand for the same reason.
bool is_help(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

std::string make_usage()
{
    std::string text = "Usage: kestravin [options] [bios-image]\n"
                       "Runs the game compiled into this program, booted by a BIOS image from a disc image.\n\n";
    auto line = [&](const std::string& left, const char* help) {
        char buf[256];
        // A left column wider than 26 characters pushes its help to the right. A line that does
        // not fit in buf would lose its end, newline included, so help texts have to stay short.
        std::snprintf(buf, sizeof buf, "  %-26s %s\n", left.c_str(), help);
        text += buf;
    };
    for (const CliOption& o : kOptions) {
        line(o.value ? std::string(o.name) + " " + o.value : std::string(o.name), o.help);
    }
    line("-h, --help", "show this text and end");
    return text;
}

}  // namespace

const char* launch_usage_text()
{
    // Built on the first call and kept, so the returned pointer stays valid after the function
    // ends.
    static const std::string text = make_usage();
    return text.c_str();
}

LaunchCliResult launch_parse_command_line(int argc, char** argv, LaunchCommandLine& out, std::string* error)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is_help(arg)) {
            return LaunchCliResult::Help;
        }
        const CliOption* option = find_option(arg);
        // An option lacking its value, such as a final `--disc`, falls through to the error
        // branch, where a non-null `option` selects the "needs a value" message. A value is not
        // inspected here: `--window-title --help` sets the title to "--help".
        if (option != nullptr && (option->value == nullptr || i + 1 < argc)) {
            option->apply(argc, argv, i, out);
        } else if (arg[0] == '-') {
            // A misspelt option must not start a run that quietly does without it.
            if (error != nullptr) {
                *error = option != nullptr ? "option " + std::string(arg) + " needs a value " + option->value
                                           : "unknown option " + std::string(arg);
            }
            return LaunchCliResult::Error;
        } else if (!out.bios_explicit) {
            out.bios_path = arg;
            out.bios_explicit = true;
        } else {
            psx_log_err("ignoring unexpected positional argument after BIOS selection: %s", arg);
        }
    }
    // Applied after the options and just able to switch headless on, so it cannot undo --headless.
    // The Help and Error returns do not reach it.
    if (psx_switch_decide(psx_env_get("PSX_HEADLESS"), PsxSwitchRule::OnWhenSet)) {
        out.headless = true;
    }
    return LaunchCliResult::Run;
}
