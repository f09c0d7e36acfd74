#include "tests/overlay/overlay_test_libs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace overlay_test {

const char* compiler_name(Compiler c)
{
    return c == Compiler::Gcc ? "gcc" : "tcc";
}

std::string library_source(const LibrarySpec& spec)
{
    std::ostringstream s;
    s << "#include \"kestravin_overlay.h\"\n"
      << "static const OverlayHostCallbacks* host;\n"
      << "static uint32_t held_cycles;\n"
      << "uint32_t overlay_abi(void) { return " << spec.abi << "u; }\n";
    if (spec.pair_id) {
        s << "uint64_t overlay_pair_id(void) { return " << *spec.pair_id << "ull; }\n";
    }
    if (spec.init) {
        s << "void overlay_init(const OverlayHostCallbacks* h) { host = h; }\n";
    }
    if (spec.flush) {
        s << "void overlay_flush_cycles(void) { if (host && held_cycles) host->psx_advance_cycles(held_cycles); "
             "held_cycles = 0; }\n";
    }
    // Each function leaves its position in v0, so a test can tell which body ran.
    for (size_t i = 0; i < spec.functions.size(); ++i) {
        s << "void " << spec.functions[i] << "(CPUState* ctx) { held_cycles += 3; ctx->gpr[2] = " << i + 1
          << "u; ctx->pc = ctx->gpr[31]; }\n";
    }
    s << spec.extra_source;
    return s.str();
}

std::string build_library(Compiler c, const std::string& source, const fs::path& out)
{
    const std::string compiler = c == Compiler::Gcc ? OVERLAY_TEST_GCC : OVERLAY_TEST_TCC;
    if (compiler.empty()) {
        return std::string(compiler_name(c)) + " was not found when the build was configured (scripts/setup installs it)";
    }
    const fs::path src = fs::path(out).replace_extension(".c");
    const fs::path log = fs::path(out).replace_extension(".log");
    {
        std::ofstream f(src);
        f << source;
    }
    std::vector<std::string> args = {compiler, "-shared"};
    if (c == Compiler::Gcc) {
        args.push_back("-fPIC");
        args.push_back("-std=c11");
        args.push_back("-Wall");
        args.push_back("-Werror");
    }
    for (const char* inc : {OVERLAY_TEST_INCLUDE, OVERLAY_TEST_SOURCE_DIR}) {
        args.push_back("-I");
        args.push_back(inc);
    }
    args.insert(args.end(), {"-o", out.string(), src.string()});
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return "cannot start " + compiler;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        return compiler + " failed:\n" + std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::permissions(out, fs::perms(0755));
    return {};
}

std::string manifest_for(const std::vector<uint32_t>& entries)
{
    std::string text = "# test manifest\n";
    char line[64];
    for (uint32_t e : entries) {
        std::snprintf(line, sizeof line, "F %08X 00000000\nR %08X 8\n", e, e);
        text += line;
    }
    return text;
}

}  // namespace overlay_test
