#include "frontend/host_frame.h"

#include "debug/debug_server.h"
#include "frontend/host_signals.h"
#include "frontend/launch_exit.h"
#include "runtime/core/psx_scheduler.h"

void sdl_vblank_present()
{
    psx_scheduler_top_level_resume_clear();
    ++s_frame_count;
    if (host_stop_requested()) {
        launch_end_run_on_stop();
    }
}
