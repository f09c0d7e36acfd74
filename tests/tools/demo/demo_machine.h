// The launch code's start-up, reduced to what the bundled demo needs, and what the demo reports
// at its end. Shared by the demo's test programs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"

struct DemoResults {
    uint32_t magic, file_bytes, records_ok, file_crc, waits, handler_ok, closed, status;
    uint32_t frames, vram_ok, gte_ok, mdec_ok;  // the scene: frames shown, its own checks
    uint32_t sound_ok, notes, effects;           // the sound bank played, what it keyed on
    int32_t pad_x, pad_y;                        // where the pad moved the cube
    uint32_t ended_early;                        // Start ended the scene
    uint32_t card_state;                         // the save the start found: 1 none, 2 damaged, 3 read
    uint32_t saved_high, saved_runs;             // what it read
    uint32_t score, card_written;                // this run's score, the new save went to the card
    uint32_t cd_audio, xa_audio;                 // CD-DA and XA checks: 0 not reached, 1 held, 2 failed
    uint32_t overlay, overlay_calls;             // the overlay's check (as the CD's), its calls
};

// Boots with `disc` in the drive (none when empty) and runs the guest until it ends. The devices come up in the
// launch's order, the GPU with the current renderer (the software one at 1x unless the test chose
// another), a digital pad in port 1 with nothing pressed. `hle`: the BIOS's event calls and shell
// as the launch plans them for the bundled game (taken over natively), else all of the translated
// BIOS's own. `prepare`, when given, runs once the machine is up, before the guest.
void demo_boot(const std::string& disc, CPUState* ctx, bool hle, void (*prepare)(CPUState*) = nullptr);

DemoResults demo_results();
// The demo got to its end with every check passed, after all its frames or (`ended_early`) after
// Start; `scene_frames` is what its settings file asked for (0: the tests' short disc).
void expect_demo_passed(const CPUState& ctx, bool ended_early = false, uint32_t scene_frames = 0);

// What the display shows now, as ARGB. With the OpenGL renderer the CPU's copy of VRAM is first
// brought up to date with what it drew, as the launch does for its last frame.
struct Picture {
    std::vector<uint32_t> argb;
    int w = 0, h = 0;
    bool depth24 = false;
};
Picture displayed();

// The frames the golden-frame tests compare, taken on vblank while the display is on: the second
// shown ("demo_frame_early"), the 31st ("demo_frame_30") and the first 24-bit one
// ("demo_frame_24bit"). The test adds "demo_frame_last" once the guest has ended.
struct ChosenFrames {
    int shown = 0;  // vblanks so far with the display on
    std::map<std::string, Picture> chosen;
};
// Installs the GPU's vblank callback that takes them into `frames` (kept until the next call).
void choose_demo_frames(ChosenFrames* frames);
