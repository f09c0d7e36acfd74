// The choice of the compile backend, the code provider, and the loader's diagnostics: every JSON
// dump reads back with a strict JSON reader, also for a cache under a folder whose name holds
// quotes and control characters.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "interp/dirty_ram_interp.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_backend.h"
#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_candidates.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_cps.h"
#include "tests/overlay/json_check.h"
#include "tests/overlay/overlay_test_libs.h"
#include "tests/support/temp_files.h"

using overlay_test::Compiler;

namespace {

// Runs a table of environment, configured and toolchain values through the backend choice, then
// checks that the provider's setup follows the same order. The last test builds a library with one
// function, makes one native call and feeds the loader's dumps to the strict parser, so a path
// that is not escaped or a wrong length fails. The environment belongs to the whole process, so a
// small scope class sets or unsets one variable, and its destructor unsets it without bringing
// back an earlier value. The loader, guest RAM and the CPS mode are shared as well; the dump test
// sets them up before its first call.
class DiaEnv {
public:
    DiaEnv(const char* name, const char* value) : name_(name)
    {
        // A null value removes the variable, so a table row can tell "not set" from "set to the
        // empty string".
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~DiaEnv() { unsetenv(name_); }
    DiaEnv(const DiaEnv&) = delete;
    DiaEnv& operator=(const DiaEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
};

// A parse error is recorded but does not stop the test, so callers that index into the result
// first assert its size.
overlay_test::Json dia_parse(const std::string& text)
{
    overlay_test::Json j;
    std::string error;
    EXPECT_TRUE(overlay_test::JsonReader::parse(text, &j, &error)) << error << "\n" << text;
    return j;
}

// Takes any callable of the form (buffer, size). The returned length must equal strlen, so it
// leaves out the terminator, and a negative result fails too, because it turns into a huge size_t.
template <typename Dump>
std::string dia_dump(Dump dump, int size = 1 << 16)
{
    std::vector<char> buf(size_t(size), '\0');
    const int n = dump(buf.data(), size);
    EXPECT_EQ(size_t(n), std::strlen(buf.data()));
    return buf.data();
}

}  // namespace

TEST(OverlayBackend, EnvironmentThenConfigurationThenToolchain)
{
    // A recognised environment value wins over the configured one; an empty or unknown one gives
    // way to it, and an unknown configured name counts as auto. So {"something", "tcc", 1} gives
    // tcc, while {"auto", "gcc", 0} stays auto and, without a toolchain, ends at tcc. An explicit
    // gcc stays gcc even when the toolchain flag is 0.
    const struct {
        const char* env;  // null: unset
        const char* wanted;
        int gcc;
        int effective;
        const char* message;
    } cases[] = {
        {nullptr, "gcc", 0, OVERLAY_BACKEND_GCC, "want=gcc effective=gcc (gcc_toolchain=0)"},
        {nullptr, "tcc", 1, OVERLAY_BACKEND_TCC, "want=tcc effective=tcc (gcc_toolchain=1)"},
        {nullptr, "auto-no-gcc", 1, OVERLAY_BACKEND_TCC, "want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {nullptr, nullptr, 1, OVERLAY_BACKEND_GCC, "want=auto effective=gcc (gcc_toolchain=1)"},
        {"", "clang", 0, OVERLAY_BACKEND_TCC, "want=auto effective=tcc (gcc_toolchain=0)"},
        {"tcc", "gcc", 1, OVERLAY_BACKEND_TCC, "want=tcc effective=tcc (gcc_toolchain=1)"},
        {"gcc", "tcc", 0, OVERLAY_BACKEND_GCC, "want=gcc effective=gcc (gcc_toolchain=0)"},
        {"auto", "gcc", 0, OVERLAY_BACKEND_TCC, "want=auto effective=tcc (gcc_toolchain=0)"},
        {"auto-no-gcc", "gcc", 1, OVERLAY_BACKEND_TCC, "want=auto-no-gcc effective=tcc (gcc_toolchain=1)"},
        {"something", nullptr, 1, OVERLAY_BACKEND_GCC, "want=auto effective=gcc (gcc_toolchain=1)"},
        {"something", nullptr, 0, OVERLAY_BACKEND_TCC, "want=auto effective=tcc (gcc_toolchain=0)"},
        {"something", "tcc", 1, OVERLAY_BACKEND_TCC, "want=tcc effective=tcc (gcc_toolchain=1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.wanted ? c.wanted : "(none)"));
        // Lives for one pass of the loop, so the variable is gone again before the next row, which
        // may need it unset.
        DiaEnv env("PSX_OVERLAY_BACKEND", c.env);
        EXPECT_EQ(overlay_backend_resolve(c.wanted, c.gcc), c.effective);
        EXPECT_EQ(overlay_backend_active(), c.effective);
        EXPECT_EQ(std::string(overlay_backend_last_msg()), std::string("backend resolved: ") + c.message);
    }
    EXPECT_STREQ(overlay_backend_name(2), "auto");
    EXPECT_STREQ(overlay_backend_name(4), "auto-no-gcc");
    // The resolved choice outlives the test, so it is dropped here to keep the last row out of
    // later tests.
    overlay_backend_reset_for_test();
}

TEST(OverlayBackend, TheProviderIsTheCompileJob)
{
    // The environment has to win over the "gcc" passed to the provider, although the toolchain
    // flag is 1.
    DiaEnv env("PSX_OVERLAY_BACKEND", "tcc");
    code_provider_init("gcc", 1);
    EXPECT_EQ(overlay_backend_active(), OVERLAY_BACKEND_TCC);
    const CodeProviderOps* p = code_provider_active();
    ASSERT_NE(p, nullptr);
    // The provider is still called gcc while the active backend is tcc; its name does not tell
    // which compiler runs.
    EXPECT_STREQ(p->name, "gcc");
    EXPECT_NE(p->configured, nullptr);
    EXPECT_NE(p->request, nullptr);
    EXPECT_NE(p->busy, nullptr);
    EXPECT_NE(p->poll_main, nullptr);
    overlay_backend_reset_for_test();
}

TEST(OverlayDiag, EveryDumpIsJsonUnderAnAwkwardCacheFolder)
{
    test_support::TempDir tmp;
    // Quote, backslash and the bytes below 0x20 must be escaped in a JSON string. The \x01 is
    // followed by another escape on purpose of syntax: a hex digit there would be read as part of
    // the number.
    const std::filesystem::path root = tmp.path() / "we\"ird\\ \x01\t\nname";
    std::filesystem::create_directories(root);
    overlay_loader_reset_for_test();
    std::memset(memory_get_ram_ptr(), 0, 0x200000);
    dirty_ram_reset_for_boot();
    dirty_ram_interp_reset_for_test();
    const int32_t saved_cps = g_psx_cps_mode;
    g_psx_cps_mode = 1;

    // Three words, 12 bytes: v0 = 1, jr ra, and the nop in its delay slot. The manifest below
    // gives the same length as hexadecimal C.
    const uint32_t code[] = {0x24020001u, 0x03E00008u, 0};
    std::memcpy(memory_get_ram_ptr() + 0x100000, code, sizeof code);
    std::string dir;
    ASSERT_TRUE(overlay_cache_toolchain_dir(root.string(), overlay_test::LoaderCache::kGame, "gcc",
                                            overlay_test::LoaderCache::kConfigHash, dir, nullptr));
    std::filesystem::create_directories(dir);
    overlay_test::LibrarySpec spec;
    spec.functions = overlay_test::function_names({0x80100000u});
    // The first eight digits are the physical region address, which the lazy dump later reports as
    // 0x00100000.
    const std::filesystem::path lib = std::filesystem::path(dir) / "00100000_00000001.so";
    ASSERT_EQ(overlay_test::build_library(Compiler::Gcc, overlay_test::library_source(spec), lib), "");
    // The checksum is read from RAM, so the code must already be copied there. The temporary
    // stream closes at the end of the statement, which puts the whole manifest on disk before the
    // loader starts.
    std::ofstream(std::filesystem::path(dir) / "00100000_00000001.ranges")
        << "F 80100000 " << std::hex << std::uppercase << overlay_test::ram_crc(0x100000, 12) << "\nR 80100000 C\n";
    {
        DiaEnv fp("PSX_OVERLAY_FP_LOG", "1");
        ASSERT_TRUE(overlay_loader_init(root.c_str(), overlay_test::LoaderCache::kGame,
                                        overlay_test::LoaderCache::kConfigHash))
            << overlay_loader_last_msg();

        CPUState ctx;
        psx_cpu_state_init(&ctx);
        ctx.gpr[31] = 0x80010000u;
        ctx.pc = 0;
        ASSERT_EQ(overlay_loader_call_native(&ctx, 0x80100000u), 1);

        const overlay_test::Json ring = dia_parse(dia_dump(overlay_loader_dump_native_ring));
        EXPECT_EQ(ring["calls_total"].number, 1);
        const overlay_test::Json all = dia_parse(dia_dump(overlay_loader_dump_candidates));
        ASSERT_EQ(all.items.size(), 1u);
        EXPECT_EQ(all[0]["match"].number, 1);
        EXPECT_EQ(all[0]["dll"].number, 0);
        // The lambda fixes the address, leaving the two arguments that dia_dump passes.
        const overlay_test::Json at =
            dia_parse(dia_dump([](char* b, int n) { return overlay_loader_dump_candidates_at(0x80100000u, b, n); }));
        ASSERT_EQ(at.items.size(), 1u);
        EXPECT_EQ(at[0]["device_touch"].number, 0);
        const overlay_test::Json lazy =
            dia_parse(dia_dump([](char* b, int n) { return overlay_loader_dump_lazy_at(0x80100000u, b, n); }));
        EXPECT_EQ(lazy["recovered_region"].text, "0x00100000");
        ASSERT_EQ(lazy["entries"].items.size(), 1u);
        EXPECT_EQ(lazy["entries"][0]["file"].text, "00100000_00000001.so");
        EXPECT_EQ(lazy["entries"][0]["loaded"].number, 1);
        // For the shadow dumps only the syntax is checked, not the contents.
        dia_parse(dia_dump(overlay_loader_dump_shadow));
        dia_parse(dia_dump(overlay_loader_dump_shadow_detail));

        const std::string fp_file = (root / "fp \"log\".json").string();
        // Returns the number of records written, one for the single native call above.
        EXPECT_EQ(overlay_loader_write_fp_file(fp_file.c_str()), 1u);
        std::ifstream in(fp_file);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const overlay_test::Json fp_log = dia_parse(text);
        ASSERT_EQ(fp_log.items.size(), 1u);
        EXPECT_EQ(fp_log[0]["native"].number, 1);
        // The log holds the physical address: 0x80100000 without its segment bits.
        EXPECT_EQ(fp_log[0]["addr"].text, "0x00100000");
        EXPECT_EQ(fp_log[0]["out_regs"][2].text, "0x00000001") << "the library's first function sets v0 to 1";
        // The parent folder does not exist, and the failure value differs from a count of zero
        // records.
        EXPECT_EQ(overlay_loader_write_fp_file((root / "missing" / "x.json").c_str()), 0xFFFFFFFFu);

        char status_dir[1024];
        // Eight bytes hold seven characters and the terminator, so the longer game name has to be
        // cut.
        char game[8];
        uint32_t checked[4];
        const OverlayLoaderStatus st = overlay_loader_get_status(status_dir, sizeof status_dir, game, sizeof game,
                                                                 checked, 4);
        EXPECT_EQ(st.active, 1);
        EXPECT_EQ(st.valid, 1);
        EXPECT_STREQ(status_dir, root.c_str());
        EXPECT_STREQ(game, "SLUS-00") << "cut to the buffer";
        const OverlayLoaderCounters counters = overlay_loader_get_counters();
        EXPECT_EQ(counters.owners, 1);
        EXPECT_EQ(counters.native_dispatches, 1u);
    }

    // The candidate is still registered, so the empty array comes from the lack of room, not of
    // data; the result stays valid JSON of length 2.
    char small[100];
    EXPECT_EQ(overlay_loader_dump_candidates(small, sizeof small), 2);
    EXPECT_STREQ(small, "[]") << "no record begins without room for it";

    overlay_loader_reset_for_test();
    g_psx_cps_mode = saved_cps;
}
