// Run control, input, guest memory and save-state commands over the loopback: clamps and address
// forms of the memory commands, the forced input and the route as a front end would take them,
// the save-state requests, the fixed refusals and the one-shot dispatch break.
#include <gtest/gtest.h>

#include <string>

#include "debug/debug_server.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "savestate/savestate.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;

// Adds cleanup for what outlives the base fixture: the registered CPU context, which one test
// keeps on its own stack, and the save-state settings and queue.
class RunControlTest : public debug_test::ServerTest {
protected:
    void TearDown() override
    {
        debug_test::ServerTest::TearDown();
        debug_server_set_cpu(nullptr);
        savestate_reset_for_test();
    }
};

TEST_F(RunControlTest, ReadRamClampsItsLengthAndReadsEveryAddressForm)
{
    // The bytes are put straight into the RAM array. Guest address 0x80010000 is offset 0x10000
    // there.
    uint8_t* ram = memory_get_ram_ptr();
    ram[0x10000] = 0xAB;
    ram[0x10001] = 0x01;
    const struct {
        const char* len;
        // A length of 0 or less becomes 1, and 3000000 is cut to 2097152, the 2 MiB of main RAM.
        // The cap looks at the length alone: a read that starts at offset 0x10000 still answers
        // with 2097152 bytes, which is twice as many hexadecimal digits.
        size_t bytes;
    } lens[] = {{"0", 1}, {"-4", 1}, {"2", 2}, {"3000000", 2097152}};
    for (const auto& l : lens) {
        const Json r = ask(std::string("{\"cmd\":\"read_ram\",\"addr\":\"80010000\",\"len\":") + l.len + "}");
        EXPECT_EQ(r["len"].number, double(l.bytes)) << l.len;
        EXPECT_EQ(r["hex"].text.size(), 2 * l.bytes) << l.len;
        EXPECT_EQ(r["hex"].text.substr(0, 2), "ab") << l.len;
    }
    // A quoted address is hexadecimal with or without "0x", while a bare JSON number is decimal:
    // 2147549184 is 0x80010000. The PC list of the probe command differs, since it takes digits
    // without a prefix as decimal.
    for (const char* addr : {"\"0x80010000\"", "\"80010000\"", "2147549184"}) {
        const Json r = ask(std::string("{\"cmd\":\"dump_ram\",\"addr\":") + addr + ",\"len\":2}");
        EXPECT_EQ(r["addr"].text, "0x80010000") << addr;
        EXPECT_EQ(r["hex"].text, "ab01") << addr;
    }
    EXPECT_EQ(ask("{\"cmd\":\"read_ram\"}")["error"].text, "missing addr");
}

TEST_F(RunControlTest, MemWordsAndWriteRam)
{
    uint8_t* ram = memory_get_ram_ptr();
    // The bytes are in little-endian order, lowest first, so the word must read back as
    // 0x12345678.
    const uint8_t word[4] = {0x78, 0x56, 0x34, 0x12};
    std::memcpy(ram + 0x20000, word, 4);
    // The count is limited to 1..256 and is 16 when absent, so 1000 gives 256 words and 0 gives
    // one.
    Json r = ask("{\"cmd\":\"mem_words\",\"addr\":\"80020000\",\"count\":1000}");
    ASSERT_EQ(r["words"].items.size(), 256u);
    EXPECT_EQ(r["words"][0].text, "0x12345678");
    EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"80020000\"}")["words"].items.size(), 16u);
    EXPECT_EQ(ask("{\"cmd\":\"mem_words\",\"addr\":\"80020000\",\"count\":0}")["words"].items.size(), 1u);

    // The value is read as hexadecimal, so "1FF" is 0x1FF and only 0xFF is stored. The next byte
    // staying 0 shows that the write is one byte wide.
    EXPECT_TRUE(ask("{\"cmd\":\"write_ram\",\"addr\":\"80020004\",\"val\":\"1FF\"}")["ok"].boolean);
    EXPECT_EQ(ram[0x20004], 0xFF) << "the low 8 bits";
    EXPECT_EQ(ram[0x20005], 0x00);
    EXPECT_EQ(ask("{\"cmd\":\"write_ram\",\"val\":\"1\"}")["error"].text, "missing addr");
    EXPECT_EQ(ask("{\"cmd\":\"write_ram\",\"addr\":\"80020004\"}")["error"].text, "missing val");
    EXPECT_EQ(ask("{\"cmd\":\"mem_words\"}")["error"].text, "missing addr");
}

TEST_F(RunControlTest, RegistersOfTheRegisteredContext)
{
    // With no context registered the command refuses instead of answering with zeros.
    EXPECT_EQ(ask("get_registers")["error"].text, "no cpu");
    // The braces zero the whole context, so a register that is not set here, such as gpr[0], must
    // read as 0.
    CPUState ctx{};
    ctx.gpr[31] = 0x80011234;
    ctx.pc = 0x80015000;
    ctx.cop0[PSX_COP0_SR] = 0x40000401;
    debug_server_set_cpu(&ctx);
    const Json r = ask("get_registers");
    ASSERT_EQ(r["gpr"].items.size(), 32u);
    EXPECT_EQ(r["gpr"][31].text, "0x80011234");
    EXPECT_EQ(r["gpr"][0].text, "0x00000000");
    EXPECT_EQ(r["pc"].text, "0x80015000");
    EXPECT_EQ(r["cop0_sr"].text, "0x40000401");
    // Only the type is checked, because the interrupt mask is not among the values this test sets.
    EXPECT_EQ(r["i_mask"].type, Json::String);
}

TEST_F(RunControlTest, ForcedButtonsAndAxesReachTheFrontEndGetters)
{
    // One given axis is enough to force all four: lx is clamped from 300 to 255 and the others
    // rest at the centre, 128.
    Json r = ask("{\"cmd\":\"press\",\"buttons\":16,\"frames\":3,\"lx\":300}");
    EXPECT_TRUE(r["ok"].boolean);
    r = ask("pad_status");  // its format ends in a line feed
    EXPECT_EQ(r["override"].number, 16);
    // Asking for the status uses up no frames; all three are still there for the reads below.
    EXPECT_EQ(r["override_frames"].number, 3);
    ASSERT_EQ(r["override_axes"].items.size(), 4u);
    EXPECT_EQ(r["override_axes"][0].number, 255);
    EXPECT_EQ(r["override_axes"][1].number, 128);
    EXPECT_TRUE(r["override_axes_valid"].boolean);
    EXPECT_EQ(r["slot0"]["sticks"].items.size(), 4u);
    uint8_t axes[4] = {};
    // Reading the axes does not count down either. Only the button getter does, so a front end has
    // to call that one once per frame.
    ASSERT_EQ(debug_server_get_axis_override(axes), 1);
    EXPECT_EQ(axes[0], 255);
    EXPECT_EQ(axes[3], 128);

    // Three frames, then nothing.
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    // Each read used one of the three frames. The fourth finds none left and returns -1, the value
    // for "nothing forced".
    EXPECT_EQ(debug_server_get_input_override(), -1);

    // Held until cleared; no axis given clears the forced axes.
    EXPECT_TRUE(ask("{\"cmd\":\"set_input\",\"buttons\":\"0x4000\"}")["ok"].boolean);
    EXPECT_EQ(debug_server_get_axis_override(axes), 0);
    // Five reads are more than the three that press was given, which shows that set_input has no
    // countdown.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(debug_server_get_input_override(), 0x4000);
    }
    EXPECT_TRUE(ask("clear_input")["ok"].boolean);
    EXPECT_EQ(debug_server_get_input_override(), -1);

    // A negative button word is treated like a missing one, so it cannot be stored and confused
    // with the getter's -1.
    EXPECT_EQ(ask("{\"cmd\":\"press\",\"buttons\":-1}")["error"].text, "missing buttons");
    EXPECT_EQ(ask("{\"cmd\":\"press\"}")["error"].text, "missing buttons");
    EXPECT_EQ(ask("{\"cmd\":\"set_input\"}")["error"].text, "missing buttons");
}

TEST_F(RunControlTest, InputRoutePlaysItsStepsAndKeepsItsLimits)
{
    EXPECT_EQ(ask("input_route_start")["error"].text, "input route is empty");
    // A missing number is refused with the same text as one out of range. 65536 is the first value
    // that does not fit 16 bits.
    const std::pair<const char*, const char*> refusals[] = {
        {"\"frames\":0,\"buttons\":1", "frames must be positive"},
        {"\"buttons\":1", "frames must be positive"},
        {"\"frames\":1,\"buttons\":65536", "buttons must be a 16-bit pad word"},
        {"\"frames\":1", "buttons must be a 16-bit pad word"},
    };
    for (const auto& [args, error] : refusals) {
        EXPECT_EQ(ask(std::string("{\"cmd\":\"input_route_append\",") + args + "}")["error"].text, error) << args;
    }
    // The first accepted step is number 1, so none of the refused ones was stored.
    EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"frames\":2,\"buttons\":16}")["steps"].number, 1);
    EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":32}")["steps"].number, 2);
    ASSERT_EQ(debug_test::debug_exchange(port_, "{\"cmd\":\"input_route_status\"}\n").substr(0, 1), "{");
    // Leaves a single override of 1 behind before the route starts. If the start did not drop it,
    // a 1 would turn up in the reads below.
    EXPECT_TRUE(ask("{\"cmd\":\"press\",\"buttons\":1,\"frames\":0}")["ok"].boolean);
    Json r = ask("input_route_start");
    EXPECT_EQ(r["steps"].number, 2);
    EXPECT_EQ(r["start_frame"].number, 0);
    // Steps cannot be added while the route plays, so its length is fixed from start to end.
    EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}")["error"].text,
              "input route is active");
    r = ask("input_route_status");
    EXPECT_TRUE(r["active"].boolean);
    EXPECT_EQ(r["remaining"].number, 2);

    // The route replaced the single override: 16 twice, 32 once, then nothing is forced.
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 16);
    EXPECT_EQ(debug_server_get_input_override(), 32);
    EXPECT_EQ(debug_server_get_input_override(), -1);
    r = ask("input_route_status");
    EXPECT_FALSE(r["active"].boolean);
    // After the last step the index equals the number of steps, one past the last.
    EXPECT_EQ(r["index"].number, 2);

    EXPECT_TRUE(ask("input_route_clear")["ok"].boolean);
    // Fills the route to its limit of 4096 steps. The button values stop at 4095 and so stay
    // valid, and the ASSERT ends the loop at the first failure instead of reporting thousands.
    for (int i = 0; i < 4096; ++i) {
        ASSERT_TRUE(ask("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":" + std::to_string(i) + "}")["ok"]
                        .boolean)
            << i;
    }
    EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}")["error"].text,
              "input route is full");
    ask("input_route_start");
    // Stopping ends the playing but keeps the steps, unlike the clear command: all 4096 are still
    // there below.
    EXPECT_TRUE(ask("input_route_stop")["ok"].boolean);
    r = ask("input_route_status");
    EXPECT_FALSE(r["active"].boolean);
    EXPECT_EQ(r["steps"].number, 4096);
}

TEST_F(RunControlTest, SaveStateRequestsAreCheckedThenQueued)
{
    // "saves" shows that the operation is compared as a whole and not by its beginning. A negative
    // slot counts as missing, while 12 gets past that check and is turned down as a request.
    const std::pair<const char*, const char*> refusals[] = {
        {"\"slot\":1,\"op\":\"saves\"", "op must be save|load"},
        {"\"slot\":1", "missing op"},
        {"\"op\":\"save\"", "missing slot"},
        {"\"slot\":-2,\"op\":\"save\"", "missing slot"},
        {"\"slot\":12,\"op\":\"save\"",
         "savestate request refused (LLE run cannot load states; check slot / configuration / netplay host)"},
    };
    // Has to come before the requests: the refusal for slot 12 shares its text with a
    // configuration problem, and without this call the test could not tell the two apart.
    savestate_configure((dir_.path() / "states").c_str(), 1, 0x80010000, "openbios", 0);
    for (const auto& [args, error] : refusals) {
        EXPECT_EQ(ask(std::string("{\"cmd\":\"savestate\",") + args + "}")["error"].text, error) << args;
    }
    EXPECT_EQ(savestate_pending(), 0) << "nothing refused was queued";
    const Json r = ask("{\"cmd\":\"savestate\",\"id\":4,\"slot\":3,\"op\":\"save\"}");
    EXPECT_TRUE(r["ok"].boolean);
    EXPECT_EQ(r["op"].text, "save");
    EXPECT_EQ(r["slot"].number, 3);
    // The command only queues the save. The reply arrives with the request still pending, and
    // nothing in this test carries it out.
    EXPECT_EQ(savestate_pending(), 1);
    const Json status = ask("savestate_status");
    EXPECT_TRUE(status["ok"].boolean);
    EXPECT_EQ(status["pending"].type, Json::Number);
}

TEST_F(RunControlTest, RemovedRunControlAnswersWithItsFixedText)
{
    // The texts are compared whole, so a change of wording in the server has to be made here too.
    // Neighbouring literals join into one string.
    const std::pair<const char*, const char*> removed[] = {
        {"pause", "pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, gpu_frame_dump, etc.) instead "
                  "of synthesizing a snapshot"},
        {"continue", "continue is removed (pause is removed; nothing to resume)"},
        {"step", "step is removed; query a ring buffer over the window of interest instead of advancing N frames "
                 "synchronously"},
        {"run_to_frame", "run_to_frame is removed; use frame_range / read_frame_ram against the live frame ring buffer "
                         "instead"},
    };
    for (const auto& [cmd, text] : removed) {
        const Json r = ask(std::string("{\"cmd\":\"") + cmd + "\",\"id\":9}");
        EXPECT_FALSE(r["ok"].boolean) << cmd;
        EXPECT_EQ(r["id"].number, 9) << cmd;
        EXPECT_EQ(r["error"].text, text) << cmd;
    }
}

TEST_F(RunControlTest, TurboAndSwitches)
{
    EXPECT_EQ(ask("turbo")["error"].text, "missing enabled");
    // "on" is accepted in place of "enabled", and a nonzero value such as 5 is reported as 1. If
    // both are given, "enabled" decides, as the next request shows.
    EXPECT_EQ(ask("{\"cmd\":\"turbo\",\"on\":5}")["enabled"].number, 1);
    EXPECT_TRUE(debug_server_turbo_enabled());
    EXPECT_EQ(ask("{\"cmd\":\"turbo\",\"enabled\":0,\"on\":1}")["enabled"].number, 0);
    EXPECT_EQ(ask("turbo_state")["enabled"].number, 0);

    // This switch is a global that the fixture does not restore, so its value is kept here and put
    // back below. The checks in between are EXPECTs, which do not leave the test early and skip
    // that step.
    const int idle_switch = g_idle_skip_enabled;
    EXPECT_EQ(ask("{\"cmd\":\"idle_skip\",\"enable\":1}")["enabled"].number, 1);
    EXPECT_EQ(ask("{\"cmd\":\"idle_skip\",\"enable\":7}")["enabled"].number, 1) << "other values only read";
    EXPECT_EQ(ask("{\"cmd\":\"idle_skip\",\"enable\":0}")["enabled"].number, 0);
    g_idle_skip_enabled = idle_switch;

    // Replies that carry other modules' JSON stay JSON.
    EXPECT_EQ(ask("{\"cmd\":\"lockstep\",\"record_only\":1}")["lockstep"].type, Json::Object);
    // Turns record_only off again, so the setting does not carry over to later tests.
    ask("{\"cmd\":\"lockstep\",\"record_only\":0}");
    EXPECT_EQ(ask("lockstep_func")["lockstep_func"].type, Json::Object);
    EXPECT_EQ(ask("latency")["summary"].type, Json::Object);
    EXPECT_EQ(ask("{\"cmd\":\"latency\",\"raw\":1,\"count\":4}")["frames"].type, Json::Array);
    EXPECT_EQ(ask("game_options")["go"].type, Json::Object);
    // The bare word reaches the command; the quoted one is answered by the I/O thread.
    const Json ping = ask("ping");
    EXPECT_EQ(ping["dispatch_miss_total"].number, 0);
    EXPECT_EQ(ping["frame"].type, Json::Number);
}

TEST_F(RunControlTest, DispatchBreakFiresOnceInsideItsRange)
{
    // Equal bounds describe an empty range, because the upper one is exclusive, so they are
    // refused.
    EXPECT_EQ(ask("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80010000\"}")["error"].text,
              "invalid range");
    EXPECT_EQ(ask("{\"cmd\":\"dirty_break_range\",\"hi\":\"1\"}")["error"].text, "missing lo");
    Json r = ask("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80010100\"}");
    EXPECT_TRUE(r["active"].boolean);
    // Only the registers that the break reports are filled in: gpr[31] comes back as ra, gpr[4] as
    // a0 and gpr[29] as sp.
    CPUState ctx{};
    ctx.gpr[31] = 0x80012000;
    ctx.gpr[4] = 7;
    ctx.gpr[29] = 0x801FFF00;
    // The target is compared with all its bits, so 0x00010010 misses a range given as 0x80010000.
    // The range must use the address form that the dispatcher passes in.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x00010010, &ctx), 0) << "not masked";
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010100, &ctx), 0) << "half-open";
    // A hit returns 1, stores the target and the registers, and disarms the range. The state stays
    // readable until the range is armed again.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010010, &ctx), 1);
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010010, &ctx), 0) << "one shot";
    r = ask("dirty_break_state");
    EXPECT_FALSE(r["active"].boolean);
    EXPECT_EQ(r["hits"].number, 1);
    EXPECT_EQ(r["target"].text, "0x80010010");
    EXPECT_EQ(r["ra"].text, "0x80012000");
    EXPECT_EQ(r["a0"].text, "0x00000007");
    EXPECT_EQ(r["sp"].text, "0x801FFF00");
    EXPECT_FALSE(r["paused"].boolean);

    // Arming again wipes the stored target but not the hit count, so the count alone does not tell
    // whether the new range has fired.
    ask("{\"cmd\":\"dirty_break_range\",\"lo\":\"80010000\",\"hi\":\"80010100\"}");
    r = ask("dirty_break_state");
    EXPECT_EQ(r["hits"].number, 1) << "arming keeps the count";
    EXPECT_EQ(r["target"].text, "0x00000000");
    EXPECT_TRUE(ask("dirty_break_clear")["ok"].boolean);
    // The address lies inside the range that was just cleared, so the 0 shows that the clear
    // worked. A null context is accepted here, with no range armed.
    EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010010, nullptr), 0);
}

}  // namespace
