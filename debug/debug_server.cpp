// The debug server grows here. It is never started, so its trace hooks stay empty.
#include "debug/debug_server.h"

CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int32_t g_ram_read_watch_active = 0;

void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }

void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_ram_read_watch(uint32_t, uint32_t) {}
void debug_server_trace_dispatch(uint32_t) {}
