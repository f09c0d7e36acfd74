// The netplay session interface, its configuration record and the Start-button diagnostics.
//
// This build has no session layer (transport, peers, lockstep): every session operation answers
// as an inactive session would, and `psx_netplay_start` always fails, so a launch that asks for
// netplay ends with a message. The configuration record and the Start-button diagnostics are
// live: the launch fills and reports the record, and the offline pad sampling traces Start.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

inline constexpr int NETPLAY_ADDRESS_MAX = 63;  // characters of a bind or peer address

enum : int32_t {
    NETPLAY_TRANSPORT_DEFAULT = 0,
    NETPLAY_TRANSPORT_ICE = 1,
    NETPLAY_TRANSPORT_LAN = 2,
};

enum : int32_t {
    NETPLAY_MODE_DELAY = 0,     // delay-based lockstep
    NETPLAY_MODE_ROLLBACK = 1,
};

// Filled at start-up: defaults, then the environment, then the command line.
struct NetplayConfig {
    int32_t enabled = 0;        // netplay requested (PSX_NETPLAY or any netplay option)
    int32_t local_slot = 0;     // this side's pad slot
    int32_t slots = 2;          // players in the session
    int32_t input_player = -1;  // local player feeding the session; outside 0..1: settled at launch
    int32_t input_delay = 2;    // frames
    int32_t prediction = 4;     // frames
    int32_t force_turn = 0;     // relay-only connection
    int32_t transport = NETPLAY_TRANSPORT_DEFAULT;
    int32_t mode = NETPLAY_MODE_DELAY;
    uint32_t session_id = 1;
    char bind[NETPLAY_ADDRESS_MAX + 1] = "0.0.0.0:7777";
    char peer[NETPLAY_ADDRESS_MAX + 1] = {};
};

// One player's pad sample as a session would exchange it.
struct PsxNetPad {
    uint16_t buttons;   // active low: a pressed button is 0
    uint8_t sticks[4];  // in the serial pad's report order, 0x80 centred
    uint8_t analog;     // 1: the pad is in analog mode
    uint8_t valid;      // 1: a real sample
};
static_assert(sizeof(PsxNetPad) == 8, "the pad sample is 8 bytes on the wire");

inline constexpr uint16_t NETPLAY_PAD_START = 0x0008;
inline constexpr uint8_t NETPLAY_STICK_CENTRE = 0x80;

// --- Configuration and pad record. ---
// Null records are ignored.
void psx_netplay_config_defaults(NetplayConfig* config);
// Each variable is read when called; numbers read the way atoi/strtoul do.
void psx_netplay_apply_env(NetplayConfig* config);
// Valid := 1; stick bytes 105..151 become centred (the dead zone); a digital pad's sticks are all
// centred.
void psx_netplay_normalize_pad(PsxNetPad* pad);
// Puts both session pads back into their canonical configuration; 0.
int psx_netplay_release_pads();
// "off" into the buffer (cut to fit, always terminated) and 0 into both words; returns 0.
int psx_netplay_diag_snapshot(char* text, size_t size, uint32_t* a, uint32_t* b);

// --- Start-button diagnostics (switches read once, on only for exactly "1"; lines on stderr). ---
int psx_start_bisect_enabled();
// sdl, cap, deb, sio: negative prints "na", else 1/0. `path` null prints "?".
void psx_start_bisect_log(const char* path, uint32_t frame, int sdl, int cap, int deb, int sio, int latch,
                          int tip_hold, int resimulating);
int psx_start_consumer_enabled();
// The next offline frame number (1, 2, ...) while the start-consumer trace is on, else 0.
uint32_t psx_start_consumer_offline_frame();
void psx_start_consumer_note(int slot, uint32_t frame, uint16_t buttons);
int psx_start_bisect_no_gc_update_in_admit();
int psx_start_bisect_no_tiphold_capture();
int psx_start_bisect_no_catchup();
int psx_start_bisect_no_replay_produce();
int psx_start_bisect_spin_log();
// The switches read again, the line counts and traces from the start (tests).
void psx_start_diagnostics_reset_for_test();

// --- Session (inert in this build). ---
int psx_netplay_active();
int psx_netplay_is_running();
int psx_netplay_ice_failed();
int psx_netplay_input_player();
uint32_t psx_netplay_sim_tick();
int psx_netplay_cd_bisect_active();
int psx_netplay_needs_local_sample();
int psx_netplay_input_desync();
int psx_netplay_peer_disconnected();
int psx_netplay_is_host();
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);
int psx_netplay_in_load_barrier();
int psx_netplay_consume_load_apply_failed();
int psx_netplay_remote_lead();
int psx_netplay_catchup_budget();
uint32_t psx_netplay_resolved_through();
uint32_t psx_netplay_hash_confirm_through();
int psx_netplay_rollback_mode();
int psx_netplay_is_resimulating();
int psx_netplay_local_slot();                         // -1: no local slot
int psx_netplay_start(const NetplayConfig* config);   // -1: start failed
int psx_netplay_poll_admit();                         // 1: frame admitted
int psx_netplay_input_delay();                        // frames
int psx_netplay_running_liveness_timeout_ms();
const char* psx_netplay_transport_name();
// No button pressed (0xFFFF) into *out when given; 0.
int psx_netplay_live_pad_buttons(uint16_t* out);
// "off" into the buffer (cut to size - 1 characters, terminated; nothing for null or size 0),
// 0 into each given out value.
void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* frame, int* lead);
void psx_netplay_diag_tick();
void psx_netplay_shutdown();
void psx_netplay_cold_reset();
void psx_netplay_stage_local(const PsxNetPad* pad);
void psx_netplay_pad_trace_dev();
void psx_netplay_on_rb_snap_loaded();
void psx_netplay_hc_fork_recovery_restart();
void psx_netplay_hc_fork_recovery_clear();
void psx_netplay_cd_bisect_arm();
void psx_netplay_touch_peer_liveness();
void psx_netplay_bind_guest_saves();
void psx_netplay_pump();
void psx_netplay_finish_frame();
void psx_netplay_catchup_consume_frame();
void psx_netplay_wait_recv(int timeout_ms);
void psx_netplay_bind_cpu(CPUState* ctx);
void psx_netplay_poll_snap(CPUState* ctx, uint32_t pc);
