/*
 * Writes C source for small overlay libraries, compiles it in a child process and puts the results
 * into a temporary cache that the overlay loader can open. A LibrarySpec becomes source text,
 * build_library turns that into a shared object, and LoaderCache::add places it in a toolchain
 * folder with a text manifest beside it. The loader, RAM and page watch belong to the whole
 * process, so LoaderCache clears them on construction and again on destruction. Bytes that a
 * RAM-matching manifest should cover must therefore be stored after the LoaderCache is constructed
 * and before the manifest text is made.
 */
#include "tests/overlay/overlay_test_libs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"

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
    // Without a pair id the export is left out entirely, so a test can also build a library that
    // lacks the symbol.
    if (spec.pair_id) {
        s << "uint64_t overlay_pair_id(void) { return " << *spec.pair_id << "ull; }\n";
    }
    if (spec.init) {
        s << "void overlay_init(const OverlayHostCallbacks* h) { host = h; }\n";
    }
    if (spec.flush) {
        // Cycles reach the host only once overlay_init has stored its callbacks. The count is
        // zeroed either way, so a second flush adds nothing.
        s << "void overlay_flush_cycles(void) { if (host && held_cycles) host->psx_advance_cycles(held_cycles); "
             "held_cycles = 0; }\n";
    }
    // Each function leaves its position in v0, so a test can tell which body ran.
    for (size_t i = 0; i < spec.functions.size(); ++i) {
        // Positions count from 1, so a v0 still at zero means no body ran. Setting pc from gpr[31]
        // returns to the caller.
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
    // The pointers refer to the strings inside args, so args must not change between here and
    // execv.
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
        // _exit skips the exit handlers the child inherited from the test process. The 127 lands
        // in the failure branch below like a compiler error.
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
        // Entry 0x8003F770 gives "F 8003F770 00000000" and "R 8003F770 8", 33 characters with both
        // newlines, well inside the 64-byte buffer.
        std::snprintf(line, sizeof line, "F %08X 00000000\nR %08X 8\n", e, e);
        text += line;
    }
    return text;
}

uint32_t ram_crc(uint32_t phys, uint32_t len)
{
    // There is no bounds check: the caller must keep phys + len within RAM.
    return crc32_compute(memory_get_ram_ptr() + phys, len);
}

std::string manifest_matching_ram(const std::vector<uint32_t>& entries)
{
    std::string text = "# test manifest\n";
    char line[64];
    for (uint32_t e : entries) {
        // The mask turns an address into a RAM offset: 0x8003F770 becomes 0x03F770. The line
        // itself keeps the full address.
        std::snprintf(line, sizeof line, "F %08X %08X\nR %08X 8\n", e, ram_crc(e & 0x1FFFFF, 8), e);
        text += line;
    }
    return text;
}

std::vector<std::string> function_names(const std::vector<uint32_t>& entries)
{
    std::vector<std::string> names;
    char name[16];
    for (uint32_t e : entries) {
        std::snprintf(name, sizeof name, "func_%08X", e);
        names.push_back(name);
    }
    return names;
}

namespace {

// The two environment variables are removed too, so a value from the calling shell or an earlier
// test cannot change how the loader behaves.
void clear_machine()
{
    overlay_loader_reset_for_test();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    dirty_ram_reset_for_boot();
    g_overlay_region_floor = 0x98000;
    unsetenv("PSX_OVERLAY_IMAGE_WARM");
    unsetenv("PSX_OVERLAY_CACHE_INVENTORY");
}

}  // namespace

LoaderCache::LoaderCache()
{
    // mkdtemp replaces the X characters in place, so the string holds the real folder name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "kestravin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    tmp_ = fs::canonical(pattern);
    root_ = tmp_ / "cache";
    fs::create_directories(root_);
    clear_machine();
}

LoaderCache::~LoaderCache()
{
    clear_machine();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
}

fs::path LoaderCache::toolchain_dir(Compiler c) const
{
    std::string dir;
    overlay_cache_toolchain_dir(root_.string(), kGame, compiler_name(c), kConfigHash, dir, nullptr);
    fs::create_directories(dir);
    return dir;
}

fs::path LoaderCache::add(Compiler c, const std::string& name, const LibrarySpec& spec, const std::string& manifest)
{
    const fs::path lib = toolchain_dir(c) / name;
    const std::string error = build_library(c, library_source(spec), lib);
    // ASSERT cannot be used in a function that returns a value, so a failed build is recorded and
    // the steps below still run.
    EXPECT_EQ(error, "") << name;
    fs::remove(fs::path(lib).replace_extension(".c"));
    fs::remove(fs::path(lib).replace_extension(".log"));
    if (!manifest.empty()) {
        std::ofstream(fs::path(lib).replace_extension(".ranges")) << manifest;
    }
    return lib;
}

bool LoaderCache::init() const
{
    return overlay_loader_init(root_.c_str(), kGame, kConfigHash);
}

}  // namespace overlay_test
