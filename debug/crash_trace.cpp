// The crash report's module grows here; until then a fatal halt only says why and exits.
#include "debug/crash_trace.h"

#include <cstdlib>

#include "runtime/core/psx_log.h"

void psx_fatal_halt(const char* reason)
{
    psx_log_err("%s", reason ? reason : "(fatal)");
    std::_Exit(1);
}
