// The debug serial port's transmit register (expansion region 2), which the bus drops: every byte
// the guest writes there is kept for the test. The bus reports each register write to the debug
// server's trace; this program's stand-in keeps the port's bytes.
#include "debug/debug_server.h"
#include "tests/tools/bios/kernel/ktest_machine.h"

#include <cstdint>
#include <string>

namespace {

std::string s_debug_port;

}  // namespace

void debug_server_trace_mmio_write(uint32_t addr, uint32_t value, uint32_t width)
{
    if (addr == 0x1F802023 && width == 1) {
        s_debug_port += static_cast<char>(value);
    }
}

const std::string& ktest_debug_port() { return s_debug_port; }

void ktest_debug_port_clear() { s_debug_port.clear(); }
