// The kernel-services test program on the whole runtime: the launch's start-up reduced to what
// it needs, booting its disc from the reset vector, and what it left in RAM and on the debug port.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/cpu_state.h"

enum class KtestMode {
    Compiled,     // the program compiled in as the game
    Interpreted,  // the demo compiled in as the game: the program's code differs, so it is interpreted
};

// The pads the host holds for the whole run: buttons active low, the first data byte in bits 0-7.
// Pad 1 is digital, pad 2 analog.
inline constexpr uint16_t KTEST_PAD1_BUTTONS = 0xBEEF;
inline constexpr uint16_t KTEST_PAD2_BUTTONS = 0x7FFE;

// Boots with the test disc in the drive and runs the guest until it ends. `prepare`, when given,
// runs once the devices are up, before the guest.
void ktest_boot(KtestMode mode, CPUState* ctx, void (*prepare)() = nullptr);

// The file of the card in port 1, which the run starts unformatted; port 2 has no card.
std::string ktest_card_path();

struct KtestGroup {
    uint32_t magic, checks, failed, first_failed_line;
    uint32_t v[48];
};

// The record of a group ("memory" reads ktest_memory_results).
KtestGroup ktest_group(const std::string& name);
// The group ran to its end with at least `min_checks` checks, all passed, and said so on the
// debug port.
void expect_ktest_group_passed(const std::string& name, uint32_t min_checks);

// Bytes the guest wrote to the debug serial port since the boot.
const std::string& ktest_debug_port();
void ktest_debug_port_clear();
