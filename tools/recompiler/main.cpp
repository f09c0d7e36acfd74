// psxrecomp --exe GAME.EXE --out-dir DIR [options]
// psxrecomp --bios IMAGE.BIN --layout LAYOUT.TOML --out-dir DIR [options]
// Translates a PS-X EXE or a BIOS image ahead of time into C++ units for the runtime (see README.md).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/recompiler/recompiler.h"

namespace {

int usage() {
    fprintf(stderr,
            "usage: psxrecomp --exe FILE --out-dir DIR [--stem NAME] [--game GAME.TOML] [--seeds FILE]\n"
            "                 [--discovery whole-image|reachable] [--units N] [--namespace NAME] [--quiet]\n"
            "       psxrecomp --bios IMAGE --layout LAYOUT.TOML --out-dir DIR [--stem NAME] [--units N]\n"
            "                 [--namespace NAME] [--quiet]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    RecompileRequest request;
    std::string out_dir;
    bool quiet = false;
    for (int a = 1; a < argc; ++a) {
        const std::string opt = argv[a];
        if (opt == "--quiet") {
            quiet = true;
            continue;
        }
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
            if (errno != 0 || *end != '\0' || n < 1 || n > 4096) {
                fprintf(stderr, "psxrecomp: --units needs a number from 1 to 4096\n");
                return 2;
            }
            request.emit.units = static_cast<int>(n);
        } else if (opt == "--namespace") {
            request.emit.name_space = value;
        } else {
            return usage();
        }
    }
    if (request.exe.empty() == request.bios.empty() || out_dir.empty()) return usage();

    try {
        const RecompileResult r = recompile(request);
        for (const std::string& w : r.warnings) {
            if (!quiet) fprintf(stderr, "psxrecomp: warning: %s\n", w.c_str());
        }
        write_files(out_dir, r.files);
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
