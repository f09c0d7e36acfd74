#pragma once

#include <cstdint>
#include <vector>

struct IrqRaise {
    int32_t line;
    int32_t detail;
};

// Every psx_irq_raise, in order.
extern std::vector<IrqRaise> g_irqs;
