// Debug commands for run control, input, guest memory and registers, and save states, and the
// getters through which a front end would take the forced input, turbo and dispatch break.
#include <cstdlib>
#include <cstring>

#include "config/game_options.h"
#include "debug/crash_trace.h"
#include "debug/debug_handlers.h"
#include "debug/debug_server.h"
#include "debug/debug_trace.h"
#include "debug/debug_trace_state.h"
#include "interp/dirty_ram_interp.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/latency_ring.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "savestate/psx_netplay.h"
#include "savestate/savestate.h"
#include "sio/sio.h"

namespace {

// Two mebibytes is the size of the console's main RAM, so one read can fetch all of it. The hex
// reply doubles that: 2097152 bytes become 4194304 characters.
constexpr int32_t kReadRamMax = 2097152;
constexpr int32_t kMemWordsMax = 256;
constexpr uint32_t kRouteSteps = 4096;

// One leg of a scripted route: `buttons` is held for `frames` calls of
// debug_server_get_input_override. handle_input_route_append takes a step only when frames is
// positive and buttons fits 16 bits, so the narrowing into these fields loses nothing.
struct RouteStep {
    uint32_t frames;
    uint16_t buttons;
};

// -1 means that no buttons are forced. The type is wider than a pad word so that every 16-bit
// value, 0xFFFF included, stays distinct from that mark.
int32_t s_input_override = -1;
// Getter calls left before the forced buttons lapse. With an override set, 0 means they hold until
// something clears them.
int32_t s_input_frames = 0;
int s_axis_override = 0;
// Kept in the order lx, ly, rx, ry, with 128 as the centre. The values count only while
// s_axis_override is nonzero.
uint8_t s_axis_st[4] = {128, 128, 128, 128};
// Entries below s_input_route_count are valid. The index names the step in play and the remaining
// count is how many getter calls it still has. Stopping a route keeps the count, so it can be
// started again; clearing it sets the count to 0 and leaves the old entries behind unread.
RouteStep s_input_route[kRouteSteps];
uint32_t s_input_route_count = 0;
uint32_t s_input_route_index = 0;
int32_t s_input_route_remaining = 0;
int s_input_route_active = 0;
int s_turbo_enabled = 0;
// The armed flag is separate from the captured values, so a hit can disarm the break while
// dirty_break_state still shows the address and registers it caught.
int s_dirty_break_active = 0;
uint32_t s_dirty_break_lo = 0;
uint32_t s_dirty_break_hi = 0;
uint64_t s_dirty_break_hits = 0;
uint32_t s_dirty_break_target = 0, s_dirty_break_ra = 0, s_dirty_break_a0 = 0, s_dirty_break_a1 = 0,
         s_dirty_break_a2 = 0, s_dirty_break_a3 = 0, s_dirty_break_sp = 0, s_dirty_break_frame = 0;

const char* yes_no(bool b) { return b ? "true" : "false"; }

// Tells an absent key from one whose number equals the default, which json_get_int cannot do by
// itself.
bool has_key(const char* line, const char* key)
{
    char probe[8];
    return json_get_str(line, key, probe) != nullptr;
}

// "lx", "ly", "rx", "ry": forced when any is 0 or more; a negative axis rests at 128.
void read_axes(const char* line)
{
    static const char* const kAxes[4] = {"lx", "ly", "rx", "ry"};
    // Cleared first, so a command that names no axis releases sticks forced by an earlier one.
    s_axis_override = 0;
    for (int i = 0; i < 4; ++i) {
        const int32_t v = json_get_int(line, kAxes[i], -1);
        if (v >= 0) {
            s_axis_override = 1;
        }
        // With lx=300 and the other keys absent the result is 255, 128, 128, 128 and the override
        // is on. Naming one axis therefore pins the other three to the centre as well.
        s_axis_st[i] = uint8_t(v < 0 ? 128 : (v > 255 ? 255 : v));
    }
}

// Shared body of the two lockstep commands; `functions` selects which set of ls_ calls is used.
// Settings are applied before the report is fetched. A negative default marks a missing argument,
// so record_only=0 is a real setting, and a command without arguments is just a query.
void shadow_check_command(int32_t id, const char* line, bool functions)
{
    const int32_t lo = json_get_int(line, "lo", -1);
    const int32_t hi = json_get_int(line, "hi", -1);
    const int32_t record_only = json_get_int(line, "record_only", -1);
    if (record_only >= 0) {
        (functions ? ls_func_set_record_only : ls_set_record_only)(record_only);
    }
    // Both bounds are needed; a single one leaves the current window as it is.
    if (lo >= 0 && hi >= 0) {
        (functions ? ls_func_set_window : ls_set_window)(uint32_t(lo), uint32_t(hi));
    }
    // Static storage keeps 8 KB off the stack, but both commands share it, so two of them must not
    // run at the same time.
    static char json[8192];
    if (functions) {
        ls_get_func_json(json, 8192);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lockstep_func\":%s}", id, json);
    } else {
        ls_get_diverge_json(json, 4096);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lockstep\":%s}", id, json);
    }
}

}  // namespace

// --- Run control and statistics. ---

void handle_idle_skip(int32_t id, const char* line)
{
    const int32_t enable = json_get_int(line, "enable", -1);
    psx_idle_skip_is_enabled();  // the switch read once, so a set below is not overwritten later
    // Values other than 0 and 1, the -1 of a missing key included, leave the switch alone, and the
    // command then just reports.
    if (enable == 0 || enable == 1) {
        g_idle_skip_enabled = enable;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,"
                          "\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          id, g_idle_skip_enabled, (unsigned long long)g_idle_skip_count,
                          (unsigned long long)g_idle_skip_cycles, g_idle_skip_last_pc, g_idle_skip_last_quantum);
}

void handle_lockstep(int32_t id, const char* line) { shadow_check_command(id, line, false); }

void handle_lockstep_func(int32_t id, const char* line) { shadow_check_command(id, line, true); }

void handle_ping(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%u}",
                          id, (unsigned long long)s_frame_count, (unsigned long long)s_unknown_seq,
                          s_unknown_unique_count);
}

void handle_latency(int32_t id, const char* line)
{
    static char summary[2048];
    static char frames[16384];
    latency_ring_summary_json(summary, sizeof summary, json_get_int(line, "window", 240));
    // The per-frame dump is built only on request. It has its own length: by default the summary
    // is asked for a window of 240 while the dump is asked for 120 entries.
    if (json_get_int(line, "raw", 0) != 0) {
        latency_ring_dump_json(frames, sizeof frames, json_get_int(line, "count", 120));
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
    } else {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
    }
}

void handle_game_options(int32_t id, const char*)
{
    static char json[3072];
    game_options_debug_json(json, sizeof json);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, json);
}

// Pause, continue, step and run_to_frame keep their handlers, but these change no state and answer
// with an error. A client that still sends them gets a reason instead of an unknown command.
void handle_pause(int32_t id, const char*)
{
    debug_reply_error(id, "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) "
                          "instead of synthesizing a snapshot");
}

void handle_continue(int32_t id, const char*)
{
    debug_reply_error(id, "continue is removed (pause is removed; nothing to resume)");
}

void handle_step(int32_t id, const char*)
{
    debug_reply_error(id, "step is removed; query a ring buffer over the window of interest instead of advancing N "
                          "frames synchronously");
}

void handle_run_to_frame(int32_t id, const char*)
{
    debug_reply_error(id, "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring "
                          "buffer instead");
}

// --- Registers and guest memory. ---

void handle_get_registers(int32_t id, const char*)
{
    // Points at the live CPU state and stays null while there is none, which is why it is tested
    // before anything is formatted.
    const CPUState* cpu = debug_cpu_ptr;
    if (cpu == nullptr) {
        debug_reply_error(id, "no cpu");
        return;
    }
    DebugReplyText text;
    if (!text.open(4096)) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[", id, (unsigned long long)s_frame_count);
    // A register takes 13 characters with its comma, so the 32 of them need about 416 of the 4096
    // bytes opened above.
    for (int i = 0; i < 32; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", cpu->gpr[i]);
    }
    // i_stat and i_mask are globals of the interrupt code, not members of CPUState like the values
    // around them.
    text.add("],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\",\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\","
             "\"cop0_epc\":\"0x%08X\",\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
             cpu->hi, cpu->lo, cpu->cop0[PSX_COP0_SR], cpu->cop0[PSX_COP0_CAUSE], cpu->cop0[PSX_COP0_EPC], i_stat,
             i_mask, cpu->pc);
    text.send();
}

// Also "dump_ram". Read through the bus, so I/O registers answer as the guest would see them.
void handle_read_ram(int32_t id, const char* line)
{
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    const int32_t asked = json_get_int(line, "len", 1);
    const int32_t len = asked < 1 ? 1 : (asked > kReadRamMax ? kReadRamMax : asked);
    // Two hex digits for a byte, plus 256 for the text around them. The loop below writes without
    // a bounds check and relies on this sum, so a longer prefix or a wider byte format must change
    // it too.
    const size_t cap = 2 * size_t(len) + 256;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (buf == nullptr) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    size_t n = size_t(std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%d,\"hex\":\"", id,
                                    addr, len));
    for (int32_t i = 0; i < len; ++i) {
        // The address is unsigned and wraps past 0xFFFFFFFF to 0. A byte 0x3F is written as '3'
        // then 'f', high half first.
        const uint8_t b = psx_read_byte(addr + uint32_t(i));
        buf[n++] = kHex[b >> 4];
        buf[n++] = kHex[b & 15];
    }
    buf[n++] = '"';
    buf[n++] = '}';
    buf[n] = '\0';
    debug_server_send_line(buf);
    std::free(buf);
}

void handle_write_ram(int32_t id, const char* line)
{
    uint32_t addr = 0;
    uint32_t val = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    if (!trace_arg_addr(line, "val", &val)) {
        debug_reply_error(id, "missing val");
        return;
    }
    // Stores one byte, the low eight bits of val: 0x1234 writes 0x34. A longer write needs one
    // command for each byte.
    psx_write_byte(addr, uint8_t(val));
    debug_reply_ok(id);
}

void handle_mem_words(int32_t id, const char* line)
{
    uint32_t addr = 0;
    if (!trace_arg_addr(line, "addr", &addr)) {
        debug_reply_error(id, "missing addr");
        return;
    }
    const int32_t asked = json_get_int(line, "count", 16);
    const int32_t count = asked < 1 ? 1 : (asked > kMemWordsMax ? kMemWordsMax : asked);
    DebugReplyText text;
    // A word needs at most 13 characters, so 32 apiece with eight spare leaves ample room. The
    // default count of 16 gives 768 bytes.
    const size_t cap = (size_t(count) + 8) * 32;
    if (!text.open(cap)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"words\":[", id, addr);
    // Stops while 32 bytes are still free, so the closing brackets fit. The address moves on by 4
    // and is not rounded down to a word boundary.
    for (int32_t i = 0; i < count && cap - text.size() >= 32; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", psx_read_word(addr + 4 * uint32_t(i)));
    }
    text.add("]}");
    text.send();
}

// --- Input. ---

void handle_set_input(int32_t id, const char* line)
{
    uint32_t buttons = 0;
    if (!trace_arg_addr(line, "buttons", &buttons)) {
        debug_reply_error(id, "missing buttons");
        return;
    }
    // Takes effect at the next getter call, unless a route is playing; the getter serves the route
    // first and comes back to this value when it ends.
    s_input_override = int32_t(buttons);
    s_input_frames = 0;  // holds until cleared
    read_axes(line);
    debug_reply_ok(id);
}

void handle_press(int32_t id, const char* line)
{
    const int32_t buttons = json_get_int(line, "buttons", -1);
    if (buttons < 0) {
        debug_reply_error(id, "missing buttons");
        return;
    }
    s_input_override = buttons;
    // Counted in getter calls. With the default of 2, two calls return the buttons and the third
    // returns -1. A count of 0 or less is not counted down, so the buttons then hold until
    // cleared.
    s_input_frames = json_get_int(line, "frames", 2);
    read_axes(line);
    debug_reply_ok(id);
}

void handle_pad_status(int32_t id, const char*)
{
    uint32_t buttons[2];
    const char* connected[2];
    const char* analog[2];
    uint8_t sticks[2][4];
    for (int p = 0; p < 2; ++p) {
        buttons[p] = uint32_t(sio_get_pad_buttons_slot(unsigned(p))) & 0xFFFFu;
        connected[p] = yes_no(sio_get_pad_connected(p) != 0);
        analog[p] = yes_no(sio_get_pad_analog(p) != 0);
        sio_get_pad_sticks(p, sticks[p]);
    }
    // "pad" repeats slot 0's buttons. The override is read from the variables and not through
    // debug_server_get_input_override, because that getter uses up a frame with each call and a
    // status query would shorten a press.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",\"slot0\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,"
        "\"sticks\":[%u,%u,%u,%u]},\"slot1\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,"
        "\"sticks\":[%u,%u,%u,%u]},\"override\":%d,\"override_frames\":%d,\"override_axes\":[%u,%u,%u,%u],"
        "\"override_axes_valid\":%s}\n",
        id, buttons[0], buttons[0], connected[0], analog[0], sticks[0][0], sticks[0][1], sticks[0][2], sticks[0][3],
        buttons[1], connected[1], analog[1], sticks[1][0], sticks[1][1], sticks[1][2], sticks[1][3], s_input_override,
        s_input_frames, s_axis_st[0], s_axis_st[1], s_axis_st[2], s_axis_st[3], yes_no(s_axis_override != 0));
}

void handle_clear_input(int32_t id, const char*)
{
    // Ends a playing route but keeps its steps, so input_route_start can play them again. The
    // forced buttons and sticks go as well.
    s_input_route_active = 0;
    s_input_route_index = 0;
    s_input_route_remaining = 0;
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    std::memset(s_axis_st, 128, sizeof s_axis_st);
    debug_reply_ok(id);
}

void handle_input_route_clear(int32_t id, const char*)
{
    // Drops the steps too, by setting the count to 0. Forced buttons and axes from set_input or
    // press are left as they are.
    s_input_route_active = 0;
    s_input_route_count = 0;
    s_input_route_index = 0;
    s_input_route_remaining = 0;
    debug_reply_ok(id);
}

void handle_input_route_append(int32_t id, const char* line)
{
    const int32_t frames = json_get_int(line, "frames", -1);
    const int32_t buttons = json_get_int(line, "buttons", -1);
    // Refused during play, so the list cannot change under the getter that is walking it. The
    // checks all come before the store, and a refused step leaves the route unchanged.
    if (s_input_route_active != 0) {
        debug_reply_error(id, "input route is active");
    } else if (frames <= 0) {
        debug_reply_error(id, "frames must be positive");
    } else if (buttons < 0 || buttons > 0xFFFF) {
        debug_reply_error(id, "buttons must be a 16-bit pad word");
    } else if (s_input_route_count >= kRouteSteps) {
        debug_reply_error(id, "input route is full");
    } else {
        s_input_route[s_input_route_count++] = {uint32_t(frames), uint16_t(buttons)};
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, s_input_route_count);
    }
}

void handle_input_route_start(int32_t id, const char*)
{
    if (s_input_route_count == 0) {
        debug_reply_error(id, "input route is empty");
        return;
    }
    // Buttons and sticks forced earlier are dropped, so they do not come back when the route runs
    // out. Starting a route that is already playing takes it back to step 0.
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    s_input_route_index = 0;
    // Must be loaded along with the index, because the getter counts down this copy and not the
    // stored step. The stored length came from a positive int32_t, so the cast back fits.
    s_input_route_remaining = int32_t(s_input_route[0].frames);
    s_input_route_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"start_frame\":%llu}\n", id, s_input_route_count,
                          (unsigned long long)s_frame_count);
}

void handle_input_route_stop(int32_t id, const char*)
{
    // Index and count stay, so input_route_status can still tell where the play stopped.
    s_input_route_active = 0;
    s_input_route_remaining = 0;
    debug_reply_ok(id);
}

void handle_input_route_status(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"index\":%u,\"remaining\":%u}\n", id,
                          yes_no(s_input_route_active != 0), s_input_route_count, s_input_route_index,
                          uint32_t(s_input_route_remaining));
}

void handle_turbo(int32_t id, const char* line)
{
    // "enabled" wins when both spellings are present. Without either the command fails, so a
    // mistyped key does not switch turbo off by way of the default 0.
    const char* key = has_key(line, "enabled") ? "enabled" : (has_key(line, "on") ? "on" : nullptr);
    if (key == nullptr) {
        debug_reply_error(id, "missing enabled");
        return;
    }
    s_turbo_enabled = json_get_int(line, key, 0) != 0 ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

void handle_turbo_state(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

// --- Save states. ---

void handle_savestate(int32_t id, const char* line)
{
    const int32_t slot = json_get_int(line, "slot", -1);
    char op[16];
    if (slot < 0) {
        debug_reply_error(id, "missing slot");
        return;
    }
    if (json_get_str(line, "op", op) == nullptr) {
        debug_reply_error(id, "missing op");
        return;
    }
    // The match is exact and case-sensitive. It also makes it fine to echo op unescaped below,
    // since by then it can only be "save" or "load".
    const bool save = std::strcmp(op, "save") == 0;
    if (!save && std::strcmp(op, "load") != 0) {
        debug_reply_error(id, "op must be save|load");
        return;
    }
    int accepted = 0;
    // In a netplay session the request goes through the netplay layer and not to the local save
    // states, and a guest is turned away before anything is requested.
    if (psx_netplay_active() != 0) {
        if (psx_netplay_is_host() == 0) {
            debug_reply_error(id, "savestate refused (netplay guest; host-only)");
            return;
        }
        accepted = save ? psx_netplay_request_save(slot) : psx_netplay_request_load(slot);
    } else {
        accepted = save ? savestate_request_save(slot) : savestate_request_load(slot);
    }
    // "ok" says that the request was accepted. It does not say that the state has been written or
    // loaded; savestate_status is the command to ask afterwards.
    if (accepted != 0) {
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"op\":\"%s\",\"slot\":%d}", id, op, slot);
    } else {
        debug_reply_error(id, "savestate request refused (LLE run cannot load states; check slot / configuration / "
                              "netplay host)");
    }
}

void handle_savestate_status(int32_t id, const char*)
{
    char json[256];
    savestate_status_json(json, sizeof json);
    // The status text is placed between a comma and the closing brace, so it has to be a list of
    // bare members without braces of its own.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, json);
}

// --- Dispatch break. ---

void handle_dirty_break_range(int32_t id, const char* line)
{
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (!trace_arg_lo_hi(id, line, &lo, &hi)) {
        return;
    }
    // The upper bound is exclusive, so lo equal to hi would match no address at all.
    if (lo >= hi) {
        debug_reply_error(id, "invalid range");
        return;
    }
    s_dirty_break_lo = lo;
    s_dirty_break_hi = hi;
    // Captured values of the previous hit are wiped before arming. The hit count is kept, so it
    // adds up over several armings.
    s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = 0;
    s_dirty_break_a2 = s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
    s_dirty_break_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int32_t id, const char*)
{
    // Only disarms. The range, the hit count and the last capture can still be read.
    s_dirty_break_active = 0;
    debug_reply_ok(id);
}

void handle_dirty_break_state(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
                          "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                          "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                          id, yes_no(s_dirty_break_active != 0), s_dirty_break_lo, s_dirty_break_hi,
                          (unsigned long long)s_dirty_break_hits, s_dirty_break_target, s_dirty_break_ra,
                          s_dirty_break_a0, s_dirty_break_a1, s_dirty_break_a2, s_dirty_break_a3, s_dirty_break_sp,
                          s_dirty_break_frame);
}

// --- What a front end would take. ---

int32_t debug_server_get_input_override()
{
    // Meant to be called once a frame, since each call consumes one frame of the route or the
    // press. With steps of 2 frames A and 1 frame B, the calls return A, A, B, and the route is
    // then inactive. A press set meanwhile is not counted down until the route has ended.
    if (s_input_route_active != 0 && s_input_route_index < s_input_route_count) {
        // Read before the index moves on, so the last frame of a step still returns that step's
        // own buttons.
        const int32_t buttons = s_input_route[s_input_route_index].buttons;
        if (s_input_route_remaining == 0) {
            return buttons;  // a step without a length holds for ever
        }
        if (--s_input_route_remaining == 0) {
            if (++s_input_route_index < s_input_route_count) {
                s_input_route_remaining = int32_t(s_input_route[s_input_route_index].frames);
            } else {
                s_input_route_active = 0;
            }
        }
        return buttons;
    }
    const int32_t v = s_input_override;
    // The value was copied first, so the call that expires the press still returns it and the next
    // one returns -1.
    if (v != -1 && s_input_frames > 0 && --s_input_frames == 0) {
        s_input_override = -1;
    }
    return v;
}

// Returns 0 and leaves `out` untouched when no sticks are forced; otherwise fills all four axes
// and returns 1. Nothing is counted down here, so forced axes outlast the buttons of a press until
// another command changes them.
int debug_server_get_axis_override(uint8_t out[4])
{
    if (s_axis_override == 0) {
        return 0;
    }
    std::memcpy(out, s_axis_st, 4);
    return 1;
}

bool debug_server_turbo_enabled() { return s_turbo_enabled != 0; }

int debug_server_dirty_break_maybe_pause(uint32_t address, const CPUState* cpu)
{
    // Noted ahead of the range test, so the cycle watch sees each address whether or not a break
    // is armed.
    debug_trace_cycle_watch_note(address);
    if (s_dirty_break_active == 0 || address < s_dirty_break_lo || address >= s_dirty_break_hi) {
        return 0;
    }
    ++s_dirty_break_hits;
    // Later dispatches in the range are ignored until dirty_break_range arms it again, so the
    // capture below is not overwritten by the next hit.
    s_dirty_break_active = 0;  // one shot
    s_dirty_break_target = address;
    // By the MIPS calling convention register 31 is the return address, 4 to 7 are the first four
    // arguments and 29 is the stack pointer. They are zero when no CPU state is passed.
    s_dirty_break_ra = cpu != nullptr ? cpu->gpr[31] : 0;
    s_dirty_break_a0 = cpu != nullptr ? cpu->gpr[4] : 0;
    s_dirty_break_a1 = cpu != nullptr ? cpu->gpr[5] : 0;
    s_dirty_break_a2 = cpu != nullptr ? cpu->gpr[6] : 0;
    s_dirty_break_a3 = cpu != nullptr ? cpu->gpr[7] : 0;
    s_dirty_break_sp = cpu != nullptr ? cpu->gpr[29] : 0;
    s_dirty_break_frame = uint32_t(s_frame_count);
    return 1;
}

// Returns this file's state to its starting values. The route steps stay in the array but are out
// of reach with a count of 0. New static state in this file has to be added here, or it leaks from
// one test into the next.
void debug_run_control_test_reset()
{
    s_input_override = -1;
    s_input_frames = 0;
    s_axis_override = 0;
    std::memset(s_axis_st, 128, sizeof s_axis_st);
    s_input_route_count = s_input_route_index = 0;
    s_input_route_remaining = 0;
    s_input_route_active = 0;
    s_turbo_enabled = 0;
    s_dirty_break_active = 0;
    s_dirty_break_lo = s_dirty_break_hi = 0;
    s_dirty_break_hits = 0;
    s_dirty_break_target = s_dirty_break_ra = s_dirty_break_a0 = s_dirty_break_a1 = 0;
    s_dirty_break_a2 = s_dirty_break_a3 = s_dirty_break_sp = s_dirty_break_frame = 0;
}
