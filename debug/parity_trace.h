// Parity trace: last writer of watched guest words.
#pragma once

#include <cstdint>

void parity_trace_note_write(uint32_t addr, uint32_t width, uint32_t pc);
