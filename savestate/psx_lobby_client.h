// The lobby service client: lobbies, members, readiness, signalling and relay credentials. This
// build has no lobby connection: requests fail (-1), queries find nothing, and the records it
// would fill stay empty.
#pragma once

#include <cstddef>
#include <cstdint>

struct PsxLobbyJoinInfo {
    char lobby_id[64];
    char host_player_id[64];
    uint32_t session_id;
    int32_t slot;
};

struct PsxLobbyMatchCaps {
    int32_t max_slots;
    int32_t input_delay;
    int32_t rollback;
};

struct PsxLobbyTurnCredentials {
    char url[128];
    char username[64];
    char credential[64];
    uint32_t ttl_s;
};

struct PsxLobbyBiosOffer {
    char token[16];
    uint32_t checksum;
};

int psx_lobby_connect(const char* url);
int psx_lobby_create(int max_slots);
int psx_lobby_join(const char* lobby_id);
int psx_lobby_leave();
int psx_lobby_kick(int member);
int psx_lobby_move_member(int member, int slot);
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps* caps);
int psx_lobby_member_latency_ms(int member);
int psx_lobby_send_signal(const char* text);
int psx_lobby_request_turn_credentials();
int psx_lobby_set_ready(int ready);
int psx_lobby_request_start();

int psx_lobby_connected();
int psx_lobby_connecting();
int psx_lobby_list_count();
int psx_lobby_list_get(int index);
int psx_lobby_in_lobby();
int psx_lobby_is_host();
int psx_lobby_member_count();
int psx_lobby_member_get(int index);
int psx_lobby_member_is_host(int index);
int psx_lobby_poll_signal();
int psx_lobby_local_ready();
int psx_lobby_all_ready();
int psx_lobby_launch_pending();

const char* psx_lobby_display_name();
const char* psx_lobby_player_id();
const char* psx_lobby_disc_fp();
const char* psx_lobby_host_player_id();
const char* psx_lobby_game_version();  // "dev"

// Static all-zero records, one each.
const PsxLobbyJoinInfo* psx_lobby_join_info();
const PsxLobbyMatchCaps* psx_lobby_match_caps();
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials();
const PsxLobbyBiosOffer* psx_lobby_bios_offer();

void psx_lobby_disconnect();
void psx_lobby_set_display_name(const char* name);
void psx_lobby_pump();
void psx_lobby_request_list();
void psx_lobby_set_game_identity(const char* game_id, const char* version);
void psx_lobby_set_disc_fp(const char* fingerprint);
void psx_lobby_set_max_slots(int slots);
void psx_lobby_resume_waiting_room_rtt();
void psx_lobby_clear_signals();
void psx_lobby_set_ice_signal_accept(int accept);
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer* offer);
void psx_lobby_clear_launch_pending();

// The BIOS a session settles on: "openbios" into the buffer and 0; -1 (buffer untouched) for a
// null buffer or one that cannot hold the whole name.
int psx_lobby_settle_session_bios(char* text, size_t size);
// PSX_NET_LOBBY_URL when set and not empty, else the built-in lobby address (loopback).
const char* psx_lobby_default_url();
