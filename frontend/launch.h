// The program's start-up sequence: command line, configuration layers, BIOS (and later disc)
// resolution, device initialisation in a fixed order, the guest context, then the guest on the
// main thread until its top-level dispatch returns.
#pragma once

// Headless: no SDL, no window, no message boxes, no pickers.
extern int g_headless;
// The game configuration file in effect, or null.
extern const char* g_active_config_path;

// The whole launch; the process's exit code (0 after the guest ends, 1 after a launch failure).
extern "C" int SDL_main(int argc, char* argv[]);

// The next launch is the process's first, with no configuration and not headless (tests, which
// launch many times in one process; its exit handlers are registered again).
void launch_reset_for_test();
