// Crash report and the one stop for fatal guest conditions.
#pragma once

// Never returns: the process ends with exit code 1. The reason text must stay valid until then.
[[noreturn]] void psx_fatal_halt(const char* reason);
