// Debug-server entry points that the rest of the runtime reports to, and data kept with it.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

extern CPUState* debug_cpu_ptr;    // the guest context registered at start-up; null before
extern uint64_t s_frame_count;     // host frames so far
extern int32_t g_ram_read_watch_active;

// Registers the guest context the server (and the bus's GP0 source note) reads.
void debug_server_set_cpu(CPUState* ctx);
// Register 31, resp. 29, of the registered context; 0 without one.
uint32_t debug_guest_ra();
uint32_t debug_guest_sp();

void debug_server_trace_mmio_read(uint32_t addr, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width);
// The bus calls it only while PSX_STORE_WATCH_DEBUG_TRACE is set (memory_store_watch_set).
void debug_server_trace_write_check(uint32_t addr, uint32_t old_value, uint32_t new_value,
                                    uint32_t width);
void debug_server_trace_ram_read_watch(uint32_t addr, uint32_t value);
// The dispatcher calls it with the key of every BIOS table row it is about to run.
void debug_server_trace_dispatch(uint32_t key);
// Serial-port register writes (address, value, width).
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t width);
// Hooks of recorders this program does not have; nothing calls them.
void debug_server_log_probe(uint32_t pc, const CPUState* cpu);
void debug_server_cyc_observe(uint32_t pc);
void debug_server_log_call_entry_cpu(const CPUState* cpu);
// Notes a function entry where generated code did not (g_psx_last_fn_entry).
void debug_server_log_call_entry_fn(uint32_t address);

// Quiet frames (full-motion video): the frame recorder then only counts. The first call reads
// PSX_DEBUG_FMV_QUIET (unset, or not starting with "0": allowed).
void debug_server_set_fmv_quiet(int flag);
bool debug_server_fmv_quiet();

// The TCP debug server on 127.0.0.1. The program never starts it; a build or a test that does
// calls debug_server_init once (port > 0 replaces the default 4370; there is no restart).
void debug_server_init(int port);
// Runs at most one pending request on the calling (emulation) thread. Called by the interrupt
// check, the interpreter and the serial port; a null check while the server is not started.
void debug_server_poll();
// Stops the I/O thread and closes the sockets; safe when the server never started.
void debug_server_shutdown();
// Each out-pointer may be null. listening: 1 while the listening socket is open; last_error: the
// errno of a failed socket creation or bind, else 0.
void debug_server_get_status(int* listening, int* port, int* last_error);
bool debug_server_is_connected();  // a persistent client socket: never opened, always false
uint64_t debug_server_get_tcp_stall_ms();  // milliseconds spent sending replies
uint64_t debug_server_get_tcp_drops();     // clients dropped: none, there is one connection at a time
// The native-stack profile as JSON into buffer; its length, or 0 when it does not fit. This program
// keeps no such profile, so the text has the profile's shape and no frames.
int ce_profile_json(char* buffer, size_t size);
void debug_server_wait_if_paused();

// What the debug server's run-control commands force; nothing in this program applies them.
// The pad buttons to force this frame, or -1 for none; each call is one frame of the scripted
// route or of a single override that holds for a number of frames.
int32_t debug_server_get_input_override();
// Copies the forced analog axes (lx, ly, rx, ry) and returns 1 while they are forced, else 0.
int debug_server_get_axis_override(uint8_t out[4]);
bool debug_server_turbo_enabled();
// Called with every dispatched address: feeds the cycle watch, and returns 1 once when an armed
// dispatch break [lo, hi) fires (capturing ra, a0-a3 and sp from cpu, which may be null).
int debug_server_dirty_break_maybe_pause(uint32_t address, const CPUState* cpu);
// Forgets the input, turbo and dispatch-break state (tests).
void debug_run_control_test_reset();
// No registered context, FMV quiet off and its switch unread (tests).
void debug_server_reset_for_test();
