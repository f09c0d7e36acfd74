// Link seams of the save-state tests: the scheduler's resume jump lands in the test, and the
// displayed picture is scripted.
#pragma once

#include <csetjmp>
#include <cstdint>

namespace fake_savestate {

// Armed by the test around a poll that may load; the resume PC the jump carried.
extern jmp_buf g_resume_jump;
extern bool g_resume_armed;
extern uint32_t g_resumed_pc;
extern int g_resumes;

// The display the thumbnails sample: pixel (x, y) reads as 0xFF000000 | y << 12 | x.
extern int32_t g_display_width;
extern int32_t g_display_height;
extern int32_t g_display_disabled;

void reset();

}  // namespace fake_savestate
