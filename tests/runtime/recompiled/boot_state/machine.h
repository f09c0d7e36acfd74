// A whole machine for the boot-state tests: the real core (clock, bus, RAM, timers, DMA, interrupt
// controller, instruction cache, dirty pages) and devices that join the image through its
// registration points with plain byte blocks, a VRAM with row tracking and a GTE hook.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"

inline constexpr uint32_t TEST_BIOS = 0x1234ABCDu;
inline constexpr uint32_t TEST_ENTRY = 0x80010000u;

struct TestDevice {
    uint32_t id;
    std::vector<uint8_t> state;
    bool refuse = false;       // the reader turns every block down
    uint64_t claimed = 0;      // when non-zero, the size it reports instead of its own
    int reads = 0;
};

struct TestVram {
    std::vector<uint16_t> pixels = std::vector<uint16_t>(1024 * 512);
    uint64_t dirty[8] = {};
    bool tracking = true;
    bool array = true;         // the GPU keeps its own array
    bool verify = false;
};

extern TestDevice g_gpu, g_spu, g_spu_ram, g_cdrom, g_sio, g_mdec;
extern TestVram g_vram;
extern int g_gte_canonicalized;

// Powers the machine on and joins every device, each with its initial state and no scripted
// faults; the image module forgets its mirror, capture and switches.
void machine_init(CPUState* ctx);

// Draws through the GPU (row marked dirty) or behind its back (not marked).
void vram_draw(uint32_t x, uint32_t y, uint16_t pixel);
void vram_poke_untracked(uint32_t x, uint32_t y, uint16_t pixel);

// A deterministic guest stand-in: its registers live in the context, it stores through the bus,
// reads and acknowledges interrupts, reads the root counters, starts DMA, draws and touches the
// devices, and charges cycles. What it does next depends on everything it read, so a machine
// that is not exactly restored runs differently.
void program_setup(CPUState* ctx, uint32_t seed);
// These end with the devices brought up to the clock, ready for a digest.
void program_run_cycles(CPUState* ctx, uint64_t cycles);
void program_run_frames(CPUState* ctx, uint32_t frames);
// Steps that leave the devices behind the clock, as device service does between its runs.
void program_steps(CPUState* ctx, uint32_t steps);

// Changes every part of the machine that an image holds, except the instruction cache and the
// dirty-page bitmap, without going through the bus.
void machine_scramble(CPUState* ctx, uint32_t seed);

// A hash of every part of the machine, by part, so a mismatch names the part.
using Digest = std::map<std::string, uint64_t>;
Digest machine_digest(const CPUState* ctx);

// The sections of an image, for tests that take one apart and put it together again. Building
// seals an image of a version that carries the trailer, so that edits reach the sections' checks.
struct ImageSection {
    uint32_t id;
    uint32_t encoding;
    std::vector<uint8_t> payload;
    uint64_t offset;           // of the section header in the image it came from
};
struct Image {
    std::vector<uint8_t> header;
    std::vector<ImageSection> sections;
};
Image image_parse(const std::vector<uint8_t>& bytes);
// Writes the section count from the list.
std::vector<uint8_t> image_build(const Image& image);
// Appends the trailer (end marker and checksum) to image bytes that have none.
void image_seal(std::vector<uint8_t>& bytes);
ImageSection* image_find(Image& image, uint32_t id);

std::vector<uint8_t> save_image(CPUState* ctx, bool raw, uint32_t bios = TEST_BIOS, uint32_t entry = TEST_ENTRY);
int load_image(const std::vector<uint8_t>& image, CPUState* ctx);
