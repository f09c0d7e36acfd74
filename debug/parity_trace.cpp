// The parity trace grows here; until it does, it is never armed.
#include "debug/parity_trace.h"

void parity_trace_note_write(uint32_t, uint32_t, uint32_t) {}
bool parity_trace_is_armed() { return false; }
void parity_trace_record(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, PsxParityReadFn, void*) {}
