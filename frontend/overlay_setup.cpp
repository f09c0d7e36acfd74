/*
 * Brings up the overlay pipeline in order: settle the capture store, start the loader on the
 * cache, pick a compile tier, choose the command, arm autocapture, start the code provider. The
 * threaded entry runs this on a worker, waits for it and turns an exception into an error text. A
 * flag raised before the worker starts and cleared by the capture shutdown tells the exit hook
 * whether there is still something to stop. Directories that cannot be created lead to a fallback
 * and a message, not to a failed launch.
 */
#include "frontend/overlay_setup.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_autocapture.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/psx_log.h"

namespace fs = std::filesystem;

namespace {

// Unset and empty variables read alike, which is why callers test with empty().
std::string env_text(const char* name)
{
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Text of nothing but white space gives an empty string. Stripping \r lets files with CRLF line
// ends parse too.
std::string trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t\r\n\f\v");
    if (a == std::string::npos) {
        return {};
    }
    const size_t b = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(a, b - a + 1);
}

// Assignments overwrite what is already there, so the last one wins, within a file and across
// files read in turn. base becomes the folder of the last file that set either key, and relative
// values are resolved against it. A file that cannot be opened changes nothing.
void read_env_file(const fs::path& file, std::string& captures, std::string& root, fs::path& base)
{
    std::ifstream in(file);
    if (!in) {
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Splits at the first '=', so a value may contain more of them: KEY=a=b gives "a=b".
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        // Strips one matching pair of quotes. The size test matters for a lone quote, which is
        // front and back at once and would make size() - 2 wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        if (key == "PSX_OVERLAY_CAPTURES") {
            captures = value;
            base = file.parent_path();
        } else if (key == "PSX_OVERLAY_CAPTURE_ROOT") {
            root = value;
            base = file.parent_path();
        }
    }
}

// With base /proj, "caps/a.json" gives /proj/caps/a.json, while "/tmp/a.json" stays as it is.
fs::path join_base(const fs::path& base, const std::string& value)
{
    const fs::path p(value);
    return p.is_absolute() ? p : base / p;
}

bool python_present(const fs::path& toolchain)
{
    // Linux builds carry no bundled interpreter by default: the toolchain script with python3 from
    // the search path (what the default command runs) counts as present too.
    struct stat st{};
    return ::stat((toolchain / "python/bin/python3").c_str(), &st) == 0 ||
           ::stat((toolchain / "compile_overlays.py").c_str(), &st) == 0;
}

std::string command_text(const std::vector<std::string>& words)
{
    return overlay_command_join(words);
}

}  // namespace

// The environment beats the files, which are read when both variables are empty. A captures value
// names the file itself, a root value a folder with one subfolder per game, and captures wins when
// both are set. The parent folder is created on the way.
fs::path resolve_overlay_capture_path(const fs::path& project_dir, const fs::path& exe_dir, const std::string& game_id)
{
    // Relative values from the environment resolve against the project folder, as base changes
    // only when a file sets a key.
    fs::path base = project_dir;
    std::string captures = env_text("PSX_OVERLAY_CAPTURES");
    std::string root = env_text("PSX_OVERLAY_CAPTURE_ROOT");
    if (captures.empty() && root.empty()) {
        // Only the project folder and the program's own folder: folders above them belong to the user.
        read_env_file(project_dir / ".kestravin.env", captures, root, base);
        read_env_file(project_dir / ".env", captures, root, base);
        read_env_file(exe_dir / ".kestravin.env", captures, root, base);
    }
    fs::path path;
    if (!captures.empty()) {
        path = join_base(base, captures);
    } else if (!root.empty()) {
        // Root "caps" and game id "G1" give caps/G1/overlay_captures.json under base.
        path = join_base(base, root) / game_id / "overlay_captures.json";
    } else {
        path = exe_dir / "overlay_captures.json";
    }
    std::error_code ec;
    const fs::path parent = path.parent_path();
    if (!parent.empty()) {
        // The error_code form does not throw on a file system error, and a folder that already
        // exists is no error.
        fs::create_directories(parent, ec);
        if (ec) {
            std::fprintf(stderr, "kestravin: cannot create overlay capture store %s: %s\n", parent.string().c_str(),
                         ec.message().c_str());
            return exe_dir / "overlay_captures.json";
        }
    }
    // Works on the text alone: /a/./b/../c.json becomes /a/c.json without following symbolic
    // links.
    return path.lexically_normal();
}

void overlay_setup_run(const OverlaySetupInputs& in)
{
    const fs::path& e = in.exe_dir;
    const std::string cache = (e / "cache").string();
    fs::path capture = resolve_overlay_capture_path(in.project_dir, e, in.game_id);
    // A refused path is replaced once by the file beside the program. If that is refused too the
    // set-up throws, which the threaded entry reports as its error text.
    if (!overlay_capture_set_path(capture.string().c_str())) {
        capture = e / "overlay_captures.json";
        if (!overlay_capture_set_path(capture.string().c_str())) {
            throw std::runtime_error("overlay capture path exceeds runtime limit");
        }
    }
    const std::string capture_text = capture.string();
    overlay_capture_set_enabled(1);
    std::printf("kestravin: additive overlay capture store = %s (+ .d history)\n", capture_text.c_str());

    // Stays empty, and is passed on as null, when history is off, no folder is configured or the
    // folder cannot be made. The history flag is passed on unchanged in each case.
    std::string persist;
    if (in.capture_history && !in.capture_persist_dir.empty()) {
        const fs::path dir = in.project_dir / in.capture_persist_dir;
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "kestravin: cannot create overlay capture history %s: %s\n", dir.string().c_str(),
                         ec.message().c_str());
        } else {
            persist = dir.string();
        }
    }
    overlay_capture_configure_history(in.capture_history ? 1 : 0, persist.empty() ? nullptr : persist.c_str(),
                                      in.game_id.c_str());

    overlay_loader_init(cache.c_str(), in.game_id.c_str(), in.codegen_hash);
    for (uint32_t address : in.native_block) {
        overlay_loader_native_block_add(address);
    }
    if (!in.native_block.empty()) {
        std::printf("kestravin: overlay native blocklist seeded with %zu entr%s\n", in.native_block.size(),
                    in.native_block.size() == 1 ? "y" : "ies");
    }
    // Off until a command is known; a run that ends up without one leaves it off.
    overlay_autocapture_set_enabled(0);

    const fs::path toolchain = e / "overlay_toolchain";
    const bool python = python_present(toolchain);
    // The compiler is probed only when there is a configured command or a bundled toolchain to use
    // it; otherwise the tier is resolved as if there were no gcc.
    const int gcc_available = (in.cmd_present || python) ? autocompile_toolchain_available() : 0;
    const char* backend = in.backend.empty() ? nullptr : in.backend.c_str();
    const int tier = overlay_backend_resolve(backend, gcc_available);

    std::string command;
    const std::string toml = in.game_toml.string();
    // In both tiers a configured command goes before the bundled toolchain, each tier having its
    // own. With neither, the command stays empty and autocompile is not configured below unless
    // the environment supplies one.
    if (tier == OVERLAY_BACKEND_TCC) {
        if (in.cmd_tcc_present) {
            command = in.cmd_tcc;
        } else if (!python) {
            std::printf("kestravin: tcc tier active but no bundled toolchain at %s (overlay gaps -> interpreter)\n",
                        toolchain.string().c_str());
        } else {
            command = command_text(overlay_toolchain_command(e.string(), capture_text, toml, "tcc", false));
            std::printf("kestravin: tcc tier using bundled toolchain (%s)\n", toolchain.string().c_str());
        }
    } else if (tier == OVERLAY_BACKEND_GCC) {
        if (in.cmd_present) {
            command = in.cmd;
        } else if (python) {
            command = command_text(overlay_toolchain_command(e.string(), capture_text, toml, "gcc", false));
            std::printf("kestravin: gcc tier using bundled toolchain (%s) with gcc from PATH\n",
                        toolchain.string().c_str());
        }
    }
    const std::string env_cmd = env_text("PSX_OVERLAY_AUTOCOMPILE_CMD");
    // Replaces the command whatever the tier, even one that is still empty.
    if (!env_cmd.empty()) {
        command = env_cmd;
        std::printf("kestravin: overlay autocompile command overridden by environment\n");
    }
    const std::string off = env_text("PSX_OVERLAY_AUTOCOMPILE_OFF");
    // Only the first character counts: "1" or "yes" disables autocompile, while "0", "01" and an
    // unset variable leave it on.
    if (!off.empty() && off[0] != '0') {
        std::printf("kestravin: overlay autocompile disabled by environment\n");
    } else if (!command.empty()) {
        autocompile_set_cache_paths(cache.c_str(), capture_text.c_str());
        const std::string cwd_env = env_text("PSX_OVERLAY_AUTOCOMPILE_CWD");
        const std::string cwd = cwd_env.empty() ? in.project_dir.string() : cwd_env;
        autocompile_configure(command.c_str(), cwd.c_str());
        // Comes after the paths and the command are set, so a capture taken from here on finds
        // them in place.
        overlay_autocapture_set_enabled(1);
        std::printf("kestravin: overlay autocompile enabled (%s); cache=%s; captures=%s\n", overlay_backend_name(tier),
                    cache.c_str(), capture_text.c_str());
    }
    // Redirected output is usually block-buffered, so the lines are pushed out here.
    std::fflush(stdout);
    // Reached with autocompile off as well, with the same backend request and gcc result that
    // chose the tier.
    code_provider_init(backend, gcc_available);
}

namespace {

bool s_pipeline_up = false;  // set up, and not yet shut down

// A launch that fails after the set-up returns without the runtime's shutdown: the pipeline's
// threads are still joined before the program's statics go.
void shut_down_at_exit()
{
    // After a normal shutdown the flag is down and nothing is stopped twice.
    if (s_pipeline_up) {
        autocompile_shutdown();
        overlay_shutdown_captures();
    }
}

}  // namespace

bool overlay_setup_on_thread(const OverlaySetupInputs& in, std::string* error)
{
    static bool exit_hook = false;
    // Registers the hook once per process, however often the set-up is run.
    if (!exit_hook) {
        exit_hook = true;
        std::atexit(shut_down_at_exit);
    }
    // Raised before the work begins, so a set-up that fails halfway is still shut down at exit.
    s_pipeline_up = true;
    std::exception_ptr failure;
    // An exception leaving a thread's function would end the program, so it is carried out in
    // failure. Capturing by reference works because join() waits below, and it also makes the
    // worker's write visible here without a lock.
    std::thread worker([&] {
        try {
            overlay_setup_run(in);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    worker.join();
    if (!failure) {
        return true;
    }
    try {
        // Rethrowing gives access to the message. A null error pointer is allowed; the caller then
        // gets just the false result.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (error) {
            *error = e.what();
        }
    } catch (...) {
        if (error) {
            *error = "unknown error";
        }
    }
    return false;
}

void overlay_shutdown_captures()
{
    // Cleared first, so the exit hook has nothing left to do. Autocapture stops before the wait,
    // and the JSON is written after it, so captures still pending are finished by then.
    s_pipeline_up = false;
    overlay_autocapture_shutdown();
    overlay_capture_wait_pending();
    overlay_capture_write_json();
}

void overlay_exit_summary()
{
    // Logs nothing when the loader is not active.
    if (overlay_loader_get_status(nullptr, 0, nullptr, 0, nullptr, 0).active == 0) {
        return;
    }
    const OverlayDispatchCounters d = overlay_dispatch_counters();
    const AutocompileCounters c = autocompile_counters();
    uint64_t diffs = 0, divergences = 0;
    overlay_loader_get_shadow_summary(&diffs, &divergences, nullptr);
    psx_rt_log("[overlay] native_calls=%" PRIu64 " interpreted=%" PRIu64 " libraries=%d compile_runs=%u"
               " shadow_diffs=%" PRIu64 " divergences=%" PRIu64,
               d.native, d.interp, overlay_loader_load_stats().loaded_paths, c.runs, diffs, divergences);
}
