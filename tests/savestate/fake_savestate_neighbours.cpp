/*
 * Gives the save-state code a scheduler and a display that the tests control through globals. A
 * resume notes its PC and jumps back into the test; the display calls answer from the scripted
 * size and a pattern computed from the coordinates.
 */
#include "tests/savestate/fake_savestate_neighbours.h"

#include <cstdlib>

#include "gpu/gpu.h"
#include "runtime/core/psx_scheduler.h"

namespace fake_savestate {

jmp_buf g_resume_jump;
bool g_resume_armed = false;
uint32_t g_resumed_pc = 0;
int g_resumes = 0;
int32_t g_display_width = 320;
int32_t g_display_height = 240;
int32_t g_display_disabled = 0;

void reset()
{
    g_resume_armed = false;
    g_resumed_pc = 0;
    g_resumes = 0;
    g_display_width = 320;
    g_display_height = 240;
    g_display_disabled = 0;
}

}  // namespace fake_savestate

void psx_scheduler_resume_at(uint32_t pc)
{
    using namespace fake_savestate;
    // Without a prior setjmp the jump below would be undefined, so an unexpected resume ends the
    // process.
    if (!g_resume_armed) {
        std::abort();
    }
    // Disarmed before jumping: one arming allows one resume.
    g_resume_armed = false;
    g_resumed_pc = pc;
    ++g_resumes;
    longjmp(g_resume_jump, 1);
}

int32_t gpu_get_display_info(GpuDisplayInfo* out)
{
    *out = GpuDisplayInfo{};
    out->width = fake_savestate::g_display_width;
    out->height = fake_savestate::g_display_height;
    out->disabled = fake_savestate::g_display_disabled;
    return 1;
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo*, int x, int y)
{
    return 0x00000000u | uint32_t(y) << 12 | uint32_t(x);  // alpha left clear: the thumbnail sets it
}
