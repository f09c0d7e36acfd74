// No lobby connection in this build: every request fails and every list is empty.
#include "savestate/psx_lobby_client.h"

#include <cstring>

#include "runtime/core/psx_env.h"

namespace {

// Answers the lobby interface without a connection: requests that would need a service return -1,
// state and list queries return 0, and the void calls discard their arguments. No call changes
// anything a later call can observe, so there is no order to keep between them. The record getters
// hand out addresses of constant objects defined here. Two functions at the end do real work: one
// copies a fixed BIOS name into the caller's buffer, the other picks the lobby address from the
// environment or a built-in default.
constexpr const char* kSessionBios = "openbios";
// Loopback until a lobby service exists to point at; the environment names any other.
constexpr const char* kDefaultLobbyUrl = "ws://127.0.0.1:8765";

// Empty braces zero each field, so the char arrays read as empty strings. Static storage keeps the
// pointers returned by the getters valid for the whole run.
const PsxLobbyJoinInfo s_join_info{};
const PsxLobbyMatchCaps s_match_caps{};
const PsxLobbyTurnCredentials s_turn_credentials{};
const PsxLobbyBiosOffer s_bios_offer{};

}  // namespace

int psx_lobby_connect(const char*) { return -1; }
int psx_lobby_create(int) { return -1; }
int psx_lobby_join(const char*) { return -1; }
int psx_lobby_leave() { return -1; }
int psx_lobby_kick(int) { return -1; }
int psx_lobby_move_member(int, int) { return -1; }
int psx_lobby_set_match_caps(const PsxLobbyMatchCaps*) { return -1; }
int psx_lobby_member_latency_ms(int) { return -1; }
int psx_lobby_send_signal(const char*) { return -1; }
int psx_lobby_request_turn_credentials() { return -1; }
int psx_lobby_set_ready(int) { return -1; }
int psx_lobby_request_start() { return -1; }

int psx_lobby_connected() { return 0; }
int psx_lobby_connecting() { return 0; }
int psx_lobby_list_count() { return 0; }
int psx_lobby_list_get(int) { return 0; }
int psx_lobby_in_lobby() { return 0; }
int psx_lobby_is_host() { return 0; }
int psx_lobby_member_count() { return 0; }
int psx_lobby_member_get(int) { return 0; }
int psx_lobby_member_is_host(int) { return 0; }
int psx_lobby_poll_signal() { return 0; }
int psx_lobby_local_ready() { return 0; }
int psx_lobby_all_ready() { return 0; }
int psx_lobby_launch_pending() { return 0; }

const char* psx_lobby_display_name() { return ""; }
const char* psx_lobby_player_id() { return ""; }
const char* psx_lobby_disc_fp() { return ""; }
const char* psx_lobby_host_player_id() { return ""; }
const char* psx_lobby_game_version() { return "dev"; }

const PsxLobbyJoinInfo* psx_lobby_join_info() { return &s_join_info; }
const PsxLobbyMatchCaps* psx_lobby_match_caps() { return &s_match_caps; }
const PsxLobbyTurnCredentials* psx_lobby_turn_credentials() { return &s_turn_credentials; }
const PsxLobbyBiosOffer* psx_lobby_bios_offer() { return &s_bios_offer; }

void psx_lobby_disconnect() {}
void psx_lobby_set_display_name(const char*) {}
void psx_lobby_pump() {}
void psx_lobby_request_list() {}
void psx_lobby_set_game_identity(const char*, const char*) {}
void psx_lobby_set_disc_fp(const char*) {}
void psx_lobby_set_max_slots(int) {}
void psx_lobby_resume_waiting_room_rtt() {}
void psx_lobby_clear_signals() {}
void psx_lobby_set_ice_signal_accept(int) {}
void psx_lobby_set_bios_offer(const PsxLobbyBiosOffer*) {}
void psx_lobby_clear_launch_pending() {}

int psx_lobby_settle_session_bios(char* text, size_t size)
{
    const size_t length = std::strlen(kSessionBios);
    // The + 1 counts the terminator: "openbios" has 8 characters, so a size of 9 succeeds and a
    // size of 8 fails. The memcpy below uses the same + 1 to carry the terminator along.
    if (text == nullptr || size < length + 1) {
        return -1;
    }
    std::memcpy(text, kSessionBios, length + 1);
    return 0;
}

const char* psx_lobby_default_url()
{
    const char* v = psx_env_get("PSX_NET_LOBBY_URL");
    // The null test has to come first, because v[0] can be read only when the variable exists.
    return v != nullptr && v[0] != '\0' ? v : kDefaultLobbyUrl;
}
