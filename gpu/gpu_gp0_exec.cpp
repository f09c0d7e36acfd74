// The GP0 decoder: one complete command from gp0_cmd_buf at a time.
#include "gpu/gpu_internal.h"

namespace gpu_impl {

void gp0_execute_command()
{
    const uint32_t op = g_gpu.gp0_cmd_buf[0] >> 24;
    switch (op >> 5) {
    case 5:  // A0h-BFh
        gp0_start_cpu_to_vram();
        break;
    case 6:  // C0h-DFh
        gp0_start_vram_to_cpu();
        break;
    default:
        // Drawing, copies and the drawing environment are not decoded yet; their words have
        // been consumed, so the stream stays in step.
        break;
    }
}

}  // namespace gpu_impl
