// Scripted stand-ins for the interrupt checks, the game-text route, the dispatch of an address
// without code and the instruction cache, which the dispatcher calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

struct CPUState;

struct FakeCall {
    uint32_t pc;
    uint32_t arg;
    bool operator==(const FakeCall&) const = default;
};
inline void PrintTo(const FakeCall& c, std::ostream* os)
{
    *os << std::hex << "{0x" << c.pc << ", 0x" << c.arg << "}";
}

extern uint32_t g_fake_interrupt_checks;               // psx_check_interrupts
extern std::vector<uint32_t> g_fake_checks_at;         // psx_check_interrupts_at resume PCs
extern std::vector<uint32_t> g_fake_entry_checks;      // psx_check_interrupts_dispatch_entry PCs
extern uint32_t g_fake_check_at_redirect;              // non-zero: the check delivers and leaves this PC
extern std::vector<FakeCall> g_fake_unknown;           // psx_unknown_dispatch (addr, phys)
extern std::vector<FakeCall> g_fake_text_route;        // dirty_ram_dispatch (pc, return_pc)
extern int g_fake_text_route_result;                   // what dirty_ram_dispatch answers
extern std::vector<uint32_t> g_fake_icache_fetches;

// The stand-ins quiet again: nothing recorded, nothing redirected.
void reset_fakes();

// Each test starts with the stand-ins quiet, no game linked in or started, no game text registered
// and the dispatcher's counts at zero, whatever the test before it left.
class FreshDispatch : public ::testing::Test {
protected:
    void SetUp() override;
};
