// The rewind browser: a strip of recent snapshots the player can step back through. This build
// has no rewind: it is never enabled or open, and it draws nothing.
#pragma once

#include <cstdint>

struct CPUState;

// The strip's slide-in state; presenters read `shown`, the fraction of the strip's height on
// screen.
struct PsxRewindSlide {
    float shown;
    float offset;
    float alpha;
    float highlight;
};

int psx_rewind_enabled();
int psx_rewind_is_open();
int psx_rewind_needs_present();
int psx_rewind_toggle();
int psx_rewind_cancel();
int psx_rewind_accept();

void psx_rewind_set_depth(int depth);
void psx_rewind_set_interval(int frames);
void psx_rewind_set_enabled(int on);
void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc);
void psx_rewind_shutdown();
void psx_rewind_note_frame();
void psx_rewind_poll(CPUState* ctx, uint32_t pc);
void psx_rewind_move(int step);
void psx_rewind_nav_held(int left, int right);
void psx_rewind_present_tick(uint32_t ms);

// The strip as ARGB pixels: null, 0 and 0 into the given outputs; 0 (no picture).
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height);
PsxRewindSlide psx_rewind_slide();  // all 0
