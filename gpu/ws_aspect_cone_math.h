// The geometry of widening a view: angles and cones whose horizontal half-width spans 160 screen
// pixels in 4:3 and 160 + margin when widened. Pure functions.
#pragma once

// A Q12 half-angle (4096 a full turn) widened by `margin` pixels; 0 and a margin of 0 or less
// leave it, anything beyond a quarter turn becomes 1023, the result stays within 1..1023.
int psx_ws_widen_angle_q12(int angle, int margin);
// 1 when the point (x, z, y) lies in the cone around the forward vector (f0, f1, f2) (Q12, unit
// length 4096) whose cosine is cosine_q10 / 1024, its horizontal half-width widened by `margin`.
int psx_ws_aspect_cone_contains(int x, int z, int y, int f0, int f1, int f2, int cosine_q10, int margin);
