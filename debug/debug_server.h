// Debug-server entry points that the rest of the runtime reports to, and data kept with it.
#pragma once

#include <cstdint>

struct CPUState;

extern CPUState* debug_cpu_ptr;    // the guest context registered at start-up; null before
extern uint64_t s_frame_count;     // host frames so far
extern int32_t g_ram_read_watch_active;

// Registers the guest context the server (and the bus's GP0 source note) reads.
void debug_server_set_cpu(CPUState* ctx);

void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width);
// The bus calls it only while PSX_STORE_WATCH_DEBUG_TRACE is set (memory_store_watch_set).
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value,
                                    uint32_t width);
void debug_server_trace_ram_read_watch(uint32_t addr, uint32_t value);
// The dispatcher calls it with the key of every BIOS table row it is about to run.
void debug_server_trace_dispatch(uint32_t key);

// Called by the interpreter and the serial port; inert while the server is not running.
void debug_server_poll();
void debug_server_wait_if_paused();
