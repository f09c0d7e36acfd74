// psxrecomp --exe GAME.EXE --out-dir DIR [options]
// psxrecomp --game GAME.TOML --out-dir DIR [options]       (the executable game.toml names)
// psxrecomp --bios IMAGE.BIN --layout LAYOUT.TOML --out-dir DIR [options]
// psxrecomp --game GAME.TOML --write-game-toml FILE       (the copy beside the program)
// psxrecomp --overlay-window FILE --load-addr ADDR --entries FILE --out-c FILE --out-manifest FILE
//           [--game GAME.TOML]                           (its widescreen cull sites)
// psxrecomp --overlay-folder --game GAME.TOML --cache DIR --toolchain gcc|tcc
// Translates a PS-X EXE or a BIOS image ahead of time into C++ units for the runtime (see README.md).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/recompiler/game_toml.h"
#include "tools/recompiler/library.h"
#include "tools/recompiler/recompiler.h"

namespace {

// Returns the exit status so callers can write return usage(). Status 2 marks a mistake on the
// command line, 1 a failure reported by an exception, and 0 success.
int usage() {
    fprintf(stderr,
            "usage: psxrecomp --exe FILE --out-dir DIR [--stem NAME] [--game GAME.TOML] [--seeds FILE]\n"
            "                 [--discovery whole-image|reachable] [--units N] [--namespace NAME] [--quiet]\n"
            "                 [--depfile FILE]\n"
            "       psxrecomp --game GAME.TOML --out-dir DIR [options as above]\n"
            "       psxrecomp --game GAME.TOML --write-game-toml FILE\n"
            "       psxrecomp --bios IMAGE --layout LAYOUT.TOML --out-dir DIR [--stem NAME] [--units N]\n"
            "                 [--namespace NAME] [--quiet]\n"
            "       psxrecomp --overlay-window FILE --load-addr ADDR --entries FILE --out-c FILE\n"
            "                 --out-manifest FILE [--game GAME.TOML] [--quiet]\n"
            "       psxrecomp --overlay-folder --game GAME.TOML --cache DIR --toolchain gcc|tcc\n");
    return 2;
}

// Writes one file through write_files (unchanged files are left alone).
void write_one(const std::filesystem::path& path, const std::string& text)
{
    // A bare file name such as lib.c has an empty parent path, so "." stands in as a folder that
    // write_files can create and join the name to.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    write_files(dir, {{path.filename().string(), text}});
}

// What the outputs were made from, for the build tool (Make syntax): the executable, game.toml
// and the seed file in use.
void write_depfile(const std::string& path, const std::string& out_dir, const RecompileRequest& request,
                   const RecompileResult& result)
{
    const auto escaped = [](const std::filesystem::path& p) {
        std::string s;
        for (const char c : std::filesystem::absolute(p).string()) {
            if (c == ' ' || c == '#' || c == '\\') s += '\\';
            if (c == '$') s += '$';
            s += c;
        }
        return s;
    };
    // The first generated file stands as the target for the whole set, so result.files must not be
    // empty here.
    std::string text = escaped(std::filesystem::path(out_dir) / result.files.front().name) + ":";
    // Unused inputs are empty paths and are left out. With --game alone, main has already put the
    // executable's path into request.exe, so it is listed too.
    for (const std::filesystem::path& p : {request.exe, request.game_toml, result.seeds_file}) {
        if (!p.empty()) text += " " + escaped(p);
    }
    write_one(path, text + "\n");
}

// Library mode: one captured window of overlay code into the C source of an overlay library and
// its manifest (see library.h). Prints what it made to stderr unless quiet.
int overlay_window(const std::string& window_file, const std::string& load_addr, const std::string& entries_file,
                   const std::string& out_c, const std::string& out_manifest,
                   const std::filesystem::path& game_toml, bool quiet)
{
    OverlayWindow w;
    // Without a game.toml both cull site lists stay empty.
    if (!game_toml.empty()) overlay_window_cull_sites(w, game_toml);
    w.bytes = read_binary_file(window_file);
    // strtoul reports overflow only through errno, which it does not clear on success, so it is
    // cleared first.
    errno = 0;
    char* end = nullptr;
    const unsigned long addr = strtoul(load_addr.c_str(), &end, 16);
    // Rejects overflow, text without digits, trailing characters ("80100000h" stops at the h) and
    // values above 32 bits where unsigned long is wider. Base 16 takes the address with or without
    // 0x.
    if (errno != 0 || end == load_addr.c_str() || *end != '\0' || addr > 0xFFFFFFFFul) {
        fprintf(stderr, "psxrecomp: --load-addr needs a hexadecimal address\n");
        return 2;
    }
    w.load_addr = static_cast<uint32_t>(addr);
    w.entries = read_seed_file(entries_file);
    // Translation finishes, or throws to main, before either output is written, so a window that
    // fails leaves earlier output as it was.
    const OverlayLibrarySource lib = translate_overlay_window(w);
    for (const std::string& warning : lib.warnings) {
        if (!quiet) fprintf(stderr, "psxrecomp: warning: %s\n", warning.c_str());
    }
    write_one(out_c, lib.source);
    write_one(out_manifest, lib.manifest);
    if (!quiet) {
        fprintf(stderr, "psxrecomp: %s: %zu library functions, %zu warnings\n", window_file.c_str(),
                lib.functions.size(), lib.warnings.size());
    }
    return 0;
}

}  // namespace

// Reads all options first, then runs one mode, tested in a fixed order: overlay folder, overlay
// window, game.toml copy, translation. The first that matches wins, so --overlay-folder makes the
// options of the other modes irrelevant. A repeated option keeps its last value.
int main(int argc, char** argv) {
    RecompileRequest request;
    std::string out_dir;
    std::string depfile;
    std::string bundle;
    bool quiet = false;
    bool folder = false;
    std::string window, load_addr, entries, out_c, out_manifest, cache, toolchain;
    for (int a = 1; a < argc; ++a) {
        const std::string opt = argv[a];
        // The two switches without a value are handled before the check that another argument
        // follows.
        if (opt == "--quiet") {
            quiet = true;
            continue;
        }
        if (opt == "--overlay-folder") {
            folder = true;
            continue;
        }
        // From here on each option takes the next argument as its value, whatever it looks like:
        // "--exe --quiet" names an executable called --quiet.
        if (a + 1 >= argc) return usage();
        const std::string value = argv[++a];
        if (opt == "--exe") {
            request.exe = value;
        } else if (opt == "--bios") {
            request.bios = value;
        } else if (opt == "--layout") {
            request.layout = value;
        } else if (opt == "--out-dir") {
            out_dir = value;
        } else if (opt == "--stem") {
            request.emit.stem = value;
        } else if (opt == "--game") {
            request.game_toml = value;
        } else if (opt == "--seeds") {
            request.seeds = value;
        } else if (opt == "--discovery") {
            // WholeImage is also the default, so the value alone cannot show that the option was
            // given. recompile lets it override game.toml only when this flag is set.
            request.discovery_given = true;
            if (value == "whole-image") {
                request.discovery = Discovery::WholeImage;
            } else if (value == "reachable") {
                request.discovery = Discovery::Reachable;
            } else {
                fprintf(stderr, "psxrecomp: --discovery must be whole-image or reachable\n");
                return 2;
            }
        } else if (opt == "--units") {
            errno = 0;
            char* end = nullptr;
            const long n = strtol(value.c_str(), &end, 10);
            // An empty value parses as 0 and fails the lower bound, so it needs no test of its
            // own; "12x" fails because parsing stops at the x.
            if (errno != 0 || *end != '\0' || n < 1 || n > 4096) {
                fprintf(stderr, "psxrecomp: --units needs a number from 1 to 4096\n");
                return 2;
            }
            request.emit.units = static_cast<int>(n);
        } else if (opt == "--namespace") {
            request.emit.name_space = value;
        } else if (opt == "--depfile") {
            depfile = value;
        } else if (opt == "--write-game-toml") {
            bundle = value;
        } else if (opt == "--overlay-window") {
            window = value;
        } else if (opt == "--load-addr") {
            load_addr = value;
        } else if (opt == "--entries") {
            entries = value;
        } else if (opt == "--out-c") {
            out_c = value;
        } else if (opt == "--out-manifest") {
            out_manifest = value;
        } else if (opt == "--cache") {
            cache = value;
        } else if (opt == "--toolchain") {
            toolchain = value;
        } else {
            return usage();
        }
    }
    if (folder) {
        if (request.game_toml.empty() || cache.empty() || toolchain.empty()) return usage();
        try {
            // Only the folder goes to stdout, and messages go to stderr, so a script can capture
            // the output as a path.
            printf("%s\n", overlay_library_folder(cache, request.game_toml, toolchain).string().c_str());
        } catch (const std::exception& e) {
            fprintf(stderr, "psxrecomp: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    if (!window.empty()) {
        // The game.toml is optional in this mode, since it only supplies cull sites.
        if (load_addr.empty() || entries.empty() || out_c.empty() || out_manifest.empty()) return usage();
        try {
            return overlay_window(window, load_addr, entries, out_c, out_manifest, request.game_toml, quiet);
        } catch (const std::exception& e) {
            fprintf(stderr, "psxrecomp: %s\n", e.what());
            return 1;
        }
    }
    if (!bundle.empty()) {
        if (request.game_toml.empty()) return usage();
        try {
            write_one(bundle, bundled_game_toml(request.game_toml));
        } catch (const std::exception& e) {
            fprintf(stderr, "psxrecomp: %s\n", e.what());
            return 1;
        }
        return 0;
    }
    // recompile takes the BIOS path whenever a BIOS image is set and would ignore the executable,
    // so naming both is refused.
    if (!request.bios.empty() && !request.exe.empty()) return usage();
    // A game.toml alone is enough because it names the executable, which is looked up below.
    if ((request.bios.empty() && request.exe.empty() && request.game_toml.empty()) || out_dir.empty()) return usage();

    try {
        // Stored in the request so that recompile, the dependency file and the summary line all
        // see the same path. It stands inside the try block because reading game.toml can fail.
        if (request.bios.empty() && request.exe.empty()) request.exe = game_toml_executable(request.game_toml);
        const RecompileResult r = recompile(request);
        for (const std::string& w : r.warnings) {
            if (!quiet) fprintf(stderr, "psxrecomp: warning: %s\n", w.c_str());
        }
        // Nothing is written until recompile has returned, so bad input leaves the earlier output
        // alone. The dependency file follows, as it names the first of these files.
        write_files(out_dir, r.files);
        if (!depfile.empty()) write_depfile(depfile, out_dir, request, r);
        // Functions that were found but not translated still count in the total: ten found with
        // three untranslated print as "10 functions (3 without translation)".
        size_t untranslated = 0;
        for (const FunctionInfo& f : r.analysis.functions) untranslated += f.translated ? 0 : 1;
        if (!quiet) {
            fprintf(stderr, "psxrecomp: %s: %zu functions (%zu without translation), %zu dispatch rows, %zu warnings\n",
                    (request.exe.empty() ? request.bios : request.exe).string().c_str(), r.analysis.functions.size(), untranslated, r.analysis.rows.size(),
                    r.warnings.size());
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "psxrecomp: %s\n", e.what());
        return 1;
    }
    return 0;
}
