// The real overlay toolchain end to end: a test program of tests/mips runs in the interpreter, a
// capture of it (written here in the capture file's format) goes to the compile job with the
// toolchain's default command (compile_overlays.py, the recompiler's library mode, gcc or tcc),
// the job publishes and the loader commits the libraries, and the program then runs again through
// the interpreter's dispatch, which hands every PC to the loaded native overlay functions (exact
// entries, and the callers' resume points after calls). Registers, RAM and guest cycles must be
// what the interpreter made, with no instruction left to the interpreter.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_loader.h"
#include "gpu/gpu_ws_cull.h"
#include "gpu/gpu_ws_sites.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/autocompile.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_host.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_cps.h"
#include "runtime/recompiled/psx_game_dispatch.h"
#include "tests/runtime/recompiled/hand_bios.h"
#include "tests/support/mips_words.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kToolchainSentinel = 0x80000F00u;
constexpr uint32_t kToolchainStack = 0x801FFFF0u;
constexpr uint32_t kMaxSteps = 2000000;

struct LoadedProgram {
    uint32_t base = 0;   // KSEG0
    uint32_t entry = 0;
    std::vector<uint8_t> bytes;
};

LoadedProgram load_program(const std::string& name)
{
    std::ifstream f(fs::path(KESTRAVIN_BINARY_DIR) / "mips" / (name + ".exe"), std::ios::binary);
    const std::vector<uint8_t> exe((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    LoadedProgram p;
    if (exe.size() < 0x800) {
        return p;
    }
    uint32_t size = 0;
    std::memcpy(&p.entry, exe.data() + 0x10, 4);
    std::memcpy(&p.base, exe.data() + 0x18, 4);
    std::memcpy(&size, exe.data() + 0x1C, 4);
    p.bytes.assign(exe.begin() + 0x800, exe.begin() + 0x800 + std::min<size_t>(size, exe.size() - 0x800));
    return p;
}

struct RunResult {
    CPUState ctx{};
    std::vector<uint8_t> ram;
    uint64_t cycles = 0;
    std::set<uint32_t> dispatched;  // every PC handed to the dispatcher
    uint64_t native_calls = 0;
    uint64_t interpreted = 0;  // instructions the interpreter ran
    std::string problem;
};

// The machine as a test program starts on it: the bus booted, caches and clocks where a reset
// leaves them, the program in RAM.
void fresh_machine(const LoadedProgram& p)
{
    hand_bios::boot_bus();
    psx_game_tables_install(nullptr);
    dirty_ram_interp_reset_for_test();
    psx_icache_reset();
    std::memcpy(memory_get_ram_ptr() + (p.base & 0x1FFFFF), p.bytes.data(), p.bytes.size());
}

CPUState start_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.pc = 0;
    ctx.gpr[29] = kToolchainStack;
    ctx.gpr[31] = kToolchainSentinel;
    return ctx;
}

RunResult interpret(const LoadedProgram& p)
{
    fresh_machine(p);
    dirty_ram_mark_executable_range(p.base & 0x1FFFFF, uint32_t(p.bytes.size()));
    RunResult r;
    r.ctx = start_context();
    const uint64_t start = psx_get_cycle_count();
    uint32_t pc = p.entry;
    for (uint32_t i = 0; i < kMaxSteps && pc != kToolchainSentinel; ++i) {
        r.dispatched.insert(pc);
        r.ctx.pc = 0;
        if (dirty_ram_dispatch(&r.ctx, pc, 0) == 0) {
            r.problem = "the interpreter stopped";
            break;
        }
        pc = r.ctx.pc;
    }
    if (pc != kToolchainSentinel && r.problem.empty()) r.problem = "the interpreted run did not return";
    r.cycles = psx_get_cycle_count() - start;
    r.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
    return r;
}

// The same run with the libraries committed: the interpreter's dispatch offers each PC of the
// program's dirty RAM to the overlay loader, which runs the native function of that entry or
// resume point.
RunResult run_native(const LoadedProgram& p)
{
    fresh_machine(p);
    dirty_ram_mark_executable_range(p.base & 0x1FFFFF, uint32_t(p.bytes.size()));
    RunResult r;
    r.ctx = start_context();
    const uint64_t start = psx_get_cycle_count();
    const uint64_t interpreted_before = g_dirty_ram_insns_run;
    // A BIOS to dispatch through, as in a run: a library's calls of its own functions nest.
    psx_bios_active = &hand_bios::backend;
    uint32_t pc = p.entry;
    for (uint32_t i = 0; i < kMaxSteps && pc != kToolchainSentinel; ++i) {
        r.ctx.pc = 0;
        if (dirty_ram_dispatch(&r.ctx, pc, 0) == 0) {
            r.problem = "the dispatch stopped";
            break;
        }
        pc = r.ctx.pc;
    }
    psx_bios_active = nullptr;
    if (pc != kToolchainSentinel && r.problem.empty()) r.problem = "the native run did not return";
    r.cycles = psx_get_cycle_count() - start;
    r.ram.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + 0x200000);
    r.native_calls = overlay_dispatch_counters().native_calls_total;
    r.interpreted = g_dirty_ram_insns_run - interpreted_before;
    return r;
}

std::string base64(const uint8_t* data, size_t n)
{
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < n; i += 3) {
        const uint32_t v = uint32_t(data[i]) << 16 | (i + 1 < n ? uint32_t(data[i + 1]) << 8 : 0) |
                           (i + 2 < n ? data[i + 2] : 0);
        out += k[v >> 18 & 63];
        out += k[v >> 12 & 63];
        out += i + 1 < n ? k[v >> 6 & 63] : '=';
        out += i + 2 < n ? k[v & 63] : '=';
    }
    return out;
}

std::string pc_list(const std::set<uint32_t>& pcs)
{
    std::string out;
    char item[16];
    for (uint32_t pc : pcs) {
        std::snprintf(item, sizeof item, "\"0x%08X\"", (pc & 0x1FFFFFFFu) | 0x80000000u);
        out += (out.empty() ? "" : ", ") + std::string(item);
    }
    return out;
}

// One capture window over the program's pages (and the word after them), as the capture writer
// lays it out.
std::string capture_file(const LoadedProgram& p, const std::set<uint32_t>& entries)
{
    const uint32_t first = (p.base & 0x1FFFFF) & ~0xFFFu;
    const uint32_t end = ((p.base & 0x1FFFFF) + uint32_t(p.bytes.size()) + 0xFFFu) & ~0xFFFu;
    const uint32_t size = end - first + 4;
    std::vector<uint8_t> ram(size, 0);
    std::memcpy(ram.data() + ((p.base & 0x1FFFFF) - first), p.bytes.data(), p.bytes.size());
    char head[64];
    std::snprintf(head, sizeof head, "    \"load_addr\": \"0x%08X\",\n    \"size\": %u,\n", first | 0x80000000u, size);
    const std::string list = pc_list(entries);
    return "[\n  {\n    \"schema\": \"kestravin overlay capture v2\",\n" + std::string(head) + "    \"bytes_b64\": \"" +
           base64(ram.data(), ram.size()) + "\",\n    \"executed_pcs\": [" + list +
           "],\n    \"dispatch_entry_pcs\": [" + list + "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [" +
           list + "]\n  }\n]\n";
}

struct ToolchainCase {
    const char* program;
    const char* compiler;
    bool every_dispatch;  // the capture lists every dispatched PC, else only the program's entry
};

void PrintTo(const ToolchainCase& c, std::ostream* os)
{
    *os << c.program << " with " << c.compiler;
}

class RealToolchainRun : public testing::Test {
protected:
    void SetUp() override
    {
        autocompile_reset_for_test();
        overlay_loader_reset_for_test();
        // As a game's generated code sets it: interior PCs are entered at resume points.
        saved_cps_ = g_psx_cps_mode;
        g_psx_cps_mode = 1;
    }
    void TearDown() override
    {
        psx_bios_active = nullptr;
        g_psx_cps_mode = saved_cps_;
        autocompile_reset_for_test();
        overlay_loader_reset_for_test();
    }

    // The program captured as `interpreted` ran, compiled by the real toolchain in `project` and
    // its library committed.
    void compile(const ToolchainCase& c, const LoadedProgram& program, const RunResult& interpreted,
                 const test_support::TempDir& project, const std::string& more_toml = "");

private:
    int32_t saved_cps_ = 0;
};

class RealToolchain : public RealToolchainRun, public testing::WithParamInterface<ToolchainCase> {};

void expect_same_run(const RunResult& native, const RunResult& interpreted)
{
    for (uint32_t r = 0; r < 32; ++r) {
        EXPECT_EQ(native.ctx.gpr[r], interpreted.ctx.gpr[r]) << "r" << r;
    }
    EXPECT_EQ(native.ctx.hi, interpreted.ctx.hi);
    EXPECT_EQ(native.ctx.lo, interpreted.ctx.lo);
    EXPECT_EQ(std::memcmp(native.ctx.cop0, interpreted.ctx.cop0, sizeof native.ctx.cop0), 0);
    const auto diff = std::mismatch(interpreted.ram.begin(), interpreted.ram.end(), native.ram.begin());
    EXPECT_TRUE(diff.first == interpreted.ram.end())
        << "RAM differs first at 0x" << std::hex << (diff.first - interpreted.ram.begin());
    EXPECT_EQ(native.cycles, interpreted.cycles);
}

void RealToolchainRun::compile(const ToolchainCase& c, const LoadedProgram& program, const RunResult& interpreted,
                               const test_support::TempDir& project, const std::string& more_toml)
{
    // A game of its own: its id and configuration name the cache folder.
    test_support::write_file(project / "game.toml", "[game]\nname = \"Overlay toolchain test\"\nid = \"KSTV-OVL01\"\n"
                                                    "exe = \"program.exe\"\n\n[recompiler]\nseeds = \"seeds.txt\"\n" +
                                                        more_toml);
    fs::copy_file(fs::path(KESTRAVIN_BINARY_DIR) / "mips" / (std::string(c.program) + ".exe"), project / "program.exe");
    const KestravinV4::GameConfig config = KestravinV4::load_game_config(project / "game.toml");
    const fs::path cache = project / "cache";
    ASSERT_TRUE(overlay_loader_init(cache.c_str(), config.id.c_str(), KestravinV4::overlay_codegen_config_hash(config)));

    const fs::path captures = project / "overlay_captures.json";
    test_support::write_file(captures, capture_file(program, c.every_dispatch ? interpreted.dispatched
                                                                               : std::set<uint32_t>{program.entry}));
    std::vector<std::string> argv = overlay_toolchain_command(KESTRAVIN_BINARY_DIR, captures.string(),
                                                              (project / "game.toml").string(), c.compiler, true);
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "--out-dir") argv[i + 1] = cache.string();  // not the build's own cache
    }
    autocompile_set_cache_paths(cache.c_str(), captures.c_str());
    autocompile_configure(overlay_command_join(argv).c_str(), project.path().c_str());
    ASSERT_EQ(autocompile_request(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (autocompile_busy() && std::chrono::steady_clock::now() < deadline) {
        autocompile_poll_main();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    char status[8192];
    autocompile_status_json(status, sizeof status);
    const AutocompileCounters job = autocompile_counters();
    ASSERT_EQ(job.state, 0) << status;
    ASSERT_EQ(job.consecutive_fails, 0u) << status;
    EXPECT_EQ(job.shard_ok, 1u) << status;
    EXPECT_EQ(overlay_loader_load_stats().loaded_paths, 1) << "the published library was committed";
    EXPECT_GT(overlay_candidate_count(), 0);
    EXPECT_NE(std::string(overlay_loader_loaded_path(0)).find("/" + std::string(c.compiler) + "/linux-x64/"),
              std::string::npos)
        << overlay_loader_loaded_path(0);
}

}  // namespace

TEST_P(RealToolchain, LibrariesRunAsTheInterpreterDoes)
{
    const ToolchainCase& c = GetParam();
    const LoadedProgram program = load_program(c.program);
    ASSERT_FALSE(program.bytes.empty()) << c.program;
    const RunResult interpreted = interpret(program);
    ASSERT_EQ(interpreted.problem, "");
    test_support::TempDir project;
    compile(c, program, interpreted, project);
    if (HasFatalFailure()) return;

    const RunResult native = run_native(program);
    ASSERT_EQ(native.problem, "");
    EXPECT_GT(native.native_calls, 0u);
    EXPECT_EQ(native.interpreted, 0u) << "every instruction ran natively";
    expect_same_run(native, interpreted);
}

// A call between two functions of one library is nested, and the caller goes on natively where it
// returns; a callee that rewrote the caller's code past the call sends the rest of it to the
// interpreter, which runs the new instruction.
TEST_F(RealToolchainRun, ACallerItsCalleeRewroteGoesOnInTheInterpreter)
{
    const LoadedProgram program = load_program("caller_patch");
    ASSERT_FALSE(program.bytes.empty());
    const RunResult interpreted = interpret(program);
    ASSERT_EQ(interpreted.problem, "");
    ASSERT_EQ(interpreted.ctx.gpr[16], 2u);
    test_support::TempDir project;
    compile({"caller_patch", "gcc", true}, program, interpreted, project);
    if (HasFatalFailure()) return;

    const RunResult native = run_native(program);
    ASSERT_EQ(native.problem, "");
    EXPECT_EQ(native.native_calls, 2u) << "the caller and its callee, nested";
    EXPECT_GT(native.interpreted, 0u) << "the rest of the caller was interpreted";
    // The caller was still in progress, under its nested call, when its code was written.
    EXPECT_EQ(overlay_candidate_stats().selfmod, 1);
    expect_same_run(native, interpreted);
}

// A widescreen cull site of the game's configuration: the compiled library compares through the
// host's margin exactly as the interpreter does, so the widened result is the same either way.
TEST_F(RealToolchainRun, ACullSiteWidensTheLibraryAsTheInterpreter)
{
    const LoadedProgram program = load_program("alu");
    ASSERT_FALSE(program.bytes.empty());
    // alu's `slti $3, $9, -2` with $9 = -3: 1 unwidened, 0 as a lower cull site with a margin of 53.
    uint32_t site = 0;
    for (size_t i = 0; i + 4 <= program.bytes.size(); i += 4) {
        uint32_t word = 0;
        std::memcpy(&word, program.bytes.data() + i, 4);
        if (word == mw::slti(3, 9, -2)) site = program.base + uint32_t(i);
    }
    ASSERT_NE(site, 0u);
    struct Restore {
        ~Restore()
        {
            gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
            gpu_ws_set_margin_override(-1);
            g_ws_site_hooks_armed = 0;
        }
    } restore;
    // As widescreen on arms them: the interpreter consults its sites.
    g_ws_site_hooks_armed = 1;
    gpu_ws_set_slti_lower_cull_sites(&site, 1);
    gpu_ws_set_margin_override(53);
    const RunResult interpreted = interpret(program);
    ASSERT_EQ(interpreted.problem, "");
    ASSERT_EQ(interpreted.ctx.gpr[3], 0u) << "the interpreter widened the site";
    test_support::TempDir project;
    char toml[96];
    std::snprintf(toml, sizeof toml, "\n[widescreen.cull]\nslti_lower_sites = [\"%08X\"]\n", site);
    compile({"alu", "gcc", true}, program, interpreted, project, toml);
    if (HasFatalFailure()) return;

    const RunResult native = run_native(program);
    ASSERT_EQ(native.problem, "");
    EXPECT_EQ(native.interpreted, 0u) << "every instruction ran natively";
    expect_same_run(native, interpreted);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RealToolchain,
    testing::Values(ToolchainCase{"alu", "gcc", true}, ToolchainCase{"calls", "gcc", true},
                    ToolchainCase{"checksum", "gcc", false}, ToolchainCase{"gte_waits", "gcc", true},
                    ToolchainCase{"muldiv_waits", "gcc", true}, ToolchainCase{"operand_edges", "gcc", true},
                    ToolchainCase{"branches", "tcc", true}, ToolchainCase{"calls", "tcc", false},
                    ToolchainCase{"load_delay", "tcc", false}, ToolchainCase{"memory", "tcc", true},
                    ToolchainCase{"muldiv", "tcc", false}, ToolchainCase{"data_bss", "tcc", false}),
    [](const testing::TestParamInfo<ToolchainCase>& info) {
        return std::string(info.param.program) + "_" + info.param.compiler +
               (info.param.every_dispatch ? "_EveryDispatch" : "_EntryOnly");
    });
