// No rewind in this build: nothing is recorded, so there is nothing to browse or draw.
#include "savestate/psx_rewind.h"

#include "runtime/core/trap_neighbours.h"

int psx_rewind_enabled() { return 0; }
int psx_rewind_is_open() { return 0; }
int psx_rewind_needs_present() { return 0; }
int psx_rewind_toggle() { return 0; }
int psx_rewind_cancel() { return 0; }
int psx_rewind_accept() { return 0; }

void psx_rewind_set_depth(int) {}
void psx_rewind_set_interval(int) {}
void psx_rewind_set_enabled(int) {}
void psx_rewind_configure(uint32_t, uint32_t) {}
void psx_rewind_shutdown() {}
void psx_rewind_note_frame() {}
void psx_rewind_poll(CPUState*, uint32_t) {}
void psx_rewind_move(int) {}
void psx_rewind_nav_held(int, int) {}
void psx_rewind_present_tick(uint32_t) {}

// An output is written only when its pointer is given, so a caller may pass null for any it does
// not need. The cleared values agree with the zero result, so a caller that reads only the outputs
// also finds an empty picture.
int psx_rewind_overlay_image(const uint32_t** pixels, int* width, int* height)
{
    if (pixels != nullptr) {
        *pixels = nullptr;
    }
    if (width != nullptr) {
        *width = 0;
    }
    if (height != nullptr) {
        *height = 0;
    }
    return 0;
}

// The empty braces zero the four floats; a plain uninitialised local would return indeterminate
// values.
PsxRewindSlide psx_rewind_slide() { return PsxRewindSlide{}; }
