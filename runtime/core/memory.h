// The guest memory map and bus: 2 MB RAM with mirrors, scratchpad, I/O ports, BIOS ROM,
// expansion windows and the mod memory pools.
#pragma once

#include <cstdint>

#include "runtime/core/memory_hooks.h"

// Every store that reaches the bus (all widths, dropped ones too) and every I/O-window access.
extern uint64_t g_guest_store_count;
extern uint64_t g_mmio_access_count;
// Accesses inside the I/O window that hit no register.
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;

void memory_init(const char* bios_path);
uint8_t* memory_get_ram_ptr();
uint8_t* memory_get_scratchpad_ptr();
void memory_set_sr_ptr(uint32_t* sr);
uint32_t memory_get_sr();
// The address the GPU linked-list walker uses for a list pointer: inside the GPU-DMA mod pool when
// it lies there, else a RAM offset (A & 0x1FFFFC).
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address);
