// The text-image guard's module grows here; until then no page is marked.
#include "interp/dirty_ram_interp.h"

void dirty_ram_mark_executable_range(uint32_t, uint32_t) {}
