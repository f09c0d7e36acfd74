// What the VSync-query accelerator asks of its neighbours, scripted: the next device event, the
// CD-ROM's next service and whether it loads. The instruction fetches, the timing-only loads and
// the interrupt checks it makes are recorded in one log, in order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace la_fake {

extern uint32_t next_event;  // cycles_to_next_event
extern uint32_t cd_irq;      // cdrom_cycles_to_irq
extern int loading;          // cdrom_load_in_progress
extern std::vector<std::string> log;

void reset();
void note(const char* format, uint32_t a, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);

}  // namespace la_fake
