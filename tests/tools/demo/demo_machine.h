// The launch code's start-up, reduced to what the bundled demo needs, and what the demo reports
// at its end. Shared by the demo's test programs.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/cpu_state.h"

struct DemoResults {
    uint32_t magic, file_bytes, records_ok, file_crc, waits, handler_ok, closed, status;
    uint32_t frames, vram_ok, gte_ok, mdec_ok;  // the scene: frames shown, its own checks
};

// Boots with `disc` in the drive and runs the guest until it ends. The devices come up in the
// launch's order, the GPU with the software renderer at 1x. `hle`: the BIOS's event calls
// and shell as the launch plans them for the bundled game (taken over natively), else all of the
// translated BIOS's own. `prepare`, when given, runs once the machine is up, before the guest.
void demo_boot(const std::string& disc, CPUState* ctx, bool hle, void (*prepare)(CPUState*) = nullptr);

DemoResults demo_results();
// The demo got to its end with every check passed.
void expect_demo_passed(const CPUState& ctx);
