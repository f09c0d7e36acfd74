// Text-image guard: decides whether compiled code may run for a RAM address.
#pragma once

#include <cstdint>

// A RAM range now holds code that the compiled image does not describe.
void dirty_ram_mark_executable_range(uint32_t phys_addr, uint32_t len);
