// Stand-ins for the parts of the machine around the DMA controller: a RAM-only bus, the interrupt
// lines, the runtime's diagnostic hooks, and recording devices that install themselves through
// the controller's ports.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

struct IrqRaise {
    int32_t line;
    int32_t detail;
};

struct CaptureCall {
    bool before;  // overlay_capture_before_dma, else overlay_capture_on_dma
    uint32_t dest;
    uint32_t len;
};

struct Fake {
    std::vector<IrqRaise> irqs;
    std::vector<CaptureCall> captures;
    uint32_t code_marked_bytes = 0;

    // GPU
    uint64_t now = 0;  // test clock, stamped on GP0 words
    std::vector<uint32_t> gp0;
    std::vector<uint64_t> gp0_time;
    std::vector<uint32_t> gp0_source;
    std::deque<uint32_t> gpuread;
    std::vector<uint32_t> list_nodes;  // node addresses the GPU's list hook saw
    int list_begins = 0, list_ends = 0;
    std::vector<uint32_t> prepass;
    std::vector<int32_t> restored_ranks;

    // SPU
    std::vector<uint32_t> spu_in;
    std::deque<uint32_t> spu_out;

    // CD-ROM
    std::deque<uint32_t> cd_words;
    bool cd_ready = true;
    uint32_t cd_sector_words = 8;
    int32_t cd_lba = 150;

    // MDEC
    bool mdec_accepts = true;
    std::vector<uint32_t> mdec_in;
    std::deque<uint32_t> mdec_out;
};

extern Fake g_fake;

// Fresh fake state, every port installed and dma_init run.
void fake_machine_reset();
