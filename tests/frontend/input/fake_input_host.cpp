#include "tests/frontend/input/fake_input_host.h"

#include <SDL_mouse.h>

#include "platform/exe_path.h"

namespace fake {

std::filesystem::path exe_path;
uint32_t mouse_buttons = 0;

}  // namespace fake

std::filesystem::path platform_executable_path() { return fake::exe_path; }

// Real mouse buttons cannot be pressed from a test; the bindings only ask for the button mask.
extern "C" Uint32 SDL_GetMouseState(int* x, int* y)
{
    if (x) {
        *x = 0;
    }
    if (y) {
        *y = 0;
    }
    return fake::mouse_buttons;
}
