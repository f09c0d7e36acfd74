/*
 * Replaces the netplay, card, exception and tracing functions with fakes: queries return variables
 * a test sets (one returns a constant 0), while notifications append to one shared list, so the
 * order across different neighbours shows.
 */
#include "tests/gpu/vblank/fake_vblank_neighbours.h"

#include "gpu/gpu_neighbours.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/exceptions.h"
#include "sio/sio.h"

namespace fake {
std::vector<std::string> events;
int netplay_active = 0;
int card_hold = 0;
int in_exception = 0;
uint32_t compiled_resume_pc = 0, last_check_pc = 0;
}  // namespace fake

void mod_runtime_on_vblank() { fake::events.push_back("mod"); }
void device_trace_note(int32_t line, int32_t detail)
{
    fake::events.push_back("irq" + std::to_string(line) + "/" + std::to_string(detail));
}
int psx_netplay_active() { return fake::netplay_active; }
uint32_t psx_netplay_rb_sticky_bb_pc() { return 0; }
int sio_hold_present_for_card() { return fake::card_hold; }
int psx_get_in_exception() { return fake::in_exception; }
uint32_t psx_compiled_irq_resume_pc() { return fake::compiled_resume_pc; }
uint32_t psx_last_irq_check_pc() { return fake::last_check_pc; }
