// The interrupt controller grows here; until it does, the registers are plain words and CAUSE is
// not linked to them.
#include "runtime/core/interrupts.h"

uint32_t i_stat = 0;
uint32_t i_mask = 0;

void psx_irq_refresh_cause_ip2() {}
