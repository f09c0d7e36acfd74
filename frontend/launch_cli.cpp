#include "frontend/launch_cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/runtime_paths.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace {

bool starts_with_dashes(const char* arg) { return arg[0] == '-' && arg[1] == '-'; }

// A path value may have been split at its blanks by a shell or launcher that did not quote it:
// the longest run of following arguments that, joined with blanks, names something that exists
// wins. Joining stops before the next "--" option. Moves `i` to the last argument consumed.
std::string rejoin_path(int argc, char** argv, int& i)
{
    const int k = i;
    std::string candidate;
    std::string best;
    int best_index = k + 1;
    for (int j = k + 1;; ++j) {
        if (!candidate.empty()) {
            candidate += ' ';
        }
        candidate += argv[j];
        if (runtime_path_exists(candidate)) {
            best = candidate;
            best_index = j;
        }
        if (j + 1 == argc || starts_with_dashes(argv[j + 1])) {
            break;
        }
    }
    if (best.empty()) {
        best = argv[k + 1];
        best_index = k + 1;
    }
    i = best_index;
    return best;
}

void copy_field(char (&field)[NETPLAY_ADDRESS_MAX + 1], const char* value)
{
    std::snprintf(field, sizeof field, "%s", value);
}

}  // namespace

void launch_parse_command_line(int argc, char** argv, LaunchCommandLine& out)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const bool has_value = i + 1 < argc;
        auto is = [&](const char* name, bool takes_value) {
            return std::strcmp(arg, name) == 0 && (!takes_value || has_value);
        };
        NetplayConfig& net = out.netplay;
        if (is("--bios", true)) {
            out.bios_path = rejoin_path(argc, argv, i);
            out.bios_explicit = true;
        } else if (is("--game", true)) {
            out.game_path = rejoin_path(argc, argv, i);
        } else if (is("--disc", true)) {
            out.disc_path = rejoin_path(argc, argv, i);
        } else if (is("--debug-port", true)) {
            ++i;  // the debug server is never started
        } else if (is("--memcard-dir", true)) {
            out.memcard_dir = rejoin_path(argc, argv, i);
        } else if (is("--renderer", true)) {
            const char* word = argv[++i];
            if (std::strcmp(word, "software") == 0) {
                out.renderer = 0;
            } else if (std::strcmp(word, "opengl") == 0) {
                out.renderer = 1;
            } else if (std::strcmp(word, "vulkan") == 0) {
                out.renderer = 2;
            }
        } else if (is("--window-title", true)) {
            out.window_title = argv[++i];
        } else if (is("--launcher", false) || is("--no-launcher", false)) {
            // The launcher is a separate program; these only keep its command lines valid.
        } else if (is("--headless", false)) {
            out.headless = true;
        } else if (is("--netplay", false)) {
            net.enabled = 1;
        } else if (is("--net-slot", true)) {
            net.enabled = 1;
            net.local_slot = std::atoi(argv[++i]);
        } else if (is("--net-input-player", true)) {
            net.enabled = 1;
            net.input_player = std::atoi(argv[++i]);
        } else if (is("--net-bind", true)) {
            net.enabled = 1;
            copy_field(net.bind, argv[++i]);
        } else if (is("--net-peer", true)) {
            net.enabled = 1;
            copy_field(net.peer, argv[++i]);
        } else if (is("--net-delay", true)) {
            net.enabled = 1;
            net.input_delay = std::atoi(argv[++i]);
        } else if (is("--net-session-id", true)) {
            net.enabled = 1;
            net.session_id = uint32_t(std::strtoul(argv[++i], nullptr, 10));
        } else if (arg[0] == '-') {
            // Unknown options are ignored and take no value.
        } else if (!out.bios_explicit) {
            out.bios_path = arg;
            out.bios_explicit = true;
        } else {
            psx_log_err("ignoring unexpected positional argument after BIOS selection: %s", arg);
        }
    }
    if (psx_switch_decide(psx_env_get("PSX_HEADLESS"), PsxSwitchRule::OnWhenSet)) {
        out.headless = true;
    }
}
