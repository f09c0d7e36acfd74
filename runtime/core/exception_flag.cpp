// The in-handler flag lives apart from exception delivery, so the interrupt controller and the
// clock read it without pulling delivery (and everything it calls) into a program.
#include "runtime/core/exceptions.h"

uint32_t in_exception = 0;

int psx_get_in_exception() { return static_cast<int>(in_exception); }
