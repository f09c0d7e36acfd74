/*
 * Gives the pad tests a running SDL whose keyboard and controllers they can drive from code.
 * SdlSession brings SDL up on X11 and publishes its window in s_window, where x_key finds the
 * target for its key events. VirtualPad attaches a controller to that SDL, so a session has to
 * exist before a pad is made and outlive it. Attaching and detaching queue device events, which
 * pump_controller_events passes on to the player code.
 */
#include "tests/frontend/pads/pad_env.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>

#include <unistd.h>

#include <cstdlib>

#include "frontend/pad_sampling.h"

namespace pad_test {

namespace {

// Borrowed from the live SdlSession, which owns the window; null outside a session, and x_key then
// does nothing. Only one session can be served at a time.
SDL_Window* s_window = nullptr;

// SDL hands back d.userdata, the VirtualPad's own address, so a pad must not move while attached.
// Returning 0 reports success.
int record_rumble(void* user, Uint16 low, Uint16 high)
{
    static_cast<VirtualPad*>(user)->rumbles.emplace_back(low, high);
    return 0;
}

}  // namespace

bool have_display() { return std::getenv("DISPLAY") != nullptr; }

SdlSession::SdlSession()
{
    // SDL picks its video driver during SDL_Init, so this has to come first.
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (!have_display()) {
        return;
    }
    // An X server resets when its last client leaves and refuses connections meanwhile.
    bool up = false;
    for (int attempt = 0; attempt < 10 && !up; ++attempt) {
        // As the program has it: controllers count while no window has focus (a test's never
        // does). Set before every attempt: the SDL_Quit after a failed one clears all hints, and
        // without this one SDL drops stick motion away from centre.
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        up = SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
        if (!up) {
            SDL_Quit();
            usleep(100000);
        }
    }
    if (!up) {
        return;
    }
    window = SDL_CreateWindow("pads", 0, 0, 64, 64, SDL_WINDOW_HIDDEN);
    s_window = window;
    ok = window != nullptr;
    SDL_PumpEvents();
}

SdlSession::~SdlSession()
{
    // The players may hold open controllers, which must be closed while SDL is still running.
    close_player(g_players[0]);
    close_player(g_players[1]);
    if (window != nullptr) {
        SDL_DestroyWindow(window);
    }
    s_window = nullptr;
    SDL_Quit();
}

void x_key(unsigned long keysym, bool down)
{
    SDL_SysWMinfo info;
    // SDL_GetWindowWMInfo checks this version and fails if it is not filled in.
    SDL_VERSION(&info.version);
    if (s_window == nullptr || !SDL_GetWindowWMInfo(s_window, &info) || info.subsystem != SDL_SYSWM_X11) {
        return;
    }
    Display* dpy = info.info.x11.display;
    XKeyEvent e{};
    e.type = down ? KeyPress : KeyRelease;
    e.display = dpy;
    e.window = info.info.x11.window;
    e.root = DefaultRootWindow(dpy);
    e.same_screen = True;
    e.time = CurrentTime;
    e.keycode = XKeysymToKeycode(dpy, keysym);
    XEvent ev;
    ev.xkey = e;
    XSendEvent(dpy, e.window, True, down ? KeyPressMask : KeyReleaseMask, &ev);
    // Waits until the server has handled the event, so the pump below finds it.
    XSync(dpy, False);
    SDL_PumpEvents();
    // The pump has already updated the keyboard state, so the queued key and text events are no
    // longer needed.
    SDL_FlushEvents(SDL_KEYDOWN, SDL_TEXTINPUT);
}

VirtualPad::VirtualPad(bool rumble, uint16_t vendor)
{
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "Kestravin test pad";
    d.userdata = this;
    d.vendor_id = vendor;
    d.product_id = vendor;
    if (rumble) {
        d.Rumble = record_rumble;
    }
    device_index = SDL_JoystickAttachVirtualEx(&d);
    joystick = device_index >= 0 ? SDL_JoystickOpen(device_index) : nullptr;
}

VirtualPad::~VirtualPad() { detach(); }

void VirtualPad::button(SDL_GameControllerButton b, bool down)
{
    // SDL only stores the new value here; the update below makes it visible to readers of the
    // controller.
    SDL_JoystickSetVirtualButton(joystick, b, down ? 1 : 0);
    SDL_GameControllerUpdate();
}

void VirtualPad::axis(SDL_GameControllerAxis a, int16_t value)
{
    SDL_JoystickSetVirtualAxis(joystick, a, value);
    SDL_GameControllerUpdate();
}

std::string VirtualPad::guid() const
{
    char text[40] = {};
    if (joystick != nullptr) {
        SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(joystick), text, sizeof text);
    }
    return text;
}

int32_t VirtualPad::instance_id() const { return joystick != nullptr ? SDL_JoystickInstanceID(joystick) : -1; }

void VirtualPad::detach()
{
    // Makes a second call harmless, as when a test detaches the pad and the destructor follows.
    if (joystick == nullptr) {
        return;
    }
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick);
    SDL_JoystickClose(joystick);
    joystick = nullptr;
    // Device indices shift as devices come and go, so device_index may be stale. The instance id,
    // read before the close, finds the right one.
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == id) {
            SDL_JoystickDetachVirtual(i);
            break;
        }
    }
}

void pump_controller_events()
{
    SDL_PumpEvents();
    SDL_Event e;
    // Takes only device events off the queue and leaves the others. For an added device `which` is
    // an index, for a removed one the instance id.
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_CONTROLLERDEVICEADDED, SDL_CONTROLLERDEVICEREMOVED) == 1) {
        if (e.type == SDL_CONTROLLERDEVICEADDED) {
            refresh_player_devices();
        } else if (e.type == SDL_CONTROLLERDEVICEREMOVED) {
            player_controller_removed(e.cdevice.which);
        }
    }
}

}  // namespace pad_test
