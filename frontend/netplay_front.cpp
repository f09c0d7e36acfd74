/*
 * Probes the Start button, times presents and settles viewport and input player for online play,
 * reaching devices and GPU through the pending namespace. A hold tick re-presents and then calls
 * the present note, so repeated frames count as presents too. Last present and last hold have
 * separate millisecond stamps, both using 0 for none.
 */
#include "frontend/netplay_front.h"

#include <SDL_gamecontroller.h>

#include <cmath>
#include <cstdint>

#include "frontend/frame_pacing.h"
#include "frontend/netplay_front_pending.h"
#include "platform/host_time.h"
#include "runtime/core/psx_env.h"
#include "savestate/psx_netplay.h"

namespace pending = netplay_front_pending;

namespace {

constexpr int kPresentGapsMax = 128;
constexpr int kHoldSpacingMinMs = 8;
constexpr int kHoldSpacingMaxMs = 33;

int64_t s_present_gaps[kPresentGapsMax];
int s_present_gap_count = 0;
int64_t s_last_present_ms = 0;  // 0: none yet
int64_t s_last_hold_ms = 0;     // 0: none yet
int s_timing_switch = -1;

// 0 is the "none yet" mark, so a time that reads 0 is kept as 1.
int64_t stamp(int64_t ms) { return ms != 0 ? ms : 1; }

}  // namespace

int netplay_sdl_start_held(int player)
{
    if (player < 0 || player > 1) {
        return 0;
    }
    switch (pending::player_device(player)) {
    case pending::PLAYER_DEVICE_KEYBOARD:
        // The word is active low: 0xFFF7 has bit 3 clear and gives 1, 0xFFFF gives 0.
        return (pending::keyboard_pad_word(player) & NETPLAY_PAD_START) == 0 ? 1 : 0;
    case pending::PLAYER_DEVICE_CONTROLLER: {
        SDL_GameController* c = pending::player_controller(player);
        return c != nullptr && SDL_GameControllerGetButton(c, SDL_CONTROLLER_BUTTON_START) != 0 ? 1 : 0;
    }
    default:
        return 0;
    }
}

void netplay_note_present()
{
    if (!psx_netplay_active() || !psx_env_switch(&s_timing_switch, "PSX_NETPLAY_TIMING")) {
        return;
    }
    const int64_t now = psx_host_mono_ms();
    // The first present has no predecessor and just leaves its stamp; presents at 100, 117 and 133
    // ms store 17 and 16. A full table drops later gaps rather than wrapping.
    if (s_last_present_ms != 0 && s_present_gap_count < kPresentGapsMax) {
        s_present_gaps[s_present_gap_count++] = now - s_last_present_ms;
    }
    s_last_present_ms = stamp(now);
}

int netplay_hold_present_spacing_ms(double frame_period_ms)
{
    // Adding 0.5 before the cast rounds: 16.683 becomes 17.183, then 17. NaN and infinity become 0
    // and end at the minimum of 8. The cap comes before the cast because a double too large for
    // int cannot be converted.
    double ms = std::isfinite(frame_period_ms) ? frame_period_ms + 0.5 : 0.0;
    ms = std::fmin(ms, double(kHoldSpacingMaxMs));
    const int spacing = ms > 0.0 ? int(ms) : 0;
    return spacing < kHoldSpacingMinMs ? kHoldSpacingMinMs : spacing;
}

void netplay_hold_last_present_tick()
{
    const int64_t now = psx_host_mono_ms();
    if (s_last_hold_ms != 0 && now - s_last_hold_ms < netplay_hold_present_spacing_ms(g_frame_period_ms)) {
        return;
    }
    pending::present_repeat_last();
    netplay_note_present();
    // Uses the time read before the re-present, so the spacing runs from tick to tick.
    s_last_hold_ms = stamp(now);
}

void apply_netplay_local_viewport_aspect(int on)
{
    const int choice = on != 0 && pending::local_viewport_requested() ? pending::local_viewport_aspect_choice() : 0;
    if (choice == 0) {
        pending::gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    pending::gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_slot() == 1 ? 1 : 0);
    switch (choice) {
    case 1:
        pending::psx_mod_set_fixed_display_aspect(16, 9);
        break;
    case 2:
        pending::psx_mod_set_fixed_display_aspect(21, 9);
        break;
    // The adaptive choice makes both calls: 16:9 as the fixed aspect, then 21:9 as the adaptive
    // maximum.
    case 3:
        pending::psx_mod_set_fixed_display_aspect(16, 9);
        pending::psx_mod_set_adaptive_display_aspect(21, 9);
        break;
    default:
        break;
    }
}

int netplay_settle_input_player(int requested)
{
    if (requested == 0 || requested == 1) {
        return requested;
    }
    // Reached for values such as -1 or 2; player 0 wins when both have a device.
    for (int player = 0; player < 2; ++player) {
        if (pending::player_device(player) != pending::PLAYER_DEVICE_NONE) {
            return player;
        }
    }
    return 0;
}
