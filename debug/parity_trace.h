// Parity trace: last writer of watched guest words.
#pragma once

#include <cstdint>

// The bus calls it only while PSX_STORE_WATCH_PARITY is set (memory_store_watch_set).
void parity_trace_note_write(uint32_t addr, uint32_t width, uint32_t pc);

// Reads the 32-bit guest word at a guest address for the parity trace.
using PsxParityReadFn = uint32_t (*)(void* context, uint32_t addr);

bool parity_trace_is_armed();
// One parity event (kind 0 = a dispatch), when armed.
void parity_trace_record(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                         PsxParityReadFn read, void* context);
