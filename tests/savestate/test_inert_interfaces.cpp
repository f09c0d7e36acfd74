// The session, rollback, scheduler, lobby and rewind interfaces of a build without a session
// layer: the rest of the program branches on these answers, so each must be exactly the inactive
// one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/core/cpu_state.h"
#include "savestate/psx_lobby_client.h"
#include "savestate/psx_netplay.h"
#include "savestate/psx_netplay_rb.h"
#include "savestate/psx_netplay_sched.h"
#include "savestate/psx_rewind.h"

namespace {

// Checks that the netplay, lobby and rewind interfaces give their fixed inactive answers, that
// output arguments are filled or left alone as agreed, and that the lobby address follows the
// environment. Plain return values go through a table of Answer entries, whose calls run one by
// one in a loop and are compared as 64-bit integers. Texts, static records and output arguments
// need their own checks after it or in the later tests.
struct Answer {
    const char* name;
    std::function<int64_t()> call;
    int64_t expected;
};

// The expression's own text becomes the name, so a failure prints the exact call. The lambda
// captures nothing, so an expression can't use the test's local variables; the call runs when the
// loop reaches the entry, not when the table is built.
#define ANSWER(expr, value) Answer{#expr, [] { return int64_t(expr); }, value}

TEST(InertInterfaces, AnswerAsAnInactiveSession)
{
    // Zero is the usual answer, so the others deserve care when a row changes: -1 marks no local
    // slot and the refused start and lobby requests, admission polls answer 1, the input delay is
    // 2 and the timeout 1500. np_sched_wire_for_sim has to return its argument unchanged. Several
    // rows pass null pointers, which these calls must accept.
    const Answer answers[] = {
        // Session.
        ANSWER(psx_netplay_active(), 0), ANSWER(psx_netplay_is_running(), 0), ANSWER(psx_netplay_ice_failed(), 0),
        ANSWER(psx_netplay_input_player(), 0), ANSWER(psx_netplay_sim_tick(), 0),
        ANSWER(psx_netplay_cd_bisect_active(), 0), ANSWER(psx_netplay_needs_local_sample(), 0),
        ANSWER(psx_netplay_input_desync(), 0), ANSWER(psx_netplay_peer_disconnected(), 0),
        ANSWER(psx_netplay_is_host(), 0), ANSWER(psx_netplay_request_save(3), 0),
        ANSWER(psx_netplay_request_load(3), 0), ANSWER(psx_netplay_in_load_barrier(), 0),
        ANSWER(psx_netplay_consume_load_apply_failed(), 0), ANSWER(psx_netplay_remote_lead(), 0),
        ANSWER(psx_netplay_catchup_budget(), 0), ANSWER(psx_netplay_resolved_through(), 0),
        ANSWER(psx_netplay_hash_confirm_through(), 0), ANSWER(psx_netplay_rollback_mode(), 0),
        ANSWER(psx_netplay_is_resimulating(), 0), ANSWER(psx_netplay_local_slot(), -1),
        ANSWER(psx_netplay_start(nullptr), -1), ANSWER(psx_netplay_poll_admit(), 1),
        ANSWER(psx_netplay_input_delay(), 2), ANSWER(psx_netplay_running_liveness_timeout_ms(), 1500),
        ANSWER(psx_netplay_live_pad_buttons(nullptr), 0),
        // Rollback.
        ANSWER(psx_netplay_rb_top_level_resume_active(), 0), ANSWER(psx_netplay_rb_begin_rewind(), 0),
        ANSWER(psx_netplay_rb_tip_extend(), 0), ANSWER(psx_netplay_rb_rewind_suppressed(), 0),
        ANSWER(psx_netplay_rb_fmv_defer_rewind(), 0), ANSWER(psx_netplay_rb_fmv_media_active(), 0),
        ANSWER(psx_netplay_rb_lockstep_no_invent(), 0), ANSWER(psx_netplay_rb_fmv_settle_active(), 0),
        ANSWER(psx_netplay_rb_fmv_desync_hold(), 0), ANSWER(psx_netplay_rb_post_fmv_heal_eligible(), 0),
        ANSWER(psx_netplay_rb_fmv_episode_unsafe(), 0), ANSWER(psx_netplay_rb_media_kf_probe_match(), 0),
        ANSWER(psx_netplay_rb_media_kf_on_ready(), 0), ANSWER(psx_netplay_rb_media_kf_busy(), 0),
        ANSWER(psx_netplay_rb_take_promote_sweep(), 0), ANSWER(psx_netplay_rb_fmv_unlock_grace_active(), 0),
        ANSWER(psx_netplay_rb_boot_dig0_gate(), 0), ANSWER(psx_netplay_rb_active(), 0),
        ANSWER(psx_netplay_rb_is_resimulating(), 0), ANSWER(psx_netplay_rb_tip_holding(), 0),
        ANSWER(psx_netplay_rb_episode_target(), 0), ANSWER(psx_netplay_rb_tip_hold_invent_slack(), 0),
        ANSWER(psx_netplay_rb_tip_hold_rereplay_pending(), 0),
        ANSWER(psx_netplay_rb_tip_hold_rereplay_from(), 0), ANSWER(psx_netplay_rb_tip_runway(), 0),
        ANSWER(psx_netplay_rb_ignore_peer_frame_commit(), 0),
        ANSWER(psx_netplay_rb_abort_resim_core_mismatch(), 0), ANSWER(psx_netplay_rb_load_pending(), 0),
        ANSWER(psx_netplay_rb_baseline_fork_cap(), 0), ANSWER(psx_netplay_rb_try_admit(), 0),
        ANSWER(psx_netplay_rb_confirmed_frontier(), 0), ANSWER(psx_netplay_rb_confirmed_remaining(), 0),
        ANSWER(psx_netplay_rb_episode_count(), 0), ANSWER(psx_netplay_rb_take_replay_ticks(), 0),
        ANSWER(psx_netplay_rb_replay_ticks_total(), 0), ANSWER(psx_netplay_rb_phase(), 0),
        ANSWER(psx_netplay_rb_snap_count(), 0), ANSWER(psx_netplay_rb_sticky_bb_pc(), 0),
        ANSWER(psx_netplay_rb_rtt_estimate_ms(), 0), ANSWER(psx_netplay_rb_recover_null_pc(nullptr, nullptr), 0),
        // Scheduler.
        ANSWER(np_sched_wire_for_sim(0x12345678u), 0x12345678), ANSWER(np_sched_real_delay_enabled(), 1),
        ANSWER(np_sched_pre_admit(9), 0), ANSWER(np_sched_on_remote_miss(9, 1, 2, 3, 4, nullptr), 1),
        // Lobby.
        ANSWER(psx_lobby_connect("ws://x"), -1), ANSWER(psx_lobby_create(2), -1), ANSWER(psx_lobby_join("a"), -1),
        ANSWER(psx_lobby_leave(), -1), ANSWER(psx_lobby_kick(1), -1), ANSWER(psx_lobby_move_member(1, 0), -1),
        ANSWER(psx_lobby_set_match_caps(nullptr), -1), ANSWER(psx_lobby_member_latency_ms(0), -1),
        ANSWER(psx_lobby_send_signal("s"), -1), ANSWER(psx_lobby_request_turn_credentials(), -1),
        ANSWER(psx_lobby_set_ready(1), -1), ANSWER(psx_lobby_request_start(), -1),
        ANSWER(psx_lobby_connected(), 0), ANSWER(psx_lobby_connecting(), 0), ANSWER(psx_lobby_list_count(), 0),
        ANSWER(psx_lobby_list_get(0), 0), ANSWER(psx_lobby_in_lobby(), 0), ANSWER(psx_lobby_is_host(), 0),
        ANSWER(psx_lobby_member_count(), 0), ANSWER(psx_lobby_member_get(0), 0),
        ANSWER(psx_lobby_member_is_host(0), 0), ANSWER(psx_lobby_poll_signal(), 0),
        ANSWER(psx_lobby_local_ready(), 0), ANSWER(psx_lobby_all_ready(), 0),
        ANSWER(psx_lobby_launch_pending(), 0),
        // Rewind.
        ANSWER(psx_rewind_enabled(), 0), ANSWER(psx_rewind_is_open(), 0), ANSWER(psx_rewind_needs_present(), 0),
        ANSWER(psx_rewind_toggle(), 0), ANSWER(psx_rewind_cancel(), 0), ANSWER(psx_rewind_accept(), 0),
        ANSWER(psx_rewind_overlay_image(nullptr, nullptr, nullptr), 0),
    };
    // A wrong answer does not stop the loop, so one run lists every row that differs.
    for (const Answer& a : answers) {
        EXPECT_EQ(a.call(), a.expected) << a.name;
    }

    // The functions are called while this table is built; the loop below only looks at the
    // returned pointers.
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } texts[] = {
        {"transport_name", psx_netplay_transport_name(), "none"},
        {"admit_stall_tag", np_sched_admit_stall_tag(), ""},
        {"display_name", psx_lobby_display_name(), ""},
        {"player_id", psx_lobby_player_id(), ""},
        {"disc_fp", psx_lobby_disc_fp(), ""},
        {"host_player_id", psx_lobby_host_player_id(), ""},
        {"game_version", psx_lobby_game_version(), "dev"},
    };
    for (const auto& t : texts) {
        // An empty text still has to be a real string. A null pointer ends the test here with the
        // name of the function.
        ASSERT_NE(t.text, nullptr) << t.name;
        EXPECT_STREQ(t.text, t.expected) << t.name;
    }

    // Four separate static records, all zero.
    const PsxLobbyJoinInfo zero_join{};
    const PsxLobbyTurnCredentials zero_turn{};
    // Checked before the comparison, which reads through this pointer.
    ASSERT_NE(psx_lobby_join_info(), nullptr);
    EXPECT_EQ(std::memcmp(psx_lobby_join_info(), &zero_join, sizeof zero_join), 0);
    EXPECT_EQ(std::memcmp(psx_lobby_turn_credentials(), &zero_turn, sizeof zero_turn), 0);
    EXPECT_EQ(psx_lobby_match_caps()->max_slots, 0);
    EXPECT_EQ(psx_lobby_bios_offer()->checksum, 0u);
    // The record types differ, so the addresses are compared as void pointers. Equal addresses
    // would mean that two interfaces share one record.
    EXPECT_NE(static_cast<const void*>(psx_lobby_join_info()), static_cast<const void*>(psx_lobby_match_caps()));
    EXPECT_NE(static_cast<const void*>(psx_lobby_turn_credentials()),
              static_cast<const void*>(psx_lobby_bios_offer()));

    const PsxRewindSlide slide = psx_rewind_slide();
    EXPECT_EQ(slide.shown, 0.0f);
    // One check covers three fields: the sum is zero when all of them are.
    EXPECT_EQ(slide.offset + slide.alpha + slide.highlight, 0.0f);
}

// The operations that write through their arguments: cut texts always terminated, nothing written
// where nothing fits or nothing is given.
TEST(InertInterfaces, OutParametersAreFilledOrLeftAlone)
{
    char text[8];
    uint32_t frame = 7;
    int lead = 7;
    // The filler contains no terminator, so the string comparison below passes only if the call
    // wrote one itself.
    std::memset(text, 'x', sizeof text);
    // A size of 1 leaves room for the terminator alone, so the text becomes empty. The two numbers
    // start at 7 to show that they are really set to 0.
    psx_netplay_admit_wait_info(text, 1, &frame, &lead);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(frame, 0u);
    EXPECT_EQ(lead, 0);
    std::memset(text, 'x', sizeof text);
    // A size of 3 holds two characters and the terminator. The null number pointers must be
    // skipped without losing the text.
    psx_netplay_admit_wait_info(text, 3, nullptr, nullptr);
    EXPECT_STREQ(text, "of");
    std::memset(text, 'x', sizeof text);
    // With size 0 not even a terminator may be written, so the filler survives.
    psx_netplay_admit_wait_info(text, 0, nullptr, nullptr);
    EXPECT_EQ(text[0], 'x');
    // Nothing is left to compare here; the call only has to return when it has a size but no
    // buffer.
    psx_netplay_admit_wait_info(nullptr, 8, nullptr, nullptr);

    uint32_t a = 5;
    uint32_t b = 5;
    EXPECT_EQ(psx_netplay_diag_snapshot(text, sizeof text, &a, &b), 0);
    EXPECT_STREQ(text, "off");
    // Both began at 5, so a sum of 0 shows that both were overwritten.
    EXPECT_EQ(a + b, 0u);

    uint16_t buttons = 0;
    EXPECT_EQ(psx_netplay_live_pad_buttons(&buttons), 0);
    // Pad bits are 0 while a button is held, so 0xFFFF means that nothing is pressed. The value is
    // written even though the call returns 0.
    EXPECT_EQ(buttons, 0xFFFF);

    char bios[16];
    std::memset(bios, 'x', sizeof bios);
    // The name "openbios" has 8 characters and needs 9 bytes with its terminator: size 8 is
    // refused with -1, size 9 succeeds with 0.
    EXPECT_EQ(psx_lobby_settle_session_bios(bios, 8), -1);
    EXPECT_EQ(bios[0], 'x') << "a buffer too small for the whole name is left untouched";
    EXPECT_EQ(psx_lobby_settle_session_bios(nullptr, 16), -1);
    EXPECT_EQ(psx_lobby_settle_session_bios(bios, 9), 0);
    EXPECT_STREQ(bios, "openbios");

    const char* reason = nullptr;
    // The same call appears in the table above with a null reason, so the output argument is
    // optional.
    EXPECT_EQ(np_sched_on_remote_miss(1, 0, 0, 0, 0, &reason), 1);
    EXPECT_STREQ(reason, "stub");

    // Any non-null address will do as a start value, as it is never read through; it shows that
    // the call sets the pointer to null.
    const uint32_t* pixels = reinterpret_cast<const uint32_t*>(&a);
    int w = 9;
    int h = 9;
    EXPECT_EQ(psx_rewind_overlay_image(&pixels, &w, &h), 0);
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(w + h, 0);
}

TEST(InertInterfaces, PresentDigestCopyClearsOnlyThePc)
{
    CPUState src{};
    src.pc = 0x80010000u;
    src.gpr[4] = 0x1234u;
    CPUState dst{};
    // A marker that differs from the source's 0x1234, so it is visible whether a copy took place.
    dst.gpr[4] = 0x9999u;
    psx_netplay_rb_cpu_for_present_digest(&dst, nullptr);
    psx_netplay_rb_cpu_for_present_digest(nullptr, &src);
    EXPECT_EQ(dst.gpr[4], 0x9999u) << "nothing is copied unless both contexts are given";
    psx_netplay_rb_cpu_for_present_digest(&dst, &src);
    EXPECT_EQ(dst.gpr[4], 0x1234u);
    EXPECT_EQ(dst.pc, 0u);
    // The pc is cleared in the copy only; the source context keeps its own.
    EXPECT_EQ(src.pc, 0x80010000u);
}

TEST(InertInterfaces, LobbyAddressFromTheEnvironmentElseLoopback)
{
    unsetenv("PSX_NET_LOBBY_URL");
    // Kept as a string of its own, so that it can be compared with the answer given after the
    // environment changes.
    const std::string fallback = psx_lobby_default_url();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // and whatever follows the port is left open.
    EXPECT_EQ(fallback.rfind("ws://127.0.0.1:8765", 0), 0u) << fallback;
    // A variable that is set but empty counts as not set.
    setenv("PSX_NET_LOBBY_URL", "", 1);
    EXPECT_EQ(std::string(psx_lobby_default_url()), fallback);
    setenv("PSX_NET_LOBBY_URL", "ws://lobby.example:9000", 1);
    EXPECT_STREQ(psx_lobby_default_url(), "ws://lobby.example:9000");
}

}  // namespace
