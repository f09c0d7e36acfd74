/*
 * Takes the place of the accelerator's neighbours at link time: the query functions answer from
 * the la_fake globals, and fetches, timing-only loads and interrupt checks each append one line to
 * the shared log. Because that state is global, reset() must run before each scenario.
 */
#include "tests/cdrom/load_accel/fake_load_accel_neighbours.h"

#include <cstdio>

#include "cdrom/cdrom.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/psx_icache.h"
#include "runtime/core/psx_load_timing.h"

namespace la_fake {

uint32_t next_event = 0xFFFFFFFFu;
uint32_t cd_irq = 0xFFFFFFFFu;
int loading = 0;
std::vector<std::string> log;

void reset()
{
    next_event = cd_irq = 0xFFFFFFFFu;
    loading = 0;
    log.clear();
}

void note(const char* format, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    char line[96];
    std::snprintf(line, sizeof(line), format, a, b, c, d);
    log.emplace_back(line);
}

}  // namespace la_fake

uint32_t cycles_to_next_event() { return la_fake::next_event; }
// Just the all-ones mask sees the scripted value; with another mask nothing appears to be
// scheduled.
uint32_t cdrom_cycles_to_irq(uint32_t mask) { return mask == 0xFFFFFFFFu ? la_fake::cd_irq : 0xFFFFFFFFu; }
int cdrom_load_in_progress() { return la_fake::loading; }

void psx_icache_fetch(CPUState*, uint32_t pc) { la_fake::note("fetch %08x", pc); }
void psx_check_interrupts_at(CPUState*, uint32_t resume_pc) { la_fake::note("check %08x", resume_pc); }
void psx_cyc_load_word_timing_only(CPUState*, uint32_t addr, uint32_t rt, uint32_t mask)
{
    la_fake::note("timing %08x r%u %x", addr, rt, mask);
}
