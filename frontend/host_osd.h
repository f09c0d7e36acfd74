// On-screen display and host volume. The volume (percent, 0..100) scales what the audio output
// hands to the device. Over the software present the display draws the save-state menu's picture
// (and a rewind browser's, in builds that have one). Toasts, the status line and the volume
// indicator are accepted and dropped: nothing draws them.
#pragma once

#include <cstdint>

struct SDL_Renderer;

int host_volume_get();
// Clamps to 0..100; returns 0.
int host_volume_set(int volume);
void host_volume_adjust(int delta);

void host_osd_push(const char* text, int ms);
void host_osd_set_status(const char* text);  // null clears it
void host_osd_show_volume();
// 1 when an overlay (the save-state menu, the rewind browser) must be shown.
int host_osd_needs_present();
// The toast and volume images for the OpenGL presenter: none (null, 0 x 0; returns 0).
int host_osd_image(const uint32_t** pixels, int* w, int* h);
int host_osd_volume_image(const uint32_t** pixels, int* w, int* h);
void host_osd_present_done();
// Draws the overlays over the software present; a null renderer draws nothing.
void host_osd_draw_sdl(SDL_Renderer* renderer);
