/*
 * Checks how the GPU's linked-list DMA walks a chain of nodes, at two levels. The fixture tests
 * build a chain in fake memory, start the channel, let run_until_idle step it and compare what
 * g_fake recorded with exact cycle counts. The walker tests leave the channel out and drive the
 * walk through a table of callbacks that feed a Recorder. Both share header() and one cost model:
 * 8 cycles for a header, 5 more before a payload and one for each payload word.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "dma_test_util.h"
#include "runtime/core/dma_gpu_ll.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"

namespace {

constexpr uint32_t LL_TO_GPU = 0x01000401;

class GpuLinkedList : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake_machine_reset();
        enable_channel(DMA_CH_GPU);
        enable_irq(DMA_CH_GPU);
    }
};

// The word count fills the top 8 bits and the next address the low 24, so next must carry no
// segment bits: header(3, 0xFFFFFF) is 0x03FFFFFF. The address 0xFFFFFF ends the chain.
uint32_t header(uint32_t words, uint32_t next) { return words << 24 | next; }

TEST_F(GpuLinkedList, NodeTimingAndCompletion)
{
    struct Word {
        uint32_t value;
        uint64_t at;
    };
    struct Case {
        const char* what;
        std::vector<std::pair<uint32_t, uint32_t>> memory;  // address, word
        std::vector<Word> sent;
        uint64_t completes_at;
    };
    // In the third case the empty slot costs 8, the second header ends at 16, its words leave
    // together at 21, their 2 cycles run to 23, and the last header brings 31. The second case has
    // no end node, as its own header carries the end address: 8 + 5 + 3 = 16.
    const Case cases[] = {
        {"first header ends the chain", {{0x1000, 0x00FFFFFF}}, {}, 8},
        {"one node of 3 words",
         {{0x1000, header(3, 0xFFFFFF)}, {0x1004, 0xA1}, {0x1008, 0xA2}, {0x100C, 0xA3}},
         {{0xA1, 13}, {0xA2, 13}, {0xA3, 13}},
         16},
        {"empty slot, then a 2-word node, then an empty end",
         {{0x1000, header(0, 0x2000)}, {0x2000, header(2, 0x3000)}, {0x2004, 0xB1}, {0x2008, 0xB2},
          {0x3000, 0x00FFFFFF}},
         {{0xB1, 21}, {0xB2, 21}},
         31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest calls SetUp once per test, so each case resets the machine itself; otherwise the
        // counts and words of the case before would still be there.
        SetUp();
        for (const auto& [addr, word] : c.memory)
            psx_write_word(addr, word);
        start_channel(DMA_CH_GPU, 0x1000, 0, LL_TO_GPU);
        EXPECT_EQ(g_fake.list_begins, 1);
        EXPECT_EQ(g_fake.prepass, std::vector<uint32_t>{0x1000});

        EXPECT_EQ(run_until_idle(DMA_CH_GPU), c.completes_at);
        ASSERT_EQ(g_fake.gp0.size(), c.sent.size());
        for (size_t i = 0; i < c.sent.size(); i++) {
            EXPECT_EQ(g_fake.gp0[i], c.sent[i].value);
            EXPECT_EQ(g_fake.gp0_time[i], c.sent[i].at);
        }
        EXPECT_EQ(dma_read(madr_reg(DMA_CH_GPU)), 0xFFFFFFu);
        EXPECT_EQ(g_fake.list_ends, 1);
        ASSERT_EQ(g_fake.irqs.size(), 1u);
        EXPECT_EQ(g_fake.irqs[0].line, PSX_IRQ_DMA);
        EXPECT_EQ(g_fake.irqs[0].detail, 4);
    }
}

TEST_F(GpuLinkedList, PayloadWordsCarryTheirSourceAddress)
{
    psx_write_word(0x1000, header(2, 0xFFFFFF));
    psx_write_word(0x1004, 0x11);
    psx_write_word(0x1008, 0x22);
    // The start address has its segment bits set, yet the recorded sources must be plain RAM
    // addresses.
    start_channel(DMA_CH_GPU, 0x80001000, 0, LL_TO_GPU);
    run_until_idle(DMA_CH_GPU);
    EXPECT_EQ(g_fake.gp0_source, (std::vector<uint32_t>{0x1004, 0x1008}));
}

TEST_F(GpuLinkedList, CyclicChainStopsAtTheHeaderBudget)
{
    psx_write_word(0x4000, header(0, 0x4010));
    psx_write_word(0x4010, header(0, 0x4000));
    start_channel(DMA_CH_GPU, 0x4000, 0, LL_TO_GPU);

    // 0x40000 headers at 8 cycles each, then the refused read of one more.
    EXPECT_EQ(run_until_idle(DMA_CH_GPU), 8ull * 0x40001);
    EXPECT_FALSE(channel_busy(DMA_CH_GPU));
    // The loop has two nodes and the budget is even, so the walk ends on the node it began with.
    EXPECT_EQ(dma_read(madr_reg(DMA_CH_GPU)), 0x4000u) << "MADR holds the node where the walk stopped";
    EXPECT_EQ(dma_read(DMA_DICR_ADDR) & 0x7F000000u, 1u << 26);
    EXPECT_TRUE(i_stat & DMA_IRQ_BIT);
    EXPECT_EQ(g_fake.list_nodes.size(), 0x40000u);
}

// The walker on its own, through its operation table.
struct Recorder {
    std::vector<uint32_t> memory = std::vector<uint32_t>(64);
    bool accept = true;
    std::vector<uint32_t> emitted;
    int completions = 0;
    bool stopped_early = false;
};

// Byte addresses become word indexes modulo 64, so the node at 0x20 is memory[8].
const GpuLlOps recorder_ops = {
    nullptr,
    [](void* u, uint32_t a) { return static_cast<Recorder*>(u)->memory[(a / 4) % 64]; },
    [](void* u, uint32_t, uint32_t) { return static_cast<Recorder*>(u)->accept; },
    [](void* u, uint32_t, uint32_t w) { static_cast<Recorder*>(u)->emitted.push_back(w); },
    [](void* u, bool early) {
        static_cast<Recorder*>(u)->completions++;
        static_cast<Recorder*>(u)->stopped_early = early;
    },
};

// Needs a walk already begun by dma_gpu_ll_start. Each advance is just as long as the wait for the
// next event, so the sum is the exact length of the walk.
uint64_t walk(DmaGpuLinkedList* ll, Recorder* r)
{
    uint64_t t = 0;
    while (ll->active) {
        const uint32_t d = dma_gpu_ll_cycles_to_event(ll);
        t += d;
        dma_gpu_ll_advance(ll, d, &recorder_ops, r);
    }
    return t;
}

TEST(GpuLinkedListWalker, RefusedPayloadStillCostsItsTimeAndCountsItsWords)
{
    for (bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "accepted" : "refused");
        Recorder r;
        r.accept = accept;
        r.memory[0] = header(4, 0x20);
        r.memory[8] = header(0, 0xFFFFFF);
        DmaGpuLinkedList ll;
        dma_gpu_ll_start(&ll, 0, 0x40000);

        EXPECT_EQ(walk(&ll, &r), 8u + 5u + 4u + 8u);
        EXPECT_EQ(ll.moved, 1u + 4u + 1u);
        EXPECT_EQ(r.emitted.size(), accept ? 4u : 0u);
        EXPECT_EQ(r.completions, 1);
        EXPECT_FALSE(r.stopped_early);
        EXPECT_EQ(ll.rank, 0);
    }
}

TEST(GpuLinkedListWalker, OneStepPerCallAndNothingWithoutARead)
{
    Recorder r;
    r.memory[0] = header(0, 0xFFFFFF);
    DmaGpuLinkedList ll;
    dma_gpu_ll_start(&ll, 0, 0x40000);

    const GpuLlOps no_read = {nullptr, nullptr, nullptr, nullptr, nullptr};
    // Without a read callback the walk must stand still: 100 cycles are offered and the wait is
    // still 8.
    dma_gpu_ll_advance(&ll, 100, &no_read, &r);
    EXPECT_EQ(ll.wait, 8u);
    dma_gpu_ll_advance(&ll, 3, &recorder_ops, &r);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&ll), 5u);
    // Far more time than the 5 cycles left still completes the walk just once.
    dma_gpu_ll_advance(&ll, 1000, &recorder_ops, &r);
    EXPECT_EQ(r.completions, 1);
    EXPECT_EQ(dma_gpu_ll_cycles_to_event(&ll), 0xFFFFFFFFu);

    ll.active = 1;
    ll.phase = 9;
    dma_gpu_ll_advance(&ll, 1, &recorder_ops, &r);
    EXPECT_TRUE(r.stopped_early) << "an invalid phase stops the walk early";
    EXPECT_EQ(ll.aborted, 1);
}

TEST_F(GpuLinkedList, StraySpriteFilterHidesWidePrimitivesLateInTheTable)
{
    setenv("PSX_QZ_OT_OPAQUE_LAST", "1", 1);
    struct Case {
        int32_t x;
        bool drawn;
    };
    for (const Case& c : {Case{300, false}, Case{279, true}, Case{-5, true}}) {
        SCOPED_TRACE(c.x);
        SetUp();
        // 1601 empty slots bring the rank to 1600, then one textured triangle (0x36, 9 words).
        uint32_t addr = 0x10000;
        for (int i = 0; i < 1601; i++, addr += 4)
            psx_write_word(addr, header(0, i == 1600 ? 0x20000 : addr + 4));
        psx_write_word(0x20000, header(9, 0xFFFFFF));
        psx_write_word(0x20004, 0x36808080);
        // The mask keeps the value to 11 bits, so -5 goes in as 0x7FB and leaves the upper half
        // alone.
        for (uint32_t off : {4u, 12u, 20u})
            psx_write_word(0x20004 + off, 0x00100000 | (static_cast<uint32_t>(off == 12 ? c.x : 10) & 0x7FF));
        start_channel(DMA_CH_GPU, 0x10000, 0, LL_TO_GPU);
        run_until_idle(DMA_CH_GPU);

        EXPECT_EQ(g_fake.gp0.size(), c.drawn ? 9u : 0u);
        // The node of a hidden primitive is not recorded either, but the walk still runs to its
        // end.
        EXPECT_EQ(g_fake.list_nodes.size(), c.drawn ? 1602u : 1601u);
        EXPECT_FALSE(channel_busy(DMA_CH_GPU));
    }
}

}  // namespace
