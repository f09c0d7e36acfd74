// The netplay session as this build has it: never active, never started. Every caller's netplay
// branch stays closed because these answers never change.
#include "savestate/psx_netplay.h"

#include <algorithm>
#include <cstring>

#include "cdrom/cdrom_neighbours.h"
#include "gpu/gpu_neighbours.h"
#include "runtime/core/clock_neighbours.h"
#include "runtime/core/trap_neighbours.h"

namespace {

// The text a stalled admit would report; cut to the buffer and always terminated.
void copy_cut(char* text, size_t size, const char* value)
{
    // With size 0, size - 1 would wrap to a huge value in the min below, and the copy and its
    // terminator would land outside the buffer.
    if (text == nullptr || size == 0) {
        return;
    }
    // One byte is held back for the terminator: "off" with size 3 copies "of" and ends it at index
    // 2, while size 1 gives an empty string.
    const size_t n = std::min(std::strlen(value), size - 1);
    std::memcpy(text, value, n);
    text[n] = '\0';
}

}  // namespace

int psx_netplay_active() { return 0; }
int psx_netplay_is_running() { return 0; }
int psx_netplay_ice_failed() { return 0; }
int psx_netplay_input_player() { return 0; }
uint32_t psx_netplay_sim_tick() { return 0; }
int psx_netplay_cd_bisect_active() { return 0; }
int psx_netplay_needs_local_sample() { return 0; }
int psx_netplay_input_desync() { return 0; }
int psx_netplay_peer_disconnected() { return 0; }
int psx_netplay_is_host() { return 0; }
int psx_netplay_request_save(int) { return 0; }
int psx_netplay_request_load(int) { return 0; }
int psx_netplay_in_load_barrier() { return 0; }
int psx_netplay_consume_load_apply_failed() { return 0; }
int psx_netplay_remote_lead() { return 0; }
int psx_netplay_catchup_budget() { return 0; }
uint32_t psx_netplay_resolved_through() { return 0; }
uint32_t psx_netplay_hash_confirm_through() { return 0; }
int psx_netplay_rollback_mode() { return 0; }
int psx_netplay_is_resimulating() { return 0; }
// Slots count from 0, so 0 would name a real slot; -1 is needed to say there is none.
int psx_netplay_local_slot() { return -1; }
// The configuration is not read, so the failure does not depend on its contents and a null pointer
// gives the same result.
int psx_netplay_start(const NetplayConfig*) { return -1; }
// The 1 lets a caller that waits for admission go straight on; a 0 here would leave it waiting,
// since nothing later changes the answer.
int psx_netplay_poll_admit() { return 1; }
// Matches the default input_delay in NetplayConfig, but is a constant of its own: a delay set
// through PSX_NET_DELAY does not show up here.
int psx_netplay_input_delay() { return 2; }
int psx_netplay_running_liveness_timeout_ms() { return 1500; }
const char* psx_netplay_transport_name() { return "none"; }

int psx_netplay_live_pad_buttons(uint16_t* out)
{
    // Buttons are active low, so a zeroed sample would read as every button held; the idle value
    // has to be all ones.
    if (out != nullptr) {
        *out = 0xFFFF;
    }
    return 0;
}

void psx_netplay_admit_wait_info(char* text, size_t size, uint32_t* frame, int* lead)
{
    // Text and numbers are handled separately: a null or zero-size buffer skips just the text, and
    // the out values given are still cleared.
    copy_cut(text, size, "off");
    if (frame != nullptr) {
        *frame = 0;
    }
    if (lead != nullptr) {
        *lead = 0;
    }
}

int psx_netplay_diag_snapshot(char* text, size_t size, uint32_t* a, uint32_t* b)
{
    copy_cut(text, size, "off");
    if (a != nullptr) {
        *a = 0;
    }
    if (b != nullptr) {
        *b = 0;
    }
    return 0;
}

void psx_netplay_diag_tick() {}
void psx_netplay_shutdown() {}
void psx_netplay_cold_reset() {}
void psx_netplay_stage_local(const PsxNetPad*) {}
void psx_netplay_pad_trace_dev() {}
void psx_netplay_on_rb_snap_loaded() {}
void psx_netplay_hc_fork_recovery_restart() {}
void psx_netplay_hc_fork_recovery_clear() {}
void psx_netplay_cd_bisect_arm() {}
void psx_netplay_touch_peer_liveness() {}
void psx_netplay_bind_guest_saves() {}
void psx_netplay_pump() {}
void psx_netplay_finish_frame() {}
void psx_netplay_catchup_consume_frame() {}
void psx_netplay_wait_recv(int) {}
void psx_netplay_bind_cpu(CPUState*) {}
void psx_netplay_poll_snap(CPUState*, uint32_t) {}
