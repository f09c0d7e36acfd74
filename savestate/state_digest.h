// Per-device state digests: CRC-32 values of the machine's parts, so that a replay that drifts
// says which device drifted. Peripheral devices are read through the same state blocks that save
// states hold; the core parts are read directly. Main (emulation) thread only.
#pragma once

#include <cstdint>

#include "sio/sio_sections.h"

struct CPUState;

// cpu: general registers, PC, HI, LO, COP0 12-14, GTE data and control registers.
// clocks: cycle counter, I_STAT, I_MASK, cycles since vblank, instruction-cache tags.
// timers: the root-counter block; ram: main RAM; dirty: the dirty-page bitmap;
// combined: the five values above.
struct StateDigestParts {
    uint32_t cpu, clocks, timers, ram, dirty, combined;
};

// One CRC per section of the serial port's state block: header, pads, cards, pacing, the rest.
struct SioDigestParts {
    uint32_t header, pads, cards, pacing, tail;
};


void netplay_core_digest_parts(CPUState* ctx, StateDigestParts* out);
uint32_t netplay_core_digest(CPUState* ctx);
uint32_t netplay_av_digest();
uint32_t netplay_spu_regs_digest();
uint32_t netplay_spu_digest();
uint32_t netplay_mdec_digest();
uint32_t netplay_aux_digest();
uint32_t netplay_cdrom_digest();
uint32_t netplay_spad_digest();
uint32_t netplay_dma_digest();
void netplay_sio_digest_parts(SioDigestParts* out);
uint32_t netplay_sio_digest();
uint32_t netplay_baseline_ext_digest();
uint32_t netplay_master_digest(CPUState* ctx);

// The serial port tells where its block's sections end (it fills the record from the block it
// last wrote, 1 on success); none until it joins.
void state_digest_register_sio_sections(int (*sections)(SioSnapshotSections* out));

// Tests: forgets the switches read so far.
void state_digest_reset_for_test();
