// The event ring's module grows here; until then recording keeps nothing.
#include "runtime/core/event_ring.h"

int event_ring_record_aux(uint16_t, uint8_t, uint32_t) { return 0; }
int event_ring_record(uint16_t kind, uint8_t detail) { return event_ring_record_aux(kind, detail, 0); }
