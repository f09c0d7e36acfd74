// Link seams for the host-frame tests: the subsystems the host frame calls record what they are
// asked, and the test scripts what they report (the window, the Turbo key, hotkeys, movie
// decoding, XA streaming, guest memory, the GPU's 24-bit present hold).
#include "tests/frontend/host_frame/fake_host_frame_pending.h"

#include <cstdarg>
#include <cstdio>

#include "frontend/host_frame_pending.h"

namespace fake_frame {

std::vector<std::string> log;
SDL_Window* window = nullptr;
bool turbo_key = false;
bool depth24_hold = false;
std::map<int, SDL_Keycode> hotkeys;
uint32_t mdec_decodes = 0;
int xa_streaming = 0;
uint8_t movie_byte = 0;

// Puts back the scripted state but leaves mdec_decodes and movie_byte as they are. The decode
// count is a running total that tests raise with an increment, so they must not rely on its
// absolute value.
void reset()
{
    log.clear();
    window = nullptr;
    turbo_key = false;
    depth24_hold = false;
    hotkeys.clear();
    xa_streaming = 0;
}

std::vector<std::string> calls(const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& s : log) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        if (s.rfind(prefix, 0) == 0) {
            out.push_back(s);
        }
    }
    return out;
}

namespace {

// Declared apart from its definition to carry the attribute, which lets the compiler check
// arguments against the format.
void note(const char* format, ...) __attribute__((format(printf, 1, 2)));
void note(const char* format, ...)
{
    // Longer entries are cut to 127 characters, and vsnprintf still terminates them.
    char line[128];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log.push_back(line);
}

}  // namespace

}  // namespace fake_frame

using fake_frame::note;

uint32_t mdec_get_decode_count() { return fake_frame::mdec_decodes; }
uint8_t psx_read_byte(uint32_t address)
{
    note("read8 %08X", address);
    return fake_frame::movie_byte;
}
void psx_write_half(uint32_t address, uint16_t value) { note("write16 %08X=%u", address, unsigned(value)); }
int gpu_depth24_present_hold_tick() { return fake_frame::depth24_hold ? 1 : 0; }
// Four hex digits, so a pad word of 0xFFF7 on slot 0 is logged as "pad 0=FFF7", the form the tests
// search for.
void sio_set_pad_state_slot(int slot, uint16_t pad) { note("pad %d=%04X", slot, unsigned(pad)); }
// The sign is printed even for a positive step: 5 becomes "volume +5".
void host_volume_adjust(int delta) { note("volume %+d", delta); }
// The first argument is left out of the entry, which keeps the expected text free of changing
// numbers.
void sdl_audio_frame_step(uint64_t, int fmv, int turbo) { note("audio fmv=%d turbo=%d", fmv, turbo); }

namespace host_frame_pending {

SDL_Window* sdl_window() { return fake_frame::window; }
void psx_crash_trace_set_exit_origin(const char* origin)
{
    // The test that ends the process reads it from standard error.
    std::fprintf(stderr, "exit origin: %s\n", origin);
}
void post_load_probe_on_vblank(int turbo, int reached) { note("probe turbo=%d reached=%d", turbo, reached); }
void psx_rewind_toggle() { note("rewind"); }
// Only the key code decides. Scancode and modifiers are ignored, and an action the test has not
// put in the map never matches.
bool host_keymap_match_event(int action, SDL_Keycode key, SDL_Scancode, uint16_t)
{
    const auto it = fake_frame::hotkeys.find(action);
    return it != fake_frame::hotkeys.end() && it->second == key;
}
bool host_keymap_turbo_down() { return fake_frame::turbo_key; }
void sample_pad_into_sio() { note("sample pads"); }
void rumble_update() { note("rumble"); }
int cdrom_xa_stream_active() { return fake_frame::xa_streaming; }
void host_osd_push(const char* text, int ms)
{
    note("osd %s (%d ms)", text, ms);
}
void gl_renderer_set_scanlines(int on, float) { note("scanlines %d", on); }
void savestate_menu_toggle(SDL_Keycode key) { note("savestate menu key=%d", int(key)); }
void mod_frame_hooks_run() { note("mods"); }
void present_frame() { note("present"); }

}  // namespace host_frame_pending
