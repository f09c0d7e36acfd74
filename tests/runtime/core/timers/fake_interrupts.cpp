// Records the interrupt lines the root counters raise.
#include "fake_interrupts.h"

#include "runtime/core/clock_neighbours.h"
#include "runtime/core/psx_cycles.h"

std::vector<IrqRaise> g_irqs;
std::vector<uint64_t> g_irq_cycles;

// Every raised line reaches the device-event trace; recording there observes the real controller.
void device_trace_note(int32_t line, int32_t detail)
{
    g_irqs.push_back({line, detail});
    g_irq_cycles.push_back(psx_get_cycle_count());
}
