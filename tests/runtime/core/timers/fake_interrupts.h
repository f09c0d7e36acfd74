#pragma once

#include <cstdint>
#include <vector>

struct IrqRaise {
    int32_t line;
    int32_t detail;
};

// Every psx_irq_raise, in order, and the guest time of each.
extern std::vector<IrqRaise> g_irqs;
extern std::vector<uint64_t> g_irq_cycles;
