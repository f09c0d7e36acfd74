// Stand-ins for the interrupt controller and the event ring around the root counters.
#include "fake_interrupts.h"

#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"

std::vector<IrqRaise> g_irqs;

uint32_t i_stat = 0;
uint32_t i_mask = 0;
void psx_irq_raise(int32_t line, int32_t detail)
{
    i_stat |= 1u << (line & 31);
    g_irqs.push_back({line, detail});
}

int event_ring_record_aux(uint16_t, uint8_t, uint32_t) { return 1; }
int event_ring_record(uint16_t, uint8_t) { return 1; }
