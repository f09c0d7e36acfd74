// The GPU's diagnostics: what the command ring, counters, histories, shaded-quad capture and census
// record of a command stream, that the big buffers record from start-up but are allocated only at
// their first record (and survive a failed allocation), the split-screen trace, the ordering-table
// hints and the texture-correction switch.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "gpu/gpu_diag.h"
#include "gpu/gpu_internal.h"
#include "gpu/qz_intro_ot.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "tests/gpu/diag/fake_pgxp_switch.h"
#include "tests/support/temp_files.h"

namespace {

using test_support::TempDir;

// Packs a vertex, position or size the way GP0 expects it, y in the high half and x in the low
// half. Each is cut to 11 bits, so a negative coordinate keeps its two's complement form: -20
// becomes 0x7EC.
uint32_t xy(int x, int y) { return uint32_t(y & 0x7FF) << 16 | uint32_t(x & 0x7FF); }

// Words go in one at a time and the GPU keeps its place between calls, so a call may also carry
// just the data of a transfer that an earlier call opened.
void gp0(std::initializer_list<uint32_t> words)
{
    for (uint32_t w : words) {
        gpu_write_gp0(w);
    }
}

// Sets the two corners, both included, with x in the low ten bits and y above them. The values are
// not masked, so x must stay within 0 to 1023 or it would spill into y. It sends two commands,
// which the diagnostics see like any others.
void draw_area(int x1, int y1, int x2, int y2)
{
    gp0({0xE3000000u | uint32_t(y1) << 10 | uint32_t(x1), 0xE4000000u | uint32_t(y2) << 10 | uint32_t(x2)});
}

// A flat triangle: the opcode 0x20 with its colour, then three vertices. It is the shortest
// complete polygon, so four words make exactly one drawing command.
const uint32_t kTriangle[] = {0x20112233, xy(1, 2), xy(30, 4), xy(5, 40)};

// Gives each test a reset GPU with a full-VRAM drawing area, empty diagnostics and a zeroed guest
// CPU that is not yet connected. A test that wants guest context in its records points
// debug_cpu_ptr at cpu_ itself.
class GpuDiag : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_reset_state(1);
        draw_area(0, 0, 1023, 511);
        gpu_diag_reset_for_tests();  // the draw area's commands are not what a test looks at
        // A frame number other than zero makes a record whose frame was never filled in stand out.
        s_frame_count = 7;
        std::memset(&cpu_, 0, sizeof cpu_);
        debug_cpu_ptr = nullptr;
    }
    // cpu_ belongs to the fixture and dies with it, so the global pointer must not outlast the
    // test.
    void TearDown() override { debug_cpu_ptr = nullptr; }

    // Collects the records of one frame in the order the ring gives them, at most 64. The vector
    // is sized for the call and then cut to the count returned, so an empty result means that the
    // frame has no records.
    static std::vector<Gp0RingRecord> frame_records(uint32_t frame)
    {
        std::vector<Gp0RingRecord> out(64);
        out.resize(size_t(gpu_gp0_ring_dump_frame(frame, out.data(), int(out.size()))));
        return out;
    }

    CPUState cpu_;
};

// ---- command ring ----

TEST_F(GpuDiag, RingRecordsFromStartUpUntilSwitchedOff)
{
    Gp0RingRecord r;
    EXPECT_EQ(gpu_gp0_ring_dump_frame(7, &r, 1), 0) << "not allocated before its first record";
    // Both start at 1 so that the zeros expected of an empty ring are seen to be written, not left
    // over.
    uint32_t first = 1, last = 1;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);

    for (uint32_t w : kTriangle) {
        gpu_write_gp0(w);
    }
    // Four words were sent but one command: the ring counts commands once their words are
    // complete.
    EXPECT_EQ(gpu_gp0_ring_total(), 1u);
    EXPECT_EQ(gpu_gp0_ring_dump_frame(7, &r, 1), 1);
    EXPECT_EQ(r.opcode, 0x20);
    // The setter returns the new state. Switching off stops the recording but keeps the total, and
    // switching on again continues from it.
    EXPECT_EQ(gpu_gp0_ring_set(0), 0);
    gp0({0xE1000000});
    EXPECT_EQ(gpu_gp0_ring_total(), 1u) << "switched off";
    gpu_gp0_ring_set(1);
    gp0({0xE1000000});
    EXPECT_EQ(gpu_gp0_ring_total(), 2u) << "switched on again";
}

TEST_F(GpuDiag, RingRecordHoldsTheCommandAndItsGuestContext)
{
    gpu_gp0_ring_set(1);
    debug_cpu_ptr = &cpu_;
    cpu_.gpr[31] = 0x80012344;
    g_debug_last_store_pc = 0x80045678;
    g_debug_current_func_addr = 0x80040000;
    // Each word is given its own source address, and the record must keep that of the first word,
    // 0x80100010, because that is where the command begins in guest memory.
    for (uint32_t i = 0; i < 4; ++i) {
        gpu_set_gp0_source(0x80100010 + 4 * i);
        gpu_write_gp0(kTriangle[i]);
    }
    gpu_set_gp0_source(GPU_SOURCE_UNKNOWN);
    gp0({0x48000000, xy(0, 0), xy(10, 10), 0x55555555});  // a polyline: recorded once, at its start
    gp0({0xE1000123});

    // Three records are expected from seven later words and the triangle: the polyline's vertices
    // and its end marker 0x55555555 do not make records of their own.
    const std::vector<Gp0RingRecord> recs = frame_records(7);
    ASSERT_EQ(recs.size(), 3u);
    const Gp0RingRecord& t = recs[0];
    EXPECT_EQ(t.frame, 7u);
    EXPECT_EQ(t.seq, 0u);
    EXPECT_EQ(t.source, 0x80100010u);
    EXPECT_EQ(t.store_pc, 0x80045678u);
    EXPECT_EQ(t.func, 0x80040000u);
    EXPECT_EQ(t.ra, 0x80012344u);
    EXPECT_EQ(t.opcode, 0x20);
    EXPECT_EQ(t.count, 4);
    // A record has room for 12 words, and the places past the command's length must read zero, not
    // what an earlier command left there.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(t.words[i], i < 4 ? kTriangle[i] : 0u) << i;
    }
    EXPECT_EQ(t.sp, 0u) << "only copies look at the stack";
    EXPECT_EQ(recs[1].opcode, 0x48);
    EXPECT_EQ(recs[1].count, 1);
    EXPECT_EQ(recs[1].words[0], 0x48000000u);
    EXPECT_EQ(recs[1].words[1], 0u);
    EXPECT_EQ(recs[1].source, GPU_SOURCE_UNKNOWN);
    EXPECT_EQ(recs[2].seq, 2u);
    EXPECT_EQ(recs[2].words[0], 0xE1000123u);
    EXPECT_TRUE(frame_records(8).empty());
}

TEST_F(GpuDiag, RingWordCountIsClampedToAByte)
{
    gpu_gp0_ring_set(1);
    // Sixteen distinct words are more than a record holds, so a copy that runs too far or starts
    // at the wrong word shows. The counts of 255 and above exceed this array, which works because
    // at most 12 words are read from it.
    uint32_t words[16];
    for (uint32_t i = 0; i < 16; ++i) {
        words[i] = 0x3E000000u + i;
    }
    // Clamping differs from cutting to a byte: 300 would be cut to 44 and 256 to 0, but both must
    // read 255. A negative count is recorded as 1, since a command has at least its opcode word.
    const struct {
        int count;
        int recorded_count;
        int recorded_words;
    } cases[] = {{300, 255, 12}, {256, 255, 12}, {255, 255, 12}, {3, 3, 3}, {-1, 1, 1}};
    uint32_t head = 0;
    for (const auto& c : cases) {
        head = gp0_ring_record(words, c.count);
    }
    EXPECT_EQ(head, 5u) << "the new head";
    const std::vector<Gp0RingRecord> recs = frame_records(7);
    ASSERT_EQ(recs.size(), 5u);
    for (size_t i = 0; i < recs.size(); ++i) {
        EXPECT_EQ(recs[i].count, cases[i].recorded_count) << cases[i].count;
        for (int w = 0; w < 12; ++w) {
            EXPECT_EQ(recs[i].words[w], w < cases[i].recorded_words ? words[w] : 0u) << cases[i].count << " " << w;
        }
    }
}

TEST_F(GpuDiag, RingWrapsOntoItsOldestSlot)
{
    gpu_gp0_ring_set(1);
    ASSERT_EQ(gpu_gp0_ring_capacity(), 1048576u);
    uint32_t head = 0;
    // The loop runs one past the capacity and gives each record its own frame. Record 1048576
    // lands on slot 0 again, so the head ends at 1 and frame 0 is gone, while the total goes on
    // counting past the capacity.
    for (uint32_t i = 0; i <= 1048576; ++i) {
        s_frame_count = i;
        head = gp0_ring_record(kTriangle, 4);
    }
    EXPECT_EQ(head, 1u);
    EXPECT_EQ(gpu_gp0_ring_total(), 1048577u);
    uint32_t first = 0, last = 0;
    gpu_gp0_ring_frame_span(&first, &last);
    EXPECT_EQ(first, 1u) << "slot 1 holds the oldest record now";
    EXPECT_EQ(last, 1048576u);
    EXPECT_TRUE(frame_records(0).empty()) << "record 0 was overwritten";
    const std::vector<Gp0RingRecord> newest = frame_records(1048576);
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].seq, 1048576u);
    Gp0RingRecord out[2];
    // Frame 5 is still in the ring, so the zero comes from the output size of 0: the limit is
    // respected before anything is written.
    EXPECT_EQ(gpu_gp0_ring_dump_frame(5, out, 0), 0);
}

// A VRAM-to-VRAM copy looks for its callers on the guest stack.
TEST_F(GpuDiag, CopyRecordsTheCallersOnTheStack)
{
    // A MIPS call returns to the instruction after its delay slot, 8 bytes past the call. The
    // stack word 0x80010108 is therefore proven by a JAL at 0x80010100, and 0x80030010 by a JALR
    // at 0x80030008.
    constexpr uint32_t JAL = 0x0C000000, JALR_RA_T9 = 0x0320F809;
    struct Case {
        const char* name;
        uint32_t sp;
        std::vector<uint32_t> stack;
        std::vector<std::pair<uint32_t, uint32_t>> code;  // address, instruction
        std::vector<uint32_t> callers;
    };
    // In the first case 0x80020000 has no call before it, 0x80010109 is not word-aligned, and
    // 0x80120008 is refused despite its JAL because it lies outside the code range. Without any
    // proven call, the second case falls back to aligned words in that range, so 0x80020006 is
    // dropped.
    const Case cases[] = {
        {"call sites proven by JAL and JALR",
         0x801FFE00,
         {0x12345678, 0x80010108, 0x80020000, 0x80030010, 0x80010109, 0x80120008},
         {{0x80010100, JAL}, {0x80030008, JALR_RA_T9}, {0x80120000, JAL}},
         {0x80010108, 0x80030010}},
        {"no proof: the first code-range words", 0x801FFE00, {0x7FFFFFFC, 0x80020000, 0x80020006, 0x80020004},
         {}, {0x80020000, 0x80020004}},
        {"stack in the scratchpad: not scanned", 0x1F800100, {}, {}, {}},
    };
    gpu_gp0_ring_set(1);
    debug_cpu_ptr = &cpu_;
    uint8_t* ram = memory_get_ram_ptr();
    for (const Case& c : cases) {
        // RAM is wiped for each case, because a call instruction left from the one before could
        // prove a stack word that should have no proof.
        std::memset(ram, 0, 0x200000);
        for (size_t i = 0; i < c.stack.size(); ++i) {
            // The mask turns a guest address into an offset in the 2 MB of RAM, so 0x801FFE00
            // becomes 0x1FFE00. The scratchpad case has no stack words, so nothing is written for
            // it.
            std::memcpy(ram + (c.sp & 0x1FFFFC) + 4 * i, &c.stack[i], 4);
        }
        for (const auto& [addr, insn] : c.code) {
            std::memcpy(ram + (addr & 0x1FFFFC), &insn, 4);
        }
        cpu_.gpr[29] = c.sp;
        // Each case gets a frame of its own, so that frame_records returns its copy alone.
        ++s_frame_count;
        gp0({0x80000000, xy(0, 0), xy(16, 0), xy(4, 4)});
        const std::vector<Gp0RingRecord> recs = frame_records(uint32_t(s_frame_count));
        ASSERT_EQ(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].sp, c.sp) << c.name;
        // Unused caller places hold zero, so they are dropped before the comparison, which still
        // checks the order of those found.
        std::vector<uint32_t> callers;
        for (uint32_t a : recs[0].callers) {
            if (a != 0) {
                callers.push_back(a);
            }
        }
        EXPECT_EQ(callers, c.callers) << c.name;
        EXPECT_EQ(gpu_gp0_last_copy_sp(), c.sp) << c.name;
    }
}

// ---- counters ----

TEST_F(GpuDiag, OpcodeAndClassCountsRunWithTheRecordingSwitchedOff)
{
    // Recording is off for both buffers, yet the counters have to run; the zero totals at the end
    // show that neither buffer took anything meanwhile.
    gpu_gp0_ring_set(0);
    gpu_ws_census_set(0);
    gp0({0x00000000, 0x01000000, 0x03000000});                  // no-operations (03h has no class)
    gp0({0x02000000, xy(0, 0), xy(16, 16)});                    // fill
    gp0({kTriangle[0], kTriangle[1], kTriangle[2], kTriangle[3]});  // draw
    gp0({0x48000000, xy(0, 0), xy(5, 5), 0x55555555});          // draw: a polyline, at its start
    gp0({0x80000000, xy(0, 0), xy(16, 0), xy(2, 2)});           // copy
    gp0({0xA0000000, xy(0, 0), xy(2, 1), 0x11112222});          // copy class: CPU-to-VRAM
    gp0({0xE0000000, 0xE1000000, 0xE6000000});                  // E0h has no class
    EXPECT_EQ(gpu_get_opcode_count(0x48), 1u);
    EXPECT_EQ(gpu_get_opcode_count(0x20), 1u);
    EXPECT_EQ(gpu_get_opcode_count(0x03), 1u);
    // 0x1E0 has the low byte 0xE0, so it reads the counter of the one E0h command. That command is
    // counted by opcode although it belongs to no class.
    EXPECT_EQ(gpu_get_opcode_count(0x1E0), 1u) << "the opcode is taken as its low byte";
    // The transfer's data word 0x11112222 would look like opcode 0x11 if the parser lost its
    // place, which this zero rules out.
    EXPECT_EQ(gpu_get_opcode_count(0x11), 0u) << "data words are not commands";
    uint64_t nop = 0, fill = 0, draw = 0, env = 0, copy = 0;
    gpu_get_gp0_stats(&nop, &fill, &draw, &env, &copy);
    EXPECT_EQ(nop, 2u);
    EXPECT_EQ(fill, 1u);
    EXPECT_EQ(draw, 2u);
    EXPECT_EQ(env, 2u);
    EXPECT_EQ(copy, 2u);
    EXPECT_EQ(gpu_gp0_ring_total(), 0u);
    EXPECT_EQ(gpu_ws_census_seq(), 0u);
}

// ---- transfer histories ----

TEST_F(GpuDiag, CpuToVramHistoryKeepsTheTransferAndItsContext)
{
    debug_cpu_ptr = &cpu_;
    // The stack pointer sits 8 bytes below the end of RAM, so just two of the ten stack words can
    // be read and the other eight have to be zero.
    cpu_.gpr[29] = 0x801FFFF8;  // two stack words before the end of RAM
    cpu_.gpr[31] = 0x80011111;
    cpu_.gpr[17] = 0x17;
    cpu_.gpr[18] = 0x18;
    cpu_.gpr[4] = 0x44;
    cpu_.gpr[5] = 0x55;
    uint8_t* ram = memory_get_ram_ptr();
    const uint32_t top[2] = {0xAAAA0001, 0xBBBB0002};
    std::memcpy(ram + 0x1FFFF8, top, 8);
    g_debug_current_func_addr = 0x80050000;

    // Two pixels share a word, so 4 x 2 pixels take 8 / 2 = 4 data words. The second transfer is
    // left open on purpose, to look at its entry before and after data arrives.
    gp0({0xA0000000, xy(8, 9), xy(4, 2), 0x1, 0x2, 0x3, 0x4});  // 4 x 2: four data words
    gp0({0xA0000000, xy(0, 0), 0x00000000});                      // 0 x 0 reads as 1024 x 512
    ASSERT_EQ(gpu_get_a0_count(), 2);
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t w0 = 0, w1 = 0, words = 0;
    ASSERT_EQ(gpu_get_a0_history(0, &x, &y, &w, &h, &w0, &w1, &words), 1);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({8, 9, 4, 2}));
    EXPECT_EQ(w0, 1u);
    EXPECT_EQ(w1, 2u);
    EXPECT_EQ(words, 4u);
    ASSERT_EQ(gpu_get_a0_history(1, &x, &y, &w, &h, &w0, &w1, &words), 1);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(words, 0u) << "no data yet";
    // These are taken as data, not as commands, because the 1024 x 512 transfer still waits for
    // 262144 words.
    gp0({0x99, 0x98});
    gpu_get_a0_history(1, nullptr, nullptr, nullptr, nullptr, &w0, &w1, &words);
    EXPECT_EQ(w0, 0x99u) << "the words fill in as they arrive";
    EXPECT_EQ(words, 2u);

    uint32_t func = 0, sp = 0, ra = 0, s1 = 0, stack[10];
    // Filling with 0xFF first shows that the zeros past the end of RAM are written by the call.
    std::memset(stack, 0xFF, sizeof stack);
    ASSERT_EQ(gpu_get_a0_extra(0, &func, &sp, &ra, &s1, stack), 1);
    EXPECT_EQ(func, 0x80050000u);
    EXPECT_EQ(sp, 0x801FFFF8u);
    EXPECT_EQ(ra, 0x80011111u);
    EXPECT_EQ(s1, 0x17u);
    EXPECT_EQ(stack[0], 0xAAAA0001u);
    EXPECT_EQ(stack[1], 0xBBBB0002u);
    EXPECT_EQ(stack[2], 0u) << "past the end of RAM";
    uint32_t s2 = 0, a0 = 0, a1 = 0, frame = 0;
    ASSERT_EQ(gpu_get_a0_src(0, &s2, &a0, &a1, &frame), 1);
    EXPECT_EQ(std::vector<uint32_t>({s2, a0, a1, frame}), std::vector<uint32_t>({0x18, 0x44, 0x55, 7}));
    // Two transfers were made, so index 2 is the first invalid one. It and the negative index are
    // refused with 0.
    EXPECT_EQ(gpu_get_a0_src(2, &s2, &a0, &a1, &frame), 0);
    EXPECT_EQ(gpu_get_a0_extra(-1, &func, &sp, &ra, &s1, stack), 0);
}

TEST_F(GpuDiag, CpuToVramHistoryFillsOnceAndStops)
{
    // One transfer more than the history holds. The first 128 are kept, not the last: entry 127
    // has x 127 and the word 0x7000 + 127 = 0x707F, and the 129th leaves no trace here.
    for (int i = 0; i < 129; ++i) {
        gp0({0xA0000000, xy(i, 0), xy(1, 1), 0x7000u + uint32_t(i)});
    }
    EXPECT_EQ(gpu_get_a0_count(), 128);
    uint32_t w0 = 0;
    uint16_t x = 0;
    EXPECT_EQ(gpu_get_a0_history(127, &x, nullptr, nullptr, nullptr, &w0, nullptr, nullptr), 1);
    EXPECT_EQ(x, 127);
    EXPECT_EQ(w0, 0x707Fu);
    EXPECT_EQ(gpu_get_a0_history(128, &x, nullptr, nullptr, nullptr, &w0, nullptr, nullptr), 0);
    EXPECT_EQ(x, 127) << "nothing written for an index out of range";
}

TEST_F(GpuDiag, VramToCpuHistoryCountsTheWordsOfItsTransferOnly)
{
    gp0({0xC0000000, xy(3, 4), xy(2, 2)});  // four pixels: two words
    gpu_read_gpuread();
    gpu_read_gpuread();
    gpu_read_gpuread();  // the latch again: not part of the transfer
    ASSERT_EQ(gpu_get_c0_count(), 1);
    uint16_t x = 0, y = 0, w = 0, h = 0;
    uint32_t words = 0;
    // Results a caller does not want may be passed as null, as done for the context values here.
    ASSERT_EQ(gpu_get_c0_history(0, &x, &y, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, &words), 1);
    EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({3, 4, 2, 2}));
    EXPECT_EQ(words, 2u);
    EXPECT_EQ(gpu_get_c0_history(1, &x, &y, &w, &h, nullptr, nullptr, nullptr, nullptr, nullptr, &words), 0);
}

// ---- shaded-quad capture ----

TEST_F(GpuDiag, ShadedQuadCaptureRunsFromArmingUntilRead)
{
    // A shaded quad alternates colour and vertex over eight words, the first colour sharing its
    // word with the opcode. The four colours differ, so a capture that swaps vertices or keeps the
    // opcode byte is noticed.
    const auto quad = [](int x) {
        gp0({0x38000011, xy(x, 0), 0x000022, xy(x + 10, 0), 0x000033, xy(x, 10), 0x000044, xy(x + 10, 10)});
    };
    gp0({0xE5000000u | uint32_t(5) << 11 | 100});  // drawing offset (100, 5)
    quad(0);
    const ShadedQuadRecord* buf = nullptr;
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 0) << "not armed";

    gpu_arm_shaded_quad_capture();
    quad(1);
    ASSERT_EQ(gpu_get_shaded_quad_capture(&buf), 1);
    ASSERT_NE(buf, nullptr);
    // The capture holds positions after the drawing offset has been added: x 1 becomes 101 and y 0
    // becomes 5.
    EXPECT_EQ(std::vector<int>(buf[0].x, buf[0].x + 4), std::vector<int>({101, 111, 101, 111}));
    EXPECT_EQ(std::vector<int>(buf[0].y, buf[0].y + 4), std::vector<int>({5, 5, 15, 15}));
    EXPECT_EQ(std::vector<uint32_t>(buf[0].colour, buf[0].colour + 4),
              std::vector<uint32_t>({0x11, 0x22, 0x33, 0x44}));
    quad(2);
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 1) << "reading disarmed it";

    // Arming again starts an empty capture, which stops at 32 quads. Its last entry has x 100 + 31
    // = 131, so the first 32 of the 40 are kept and the later ones are dropped.
    gpu_arm_shaded_quad_capture();
    for (int i = 0; i < 40; ++i) {
        quad(i);
    }
    EXPECT_EQ(gpu_get_shaded_quad_capture(&buf), 32);
    EXPECT_EQ(buf[31].x[0], 131);
}

// ---- census ----

TEST_F(GpuDiag, CensusRunsFromStartUpAndDumpsNothingBefore)
{
    TempDir dir;
    gp0({0xE1000000, 0x02000000, xy(0, 0), xy(16, 16)});  // no drawing command among them
    EXPECT_EQ(gpu_ws_census_seq(), 0u);
    // Before the first entry the dump returns 0 without creating a file. After something has been
    // recorded, a frame range without entries still writes the header line.
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFF, (dir / "c.csv").c_str()), 0) << "on, but nothing recorded yet";
    EXPECT_FALSE(std::filesystem::exists(dir / "c.csv"));
    gp0({kTriangle[0], kTriangle[1], kTriangle[2], kTriangle[3]});
    EXPECT_EQ(gpu_ws_census_seq(), 1u);
    EXPECT_EQ(gpu_ws_census_set(0), 0);
    gp0({kTriangle[0], kTriangle[1], kTriangle[2], kTriangle[3]});
    EXPECT_EQ(gpu_ws_census_seq(), 1u) << "switched off";
    EXPECT_EQ(gpu_ws_census_dump(0, 0xFFFFFFFF, (dir / "c.csv").c_str()), 1) << "what it holds stays";
}

TEST_F(GpuDiag, CensusRecordsDrawingCommandsAndDumpsThemAsCsv)
{
    TempDir dir;
    uint8_t* scratch = memory_get_scratchpad_ptr();
    // The two values are read as signed 16-bit numbers, and a negative one shows a missing sign
    // extension in the CSV at once.
    const int16_t cam_x = -300, cam_y = 42;
    std::memcpy(scratch + 0x176, &cam_x, 2);
    std::memcpy(scratch + 0x186, &cam_y, 2);
    // The left edge, 16, is what the base_x column must show.
    draw_area(16, 0, 1000, 500);
    gpu_ws_census_set(1);
    s_frame_count = 3;
    gpu_set_gp0_source(0x800A0000);
    // The x and y columns come from the first vertex, (10, 1), while the extremes come from the
    // second and third, so no single vertex could give the expected row.
    gp0({0x28000000, xy(10, 1), xy(-20, 2), xy(30, 3), xy(5, 4)});  // quad: xmin/xmax over all four
    gpu_set_gp0_source(GPU_SOURCE_UNKNOWN);
    gp0({0xE1000000, 0x48000000, xy(0, 0), 0x55555555});             // neither is a census entry
    s_frame_count = 4;
    gp0({0x60FFFFFF, xy(-7, 9), xy(3, 3)});                         // rectangle: xmin = xmax = x
    // 2000 has the top one of its 11 bits set, so it is read as 2000 - 2048 = -48. The second
    // point at x 60 does not widen the range, since for a line both extremes are the first x.
    gp0({0x40000000, xy(2000, 1), xy(60, 1)});                       // line: x is the raw 11-bit field
    s_frame_count = 5;
    // Recorded in frame 5, so that the dump below has an entry to leave out.
    gp0({0x65000000, xy(1, 1), 0, xy(8, 8)});
    EXPECT_EQ(gpu_ws_census_seq(), 4u);

    const auto path = dir / "census.csv";
    // Both ends of the frame range are included, and the result is the number of rows written: one
    // from frame 3 and two from frame 4.
    EXPECT_EQ(gpu_ws_census_dump(3, 4, path.c_str()), 3);
    EXPECT_EQ(test_support::read_file(path),
              "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n"
              "3,0x800A0000,-300,42,10,1,-20,30,16,0x28,0\n"
              "4,0xFFFFFFFF,-300,42,-7,9,-7,-7,16,0x60,0\n"
              "4,0xFFFFFFFF,-300,42,-48,1,-48,-48,16,0x40,0\n");
    EXPECT_EQ(gpu_ws_census_dump(9, 9, path.c_str()), 0);
    EXPECT_EQ(test_support::read_file(path), "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
    // A file that cannot be opened gives -1, which a caller can tell from the 0 of an empty range.
    EXPECT_EQ(gpu_ws_census_dump(0, 9, (dir / "missing" / "c.csv").c_str()), -1);
}

// A buffer that cannot be had costs one log line; the GPU keeps drawing and nothing records.
TEST_F(GpuDiag, FailedAllocationLogsOnceAndRecordsNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's reservations do not fit an address-space limit";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer's reservations do not fit an address-space limit";
#endif
#endif
    // The switch and the total have the same signature for both buffers, so one loop can check
    // them alike.
    struct Case {
        const char* name;
        int (*set)(int);
        uint64_t (*total)();
        const char* line;
    };
    const Case cases[] = {
        {"ring", gpu_gp0_ring_set, gpu_gp0_ring_total, "kestravin: GPU command ring: cannot allocate 104 MB; not recording\n"},
        {"census", gpu_ws_census_set, gpu_ws_census_seq, "kestravin: GPU census: cannot allocate 48 MB; not recording\n"},
    };
    long pages = 0;
    {
        // The first number in statm is the size of the address space in pages, the same quantity
        // that RLIMIT_AS limits.
        std::ifstream statm("/proc/self/statm");
        statm >> pages;
    }
    ASSERT_GT(pages, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &old), 0);
    rlimit low = old;
    // The limit is today's size plus 24 MB, which neither the 48 MB census nor the larger ring can
    // fit into. Only the soft limit is lowered, so it can be raised again afterwards.
    low.rlim_cur = rlim_t(pages) * 4096 + (24u << 20);  // room for small things, not for 48 MB
    ASSERT_EQ(setrlimit(RLIMIT_AS, &low), 0);
    // Both are switched off first so that a single buffer tries to allocate in each pass;
    // otherwise one triangle would log two lines.
    gpu_gp0_ring_set(0);
    gpu_ws_census_set(0);
    for (const Case& c : cases) {
        c.set(1);
        testing::internal::CaptureStderr();
        // Three commands against one expected line show that the failure is not reported again for
        // each command.
        for (int i = 0; i < 3; ++i) {
            gp0({kTriangle[0], kTriangle[1], kTriangle[2], kTriangle[3]});
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, c.line) << c.name;
        EXPECT_EQ(c.total(), 0u) << c.name;
        c.set(0);
    }
    // No ASSERT may stand between lowering the limit and this line: it would leave the test early
    // and starve the rest of the process.
    setrlimit(RLIMIT_AS, &old);
    // Two passes of three triangles each make 6.
    EXPECT_EQ(gpu_get_opcode_count(0x20), 6u) << "the commands still ran";
}

// ---- split-screen trace ----

TEST_F(GpuDiag, SplitTraceSeesWhichHalfADrawAreaCovers)
{
    struct Case {
        const char* name;
        uint32_t mode;  // GP1 08h
        bool display_on;
        int left, right;
        uint8_t seen_left, seen_right;
    };
    // The tolerance at each edge is a 32nd of the display width: 320 / 32 = 10 and 256 / 32 = 8. A
    // left half may thus span 10 to 169, but a start at 11 is refused, as is a right half that
    // ends at 308, 11 short of 319.
    const Case cases[] = {
        {"left half", 0x01, true, 0, 159, 1, 0},
        {"right half", 0x01, true, 160, 319, 0, 1},
        {"left half within the band of 10", 0x01, true, 10, 169, 1, 0},
        {"left edge past the band", 0x01, true, 11, 159, 0, 0},
        {"right edge short of the band", 0x01, true, 160, 308, 0, 0},
        {"whole screen", 0x01, true, 0, 319, 0, 0},
        {"display off", 0x01, false, 0, 159, 0, 0},
        {"24-bit display", 0x11, true, 0, 159, 0, 0},
        {"256 wide: a band of 8", 0x00, true, 8, 135, 1, 0},
    };
    for (const Case& c : cases) {
        // The reset leaves the display off and forgets what the case before saw, so the
        // display-off case needs nothing more than to skip the GP1 03h word.
        gpu_reset_state(0);
        gpu_write_gp1(0x08000000u | c.mode);
        if (c.display_on) {
            gpu_write_gp1(0x03000000u);
        }
        draw_area(c.left, 0, c.right, 239);
        const gpu_impl::SplitTrace& t = gpu_impl::split_trace_this;
        EXPECT_EQ(t.left, c.seen_left) << c.name;
        EXPECT_EQ(t.right, c.seen_right) << c.name;
        // The size is checked only where a half was recognised, because the other cases expect
        // nothing to be noted.
        if (c.seen_left || c.seen_right) {
            EXPECT_EQ(t.display_w, c.mode == 0 ? 256 : 320) << c.name;
            EXPECT_EQ(t.display_h, 240) << c.name;
        }
    }
}

TEST_F(GpuDiag, SplitTraceForgetsWhatItSawWhenTheDisplaySizeChanges)
{
    gpu_write_gp1(0x08000001);
    gpu_write_gp1(0x03000000);
    draw_area(0, 0, 159, 239);
    draw_area(160, 0, 319, 239);
    // The two draw areas add up: the second one does not clear what the first was seen to cover.
    EXPECT_EQ(gpu_impl::split_trace_this.left, 1);
    EXPECT_EQ(gpu_impl::split_trace_this.right, 1);
    gpu_write_gp1(0x08000003);  // 640 wide
    // The same 320 columns would be the whole screen at the old width, and are exactly the left
    // half at 640.
    draw_area(0, 0, 319, 239);
    EXPECT_EQ(gpu_impl::split_trace_this.left, 1) << "the left half of the 640 display";
    EXPECT_EQ(gpu_impl::split_trace_this.right, 0) << "seen at 320 wide: forgotten";
    EXPECT_EQ(gpu_impl::split_trace_this.display_w, 640);
}

// ---- ordering-table hints ----

TEST(OrderingTableHints, OnlyAlignedAddressesInTheWindowAreKept)
{
    const struct {
        uint32_t addr;
        uint32_t kept;
    } cases[] = {{0x800F8000, 0}, {0x800F0002, 0}, {0x800EFFFC, 0}, {0x800F0000, 0x800F0000}, {0x800F7FFC, 0x800F7FFC}};
    for (const auto& c : cases) {
        // A valid address goes in first, so a refused one shows by leaving 0x800F0040 in place.
        // The accepted window runs from 0x800F0000 to 0x800F7FFC, in steps of four bytes.
        psx_qz_note_wood_batch_ot(0x800F0040);
        psx_qz_note_wood_batch_ot(c.addr);
        EXPECT_EQ(psx_qz_wood_batch_ot(), c.kept != 0 ? c.kept : 0x800F0040u) << std::hex << c.addr;
    }
    psx_qz_note_sibling_ot_hint(0x800F0002);
    EXPECT_EQ(psx_qz_sibling_ot_hint(), 0u);
    psx_qz_note_sibling_ot_hint(0x800F1000);
    EXPECT_EQ(psx_qz_sibling_ot_hint(), 0x800F1000u);
}

TEST(OrderingTableHints, TaggedSlotsWinInTheirOrder)
{
    // The order of preference is CODE, GLOW, BOX and then the plain slot, whatever the order in
    // which they were noted: a plain address noted after GLOW does not replace it.
    constexpr uint32_t CODE = 0x45444F43, GLOW = 0x574F4C47, BOX = 0x5F584F42;
    psx_qz_note_wood_batch_ot_tagged(0x800F0100, 0x12345678);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0100u) << "another tag sets the plain slot only";
    psx_qz_note_wood_batch_ot_tagged(0x800F0200, BOX);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0200u);
    psx_qz_note_wood_batch_ot_tagged(0x800F0300, GLOW);
    psx_qz_note_wood_batch_ot(0x800F0400);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0300u) << "GLOW before BOX_ and the plain slot";
    psx_qz_note_wood_batch_ot_tagged(0x800F0500, CODE);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0500u);
    psx_qz_note_wood_batch_ot_tagged(0x800F8000, CODE);
    EXPECT_EQ(psx_qz_wood_batch_ot(), 0x800F0500u) << "outside the window: nothing changes";
}

// ---- texture correction ----

TEST(TextureCorrection, PreciseVerticesStayOnWhileAnyUserNeedsThem)
{
    // The expected value is 1 when at least one of the three users needs precise vertices.
    // Switching texture correction off must therefore not take them away from geometry correction
    // or the precise nclip.
    const struct {
        int on, geometry, nclip, pgxp;
    } cases[] = {{1, 0, 0, 1}, {0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
    for (const auto& c : cases) {
        g_fake_geometry_correction = c.geometry;
        g_fake_precise_nclip = c.nclip;
        // -1 is a value the switch never passes on, so a call that fails to reach pgxp_set_enabled
        // is noticed.
        g_fake_pgxp_enabled = -1;
        gpu_texture_correction_set(c.on);
        EXPECT_EQ(gpu_texture_correction_enabled(), c.on);
        EXPECT_EQ(g_fake_pgxp_enabled, c.pgxp) << c.on << c.geometry << c.nclip;
    }
    g_fake_geometry_correction = 1;
    gpu_pgxp_rederive_enable();
    EXPECT_EQ(g_fake_pgxp_enabled, 1) << "the GTE turned geometry correction on";
}

TEST(GpuPeek, OutsideVramReadsZero)
{
    gpu_reset_state(1);
    // The last pixel of the 1024 x 512 VRAM, at index 511 * 1024 + 1023 = 524287, marks the
    // furthest place that may be read.
    gpu_get_vram()[511 * 1024 + 1023] = 0x7FFF;
    EXPECT_EQ(gpu_vram_peek(1023, 511), 0x7FFF);
    EXPECT_EQ(gpu_vram_peek(1024, 0), 0);
    EXPECT_EQ(gpu_vram_peek(0, 512), 0);
    // The largest unsigned value is what a coordinate of -1 turns into, so this covers callers
    // that step off the left edge.
    EXPECT_EQ(gpu_vram_peek(0xFFFFFFFF, 0), 0);
}

}  // namespace
