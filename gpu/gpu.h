// The emulated graphics processor: its registers, the 1024 x 512 16-bit VRAM and the GP0 command
// stream. Every GP0 word, stored by the CPU or fed by DMA channel 2, enters through
// gpu_write_gp0, which collects whole commands, streams CPU-to-VRAM pixels, follows polylines and
// hands complete commands to the decoder. Drawing goes through the renderer backend
// (gpu/gpu_render.h). One instance; main thread only.
#pragma once

#include <cstdint>

inline constexpr int GPU_VRAM_WIDTH = 1024;
inline constexpr int GPU_VRAM_HEIGHT = 512;
inline constexpr uint32_t GPU_VRAM_BYTES = GPU_VRAM_WIDTH * GPU_VRAM_HEIGHT * 2;
inline constexpr uint32_t GPU_SOURCE_UNKNOWN = 0xFFFFFFFFu;

// Power-on reset (VRAM cleared), then the GPU joins the bus, DMA channel 2 and the boot-state
// image. Called once at launch, after the renderer backend has been chosen.
void gpu_init();
// Registers and the command stream to their reset values; with clear_vram, VRAM to zero and every
// row dirty first. The backend is reinitialised with the VRAM array either way.
void gpu_reset_state(int clear_vram);

// Guest address of the next GP0 word (its RAM address when it comes from RAM), or
// GPU_SOURCE_UNKNOWN. The bus and DMA call it before every word they write.
void gpu_set_gp0_source(uint32_t addr);
void gpu_write_gp0(uint32_t word);
// Words of the command with this opcode, the command word included; -1 for a polyline
// (open-ended), 0 for an opcode the GPU does not know.
int gp0_command_word_count(uint8_t opcode);
// The GPUREAD port: the next word of a VRAM-to-CPU transfer, else the latched word.
uint32_t gpu_read_gpuread();

uint16_t* gpu_get_vram();
uint16_t* gpu_get_vram_ptr();
uint32_t gpu_get_vram_bytes();
