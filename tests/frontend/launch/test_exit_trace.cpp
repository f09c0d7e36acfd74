/*
 * Checks what is left behind when a run ends: the JSON exit trace, the diagnostic lines, the last
 * frame and the reason for a failed boot. The guest is faked by callbacks for words, bytes and
 * trace-ring entries whose results follow from the address or index, so expected values can be
 * worked out and a wrong access shows in the output. exit_trace_write is tested first on its own
 * and then through launch_finish_run, which writes the files and then returns 0 or, when
 * PSX_EXIT_HALT asks for it, ends the process. The cases that end a process run in a child.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "frontend/launch_exit.h"
#include "gpu/gpu.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "tools/bios/boot_failure.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch_test_util.h"

using namespace launch_test;

namespace {

class ExitTrace : public FreshLaunch {};
// GoogleTest runs suites whose name ends in DeathTest before the others, so that they fork while
// few threads exist.
class ExitTraceDeathTest : public FreshLaunch {};
class FailedBoot : public FreshLaunch {};

std::vector<uint32_t> g_asked;  // ring indices, in the order they were read

// Ring entry i: frame i, target 0x80000000 + i, ra 0xA0000000 + i, a0 0xA0 + i, a1 0xA1 + i, sp 0x801F0000 + i.
const uint32_t* ring_entry(uint32_t index)
{
    g_asked.push_back(index);
    // One buffer serves every call, so an entry is valid only until the next one is asked for; a
    // writer that collected pointers first would print the last entry over and over.
    static uint32_t e[6];
    e[0] = index;
    e[1] = 0x80000000u + index;
    e[2] = 0xA0000000u + index;
    e[3] = 0xA0u + index;
    e[4] = 0xA1u + index;
    e[5] = 0x801F0000u + index;
    return e;
}

// The value depends on the address, so a word read from the wrong place cannot pass for the right
// one.
uint32_t stack_word(uint32_t addr) { return addr ^ 0xA5A5A5A5u; }

CPUState guest_at_end()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.read_word = stack_word;
    ctx.pc = 0;
    ctx.gpr[31] = 0x80012345;
    ctx.gpr[29] = 0x801FFF02;  // not word-aligned: the stack window starts at (sp - 64) & ~3
    return ctx;
}

std::string stack_lines(uint32_t sp)
{
    std::string out;
    // For sp 0x801FFF02 this gives 0x801FFEC2, rounded down to 0x801FFEC0. The 40 words cover 160
    // bytes, so the last is at 0x801FFF5C and the window reaches past the stack pointer on both
    // sides.
    const uint32_t start = (sp - 64) & ~3u;
    for (uint32_t i = 0; i < 40; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", start + 4 * i,
                      stack_word(start + 4 * i), i < 39 ? "," : "");
        out += line;
    }
    return out;
}

}  // namespace

TEST_F(ExitTrace, ExactText)
{
    TempDir dir;
    const CPUState ctx = guest_at_end();
    ASSERT_TRUE(exit_trace_write(dir / "trace.json", ctx, 2, ring_entry));
    const std::string want =
        "{\n"
        "  \"final_pc\": \"0x00000000\",\n"
        "  \"final_ra\": \"0x80012345\",\n"
        "  \"final_sp\": \"0x801FFF02\",\n"
        "  \"fntrace_seq\": 2,\n"
        "  \"tail\": [\n"
        "    {\"seq\":0,\"frame\":0,\"target\":\"0x80000000\",\"ra\":\"0xA0000000\",\"sp\":\"0x801F0000\","
        "\"a0\":\"0x000000A0\",\"a1\":\"0x000000A1\"},\n"
        "    {\"seq\":1,\"frame\":1,\"target\":\"0x80000001\",\"ra\":\"0xA0000001\",\"sp\":\"0x801F0001\","
        "\"a0\":\"0x000000A1\",\"a1\":\"0x000000A2\"}\n"
        "  ],\n"
        "  \"stack\": [\n" +
        stack_lines(0x801FFF02) +
        "  ]\n"
        "}\n";
    EXPECT_EQ(read_file(dir / "trace.json"), want);
    // These two look at the expected text, not at the file. They pin the helper's arithmetic to
    // fixed numbers, so a slip in stack_lines cannot go unnoticed by agreeing with the same slip
    // in the writer.
    EXPECT_NE(want.find("{\"addr\":\"0x801FFEC0\""), std::string::npos);
    EXPECT_NE(want.find("{\"addr\":\"0x801FFF5C\",\"val\":\"0x25BA5AF9\"}\n"), std::string::npos);
}

TEST_F(ExitTrace, TailIsTheLast128EntriesOldestFirst)
{
    TempDir dir;
    const CPUState ctx = guest_at_end();
    struct Case {
        uint64_t seq;
        std::vector<uint32_t> ends;  // the first and the last ring index read
        size_t entries;
    };
    // With 200 entries written the tail starts at 200 - 128 = 72. In the last row the sequence
    // number has passed the ring's 0x400000 entries: the first index is 0x400005 - 0x80 =
    // 0x3FFF85, and the last, 0x400004, wraps to 4.
    const Case cases[] = {
        {0, {}, 0},
        {200, {72, 199}, 128},
        {0x400000ull + 5, {0x3FFF85, 4}, 128},  // the ring has wrapped
    };
    for (const Case& c : cases) {
        g_asked.clear();
        ASSERT_TRUE(exit_trace_write(dir / "trace.json", ctx, c.seq, ring_entry));
        const std::string text = read_file(dir / "trace.json");
        EXPECT_EQ(g_asked.size(), c.entries) << c.seq;
        if (!c.ends.empty()) {
            EXPECT_EQ(g_asked.front(), c.ends[0]) << c.seq;
            EXPECT_EQ(g_asked.back(), c.ends[1]) << c.seq;
        }
        EXPECT_EQ(lines_starting(text, "    {\"seq\":").size(), c.entries) << c.seq;
        EXPECT_EQ(lines_starting(text, "    {\"addr\":").size(), 40u) << c.seq;
        if (c.entries == 0) {
            EXPECT_NE(text.find("  \"tail\": [\n  ],\n"), std::string::npos);
        } else {
            // The printed number does not wrap with the ring index: the last row prints 4194308
            // although it reads entry 4.
            const std::string last = "{\"seq\":" + std::to_string(c.seq - 1) + ",";
            const size_t at = text.find(last);
            ASSERT_NE(at, std::string::npos) << c.seq;
            // Takes the character before the line break and the four after it; a trailing comma
            // there would make the JSON invalid.
            EXPECT_EQ(text.substr(text.find('\n', at) - 1, 5), "}\n  ]") << "no comma after the last entry";
        }
    }
    // A folder that does not exist is a failed write and is reported by the return value; it is
    // not created.
    EXPECT_FALSE(exit_trace_write(dir / "missing-dir/trace.json", ctx, 0, ring_entry));
}

TEST_F(ExitTrace, EndOfRunWritesTraceAndReturnsZero)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // With "0" the call returns to the test; "1" would end the process, as the death test below
    // expects.
    setenv("PSX_EXIT_HALT", "0", 1);
    fake::fntrace_seq = 3;
    fake::fntrace_entry = ring_entry;
    // The interpreter's counters as a run left them, each with its own value.
    g_slice_fired = 11;
    g_slice_irq_taken = 12;
    g_dirty_ram_insns_run = 13;
    g_slice_exit_pc = 0x80012340;
    g_slice_exit_reason = SLICE_EXIT_LIMIT;
    g_slice_exit_iter = 15;
    g_slice_exit_dispatchable = 16;
    g_slice_exit_dirty = 17;
    g_slice_exit_in_text = 18;
    g_slice_exit_want = 19;
    CPUState ctx = guest_at_end();
    OutputCapture capture(dir.path());
    EXPECT_EQ(launch_finish_run(&ctx), 0);
    capture.stop();
    EXPECT_NE(read_file(dir / "psx_cps_exit_trace.json").find("\"fntrace_seq\": 3,"), std::string::npos);
    std::string missing;
    EXPECT_TRUE(appear_in_order(capture.out,
                                {"kestravin runtime: execution completed, PC=0x00000000\n",
                                 "kestravin runtime: [slice diag] slice_fired=11 slice_irq_taken=12 dirty_insns=13 "
                                 "exit_pc=0x80012340 reason=4 iter=15 dispatchable=16 dirty=17 in_text=18 want=19\n"},
                                &missing))
        << missing;
    EXPECT_EQ(capture.err, "") << "the trace was written: nothing to report";
}

// A working folder that cannot take the trace or the last frame: the run still ends with 0, and
// standard error says once for each file where it could not be written and why. Root may write anywhere, so the end of the run
// happens in a child that has given up root.
TEST_F(ExitTrace, AFolderThatCannotTakeTheTraceIsReported)
{
    TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directories(locked);
    // Mode 0555 lets the folder be entered and listed, but no file can be created in it.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    // Output still buffered at the fork would be copied into the child and written twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        OutputCapture capture(dir.path());  // its files are open before root is given up
        if (chdir(locked.c_str()) != 0) {
            _exit(90);
        }
        // The group goes first: once the user is no longer root, setgid would be refused. Exit
        // code 77 tells the parent to skip the test instead of failing it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(77);
        }
        CPUState ctx = guest_at_end();
        gpu_write_gp1(0x03000000);  // the display on: there is a last frame to write too
        const int rc = launch_finish_run(&ctx);
        // _exit does not flush stdio buffers, so without this the captured text could be lost.
        std::fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "cannot give up root here";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(fs::exists(locked / "psx_cps_exit_trace.json"));
    // The child ended without stopping its capture, so its text is read from the capture files,
    // and only after waitpid has shown that they are complete.
    const std::string err = read_file(dir / "captured.err");
    const std::string lines =
        "kestravin: could not write the exit trace " + (locked / "psx_cps_exit_trace.json").string() +
        ": Permission denied\n" + "kestravin: could not write the last frame " +
        (locked / "kestravin_last_frame.png").string() + ": Permission denied\n";
    // The whole of standard error is compared, which also proves that each failure is reported
    // once and in this order.
    EXPECT_EQ(err, lines);
    EXPECT_NE(read_file(dir / "captured.out").find("kestravin: exit trace: (not written); last frame: (not written)\n"),
              std::string::npos);
    EXPECT_NE(read_file(dir / "captured.out").find("kestravin runtime: execution completed"), std::string::npos);
}

namespace {

uint32_t g_text_at = 0;
std::string g_text;
int g_text_reads = 0;

// The guest's bytes: g_text at g_text_at, 'Z' everywhere else.
uint8_t text_byte(uint32_t addr)
{
    ++g_text_reads;
    // For an address below g_text_at the unsigned subtraction wraps to a huge offset, so one
    // comparison covers both ends of the text.
    const uint32_t off = addr - g_text_at;
    return off < g_text.size() ? uint8_t(g_text[off]) : uint8_t('Z');
}

}  // namespace

// The reason our BIOS leaves for a failed boot is read only from RAM or the BIOS ROM, bounded and
// printable, whatever the guest left at a0.
TEST_F(FailedBoot, ReasonTextIsReadSafely)
{
    // The explicit lengths keep the terminating zero in the string: 17 characters and the zero
    // make 18. Without it the reader would run on into the 'Z' bytes, as the row with no
    // terminator does until the maximum length stops it. Unprintable bytes become one '?' each.
    // 0x801FFFF0 is in RAM but has only 16 bytes left before 0x80200000, so it is refused.
    const struct {
        const char* what;
        uint32_t at;
        std::string bytes;
        std::string text;
        bool reads;
    } cases[] = {
        {"RAM through KSEG0", 0x8000F700, std::string("PSX.EXE not found\0", 18), "PSX.EXE not found", true},
        {"ROM through KSEG1", 0xBFC12340, std::string("staged executable: bad entry point\0", 35),
         "staged executable: bad entry point", true},
        {"RAM through KUSEG, unprintable bytes", 0x0000F700, std::string("bad\x01\xFF\0", 6), "bad??", true},
        {"no terminating zero", 0x8000F700, "", std::string(BIOS_BOOT_FAILURE_TEXT_MAX, 'Z'), true},
        {"a device register", 0x1F801800, "", "", false},
        {"text that would run past RAM", 0x801FFFF0, "", "", false},
        {"KSEG2", 0xC0000000, "", "", false},
    };
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.read_byte = text_byte;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_text_at = c.at;
        g_text = c.bytes;
        g_text_reads = 0;
        EXPECT_EQ(launch_failed_boot_text(ctx, c.at), c.text);
        // A refused address must not be touched even once, since on this hardware reading a device
        // register can change its state.
        EXPECT_EQ(g_text_reads > 0, c.reads);
    }
}

TEST_F(ExitTraceDeathTest, ExitHaltStopsAfterTheTraceIsWritten)
{
    TempDir dir;
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    setenv("PSX_EXIT_HALT", "1", 1);
    CPUState ctx = guest_at_end();
    // The statement runs in a child, which inherits the working folder; its trace file stays on
    // disk, so the parent can check below that it was written before the exit.
    EXPECT_EXIT(launch_finish_run(&ctx), testing::ExitedWithCode(1), "abnormal boot exit");
    EXPECT_TRUE(fs::exists(dir / "psx_cps_exit_trace.json"));
}
