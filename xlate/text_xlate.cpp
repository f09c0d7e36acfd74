// The function-entry hook: the periodic fixed-address passes.
#include "runtime/core/memory.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

void text_xlate_on_dispatch(CPUState*, uint32_t)
{
    using namespace xlate;
    if (!g_apply_armed && !g_capture_on) {
        return;
    }
    uint8_t* ram = memory_get_ram_ptr();
    if (ram == nullptr) {
        return;
    }
    const uint64_t call = g_calls.fetch_add(1);
    // Rows wait for the game to load their untranslated bytes; checking every 512th call keeps the
    // hook nearly free while they do.
    if (g_apply_armed && call % 512 == 0) {
        fixed_passes_run(ram);
    }
}
