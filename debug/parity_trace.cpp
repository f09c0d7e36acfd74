// The parity trace, never armed; the parity-trace module grows here.
#include "runtime/core/trap_neighbours.h"

bool parity_trace_is_armed() { return false; }
void parity_trace_record(int32_t, uint32_t, uint32_t, uint32_t, uint32_t, PsxGuestWordReader, CPUState*) {}
