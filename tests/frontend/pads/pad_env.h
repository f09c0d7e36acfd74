// Real SDL input for the pad tests: SDL's X11 video under Xvfb with a small window that receives
// key presses sent through the X server, and virtual game controllers whose rumble is recorded.
// Without a display the tests that need one are skipped.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pad_test {

bool have_display();

// SDL video (x11) and game controllers, and the window that takes the key presses.
struct SdlSession {
    SdlSession();
    ~SdlSession();
    SdlSession(const SdlSession&) = delete;
    SdlSession& operator=(const SdlSession&) = delete;
    bool ok = false;
    SDL_Window* window = nullptr;
};

// Presses or releases the key of an X keysym (XK_space, ...) through the X server, then lets SDL
// read its events, so SDL's keyboard state and modifiers follow.
void x_key(unsigned long keysym, bool down);

// One virtual controller (all 21 buttons, 6 axes); records what rumble it is asked for.
struct VirtualPad {
    // A vendor id of its own gives the pad a GUID of its own.
    explicit VirtualPad(bool rumble = true, uint16_t vendor = 0);
    ~VirtualPad();
    VirtualPad(const VirtualPad&) = delete;
    VirtualPad& operator=(const VirtualPad&) = delete;
    void button(SDL_GameControllerButton b, bool down);
    void axis(SDL_GameControllerAxis a, int16_t value);
    void detach();
    std::string guid() const;
    int32_t instance_id() const;

    int device_index = -1;
    SDL_Joystick* joystick = nullptr;  // our own handle, to set its state
    std::vector<std::pair<uint16_t, uint16_t>> rumbles;  // low, high frequency
};

// SDL's queued controller events handled as the host frame handles them.
void pump_controller_events();

}  // namespace pad_test
