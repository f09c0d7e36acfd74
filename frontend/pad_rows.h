// The 24 inputs of a pad that both the controller mapping (input.ini) and the keyboard bindings
// (keybinds.ini) bind, in their fixed order: the sixteen buttons, then the eight stick directions.
#pragma once

#include <cstdint>

inline constexpr int PAD_ROW_COUNT = 24;

struct PadRow {
    const char* name;       // key in input.ini and keybinds.ini
    const char* label;      // display text
    uint16_t psx_mask;      // bit of the active-low pad word; 0 for the stick rows
    uint16_t digital_mask;  // further bit a controller presses only on a digital pad
};

enum PadRowIndex : int {
    PAD_ROW_UP = 0,
    PAD_ROW_DOWN,
    PAD_ROW_LEFT,
    PAD_ROW_RIGHT,
    PAD_ROW_CROSS,
    PAD_ROW_CIRCLE,
    PAD_ROW_SQUARE,
    PAD_ROW_TRIANGLE,
    PAD_ROW_L1,
    PAD_ROW_R1,
    PAD_ROW_L2,
    PAD_ROW_R2,
    PAD_ROW_L3,
    PAD_ROW_R3,
    PAD_ROW_START,
    PAD_ROW_SELECT,
    PAD_ROW_LS_UP,
    PAD_ROW_LS_DOWN,
    PAD_ROW_LS_LEFT,
    PAD_ROW_LS_RIGHT,
    PAD_ROW_RS_UP,
    PAD_ROW_RS_DOWN,
    PAD_ROW_RS_LEFT,
    PAD_ROW_RS_RIGHT,
};

// The left stick doubles as the d-pad on a digital pad, hence its digital masks.
inline constexpr PadRow PAD_ROWS[PAD_ROW_COUNT] = {
    {"up", "Up", 0x0010, 0},
    {"down", "Down", 0x0040, 0},
    {"left", "Left", 0x0080, 0},
    {"right", "Right", 0x0020, 0},
    {"cross", "Cross (X)", 0x4000, 0},
    {"circle", "Circle (O)", 0x2000, 0},
    {"square", "Square", 0x8000, 0},
    {"triangle", "Triangle", 0x1000, 0},
    {"l1", "L1", 0x0400, 0},
    {"r1", "R1", 0x0800, 0},
    {"l2", "L2", 0x0100, 0},
    {"r2", "R2", 0x0200, 0},
    {"l3", "L3 (stick)", 0x0002, 0},
    {"r3", "R3 (stick)", 0x0004, 0},
    {"start", "Start", 0x0008, 0},
    {"select", "Select", 0x0001, 0},
    {"ls_up", "L-Stick Up", 0, 0x0010},
    {"ls_down", "L-Stick Down", 0, 0x0040},
    {"ls_left", "L-Stick Left", 0, 0x0080},
    {"ls_right", "L-Stick Right", 0, 0x0020},
    {"rs_up", "R-Stick Up", 0, 0},
    {"rs_down", "R-Stick Down", 0, 0},
    {"rs_left", "R-Stick Left", 0, 0},
    {"rs_right", "R-Stick Right", 0, 0},
};
