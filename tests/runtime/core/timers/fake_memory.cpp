// The bus symbols that the clock and DMA modules reach, until the bus itself is linked here.
#include <cstdint>

#include "runtime/core/memory.h"

uint64_t g_guest_store_count = 0;
uint64_t g_mmio_access_count = 0;
uint64_t g_io_openbus_reads = 0;
uint64_t g_io_openbus_writes = 0;
namespace {
alignas(4) uint8_t s_ram[0x200000];
}
uint8_t* memory_get_ram_ptr() { return s_ram; }
uint32_t psx_mod_gpu_dma_resolve_address(uint32_t address) { return address & 0x1FFFFC; }
void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}
