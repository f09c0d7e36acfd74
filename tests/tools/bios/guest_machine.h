// A small R3000A machine for booting the BIOS in tests, until the interpreter and the generated
// BIOS exist. It follows the runtime's rules where the BIOS meets them: interrupts are taken only
// after a jump or branch, the handler comes from the lui/addiu pair at the RAM vector (or
// 0xBFC00180 while BEV is set), system calls 1 to 3 are served by the machine itself (3 as the
// runtime's thread switch through the TCBs), other system calls enter the guest handler, and a
// jump to address 0 ends the run. No load delays or cycle timing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct GuestMachine {
    uint32_t r[32] = {};
    uint32_t hi = 0, lo = 0;
    uint32_t pc = 0xBFC00000;
    uint32_t sr = 0x00400000, cause = 0, epc = 0;
    std::vector<uint8_t> ram = std::vector<uint8_t>(2 * 1024 * 1024, 0);
    std::vector<uint8_t> rom;
    uint8_t scratchpad[1024] = {};
    uint32_t i_stat = 0, i_mask = 0;
    std::string debug_port;   // bytes written to the debug serial port
    uint64_t steps = 0;
    uint64_t interrupts = 0;  // deliveries made
    std::string fault;        // why the run stopped early, empty when it ended at address 0

    // Interrupt line raised every `period` steps (0 = never).
    struct Source {
        uint32_t line, period;
    };
    std::vector<Source> sources;

    explicit GuestMachine(std::vector<uint8_t> bios) : rom(std::move(bios)) {}

    // Runs until a jump to address 0, a fault or the step limit; true when it ended at 0.
    bool run(uint64_t max_steps);

    uint32_t read32(uint32_t addr);
    void write32(uint32_t addr, uint32_t value) { write(addr, value, 4); }

private:
    uint32_t read(uint32_t addr, int width);
    void write(uint32_t addr, uint32_t value, int width);
    void execute(uint32_t word, uint32_t at, uint32_t& next, bool& transfer);
    void check_interrupts();
    void enter_exception(uint32_t code, uint32_t resume);
    void syscall(uint32_t at);
    uint32_t current_tcb();
};
