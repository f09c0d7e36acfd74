// 60 FPS smoothing and the frame blend: CPU filters over the staged ARGB picture of the software
// present, just before it is uploaded. Neither touches the guest's timing.
//
// Smoothing notices a game drawing at 30 frames per second (every picture shown twice) and shows
// the midpoint of two different pictures in place of the second copy of the first: A A B B C C is
// shown as A A avg(A,B) B avg(B,C) C. A scene cut is shown as it is. The frame blend mixes every
// picture half and half with the one before it.
//
// Main thread only.
#pragma once

#include <cstdint>

// The smoothing switch (front-control setter and launch settings); default off.
extern int g_smooth_60fps;

// Applies smoothing in place to a staged picture of w x h pixels. Pictures that are not eligible
// (the OpenGL presenter, 24-bit or plain 4:3 pictures), a null picture or smoothing switched off
// reset the held state.
void smooth_60_present(uint32_t* pixels, int width, int height, int eligible);

// The frame blend as the software present applies it (only with smoothing off, for a picture that
// is neither 24-bit nor wide and was staged at factor 1): with PSX_FRAME_BLEND on (read once, on
// when its first character is '1'), each pixel becomes the average of itself and the previous
// picture's. A picture of a new size, or larger than FRAME_BLEND_MAX_PIXELS, is not blended.
inline constexpr int FRAME_BLEND_MAX_PIXELS = 640 * 512;
void frame_blend_sdl(uint32_t* pixels, int width, int height);

// Tests: the held pictures of both filters are dropped (the once-per-run message stays printed).
void frame_smoothing_reset_for_tests();
// The same, and as at the start of a run: the message not printed yet.
void frame_smoothing_new_run_for_tests();
