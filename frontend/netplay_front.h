// The host shell's half of online play. Everything that would wait for a peer sits behind
// psx_netplay_active(), which never holds in this build; what runs in every run is the Start-button
// probe of the pad diagnostics, the present-timing note's early return, and the launch's clearing
// of the split-screen viewport.
#pragma once

// Start held on the player's device (player 0 or 1): a keyboard player's pad word has bit 3 clear,
// a controller player's Start button is down. 0 for a player without a device or above 1, without
// touching any device.
int netplay_sdl_start_held(int player);

// At every present: with a session active and PSX_NETPLAY_TIMING on, the gap since the previous
// present goes into a table of at most 128 gaps.
void netplay_note_present();

// The least time between two re-presents of the held frame: the frame period rounded to whole
// milliseconds, at most 33 and at least 8.
int netplay_hold_present_spacing_ms(double frame_period_ms);
// Re-presents the last frame while the session stalls, at most once per spacing.
void netplay_hold_last_present_tick();

// With `on` (netplay requested) and the game's split-screen viewport asked for: the GPU's local
// viewport on this side's half and the configured aspect applied. Otherwise the local viewport
// is cleared, which is what every launch of this build does.
void apply_netplay_local_viewport_aspect(int on);

// The local player that feeds a session: `requested` when it is 0 or 1, else the first player
// with an input device, else 0.
int netplay_settle_input_player(int requested);
