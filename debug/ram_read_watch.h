// The RAM read watch: the memory bus's word reads inside an address window during one host frame,
// for the frame-recording commands. Emulation thread.
#pragma once

#include <cstdint>

struct RamAccessRecord {
    uint8_t kind;  // 4: a RAM read
    uint32_t addr;
    uint32_t value;
    uint32_t pc;
    uint32_t ra;
    uint64_t cycle;
};

inline constexpr uint32_t kRamReadWatchCapacity = 400000;

// The window [lo, hi) and the host frame to record (negative: none). The bus calls the watch while
// the window is not empty and a frame is set (g_ram_read_watch_active).
void ram_read_watch_configure(uint32_t lo, uint32_t hi, int64_t frame);
// The recorder's target frame (negative: none), with the records held forgotten; the window stays.
void ram_read_watch_arm_frame(int64_t frame);
int64_t ram_read_watch_frame();
// Sets the window [lo, hi) and keeps the frame to record.
void ram_read_watch_set_window(uint32_t lo, uint32_t hi);
void ram_read_watch_window(uint32_t* lo, uint32_t* hi);
// The server's start-up: PSX_READ_WATCH "lo,hi" (C base prefixes) sets the window.
void ram_read_watch_from_env();
// Forgets the records held (the window and frame stay).
void ram_read_watch_clear();
uint32_t ram_read_watch_count();
uint32_t ram_read_watch_overflow();
// Record i of those held (zeros when i is not below the count).
RamAccessRecord ram_read_watch_get(uint32_t i);

// No window, no frame, no records (tests).
void ram_read_watch_reset_for_test();
