// The netplay record as the environment fills it, the pad sample's normalisation and the
// Start-button trace lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "savestate/psx_netplay.h"

namespace {

// Checks how environment variables become a NetplayConfig, how a pad sample is normalised and what
// the Start-button traces write to stderr. The environment belongs to the whole process, so
// from_environment() removes every variable listed here before and after building a record. The
// trace tests work on captured stderr, split by lines_of() and field(), and need their switches
// set before the first trace call. A new variable used by the record tests has to be added to this
// list.
const char* const kNetVariables[] = {"PSX_NETPLAY",      "PSX_NET_SLOT",       "PSX_NET_SLOTS",
                                     "PSX_NET_INPUT_PLAYER", "PSX_NET_DELAY",  "PSX_NET_PREDICTION",
                                     "PSX_NET_SESSION_ID", "PSX_NET_BIND",     "PSX_NET_PEER",
                                     "PSX_NET_TRANSPORT",  "PSX_NET_FORCE_TURN", "PSX_NET_MODE"};

void clear_net_environment()
{
    for (const char* name : kNetVariables) {
        unsetenv(name);
    }
}

NetplayConfig from_environment(const std::vector<std::pair<const char*, std::string>>& values)
{
    // Removes values inherited from the shell that runs the tests, so only the given pairs have an
    // effect.
    clear_net_environment();
    for (const auto& [name, value] : values) {
        setenv(name, value.c_str(), 1);
    }
    NetplayConfig c;
    std::memset(static_cast<void*>(&c), 0x5A, sizeof c);  // defaults must not rely on a fresh record
    // The defaults come first, because applying the environment leaves fields without a usable
    // variable as they are.
    psx_netplay_config_defaults(&c);
    psx_netplay_apply_env(&c);
    clear_net_environment();
    return c;
}

// Each test starts with the switches unread and no line written yet.
class StartDiagnostics : public ::testing::Test {
protected:
    void SetUp() override { psx_start_diagnostics_reset_for_test(); }
};

TEST(NetplayConfig, DefaultsWithoutEnvironment)
{
    const NetplayConfig c = from_environment({});
    EXPECT_EQ(c.enabled, 0);
    EXPECT_EQ(c.local_slot, 0);
    EXPECT_EQ(c.slots, 2);
    EXPECT_EQ(c.input_player, -1);
    EXPECT_EQ(c.input_delay, 2);
    EXPECT_EQ(c.prediction, 4);
    EXPECT_EQ(c.force_turn, 0);
    EXPECT_EQ(c.transport, NETPLAY_TRANSPORT_DEFAULT);
    EXPECT_EQ(c.mode, NETPLAY_MODE_DELAY);
    EXPECT_EQ(c.session_id, 1u);
    EXPECT_STREQ(c.bind, "0.0.0.0:7777");
    EXPECT_STREQ(c.peer, "");
    // Null is accepted by both functions; the calls only have to return.
    psx_netplay_config_defaults(nullptr);
    psx_netplay_apply_env(nullptr);
}

TEST(NetplayConfig, EnvironmentOverrides)
{
    // Longer than the bind field can hold, to show where the text is cut.
    const std::string long_bind(70, 'b');
    const struct {
        const char* name;
        std::string value;
        // A pointer to member lets the single loop below check a different int field in each row.
        int NetplayConfig::*field;
        int expected;
    } cases[] = {
        {"PSX_NETPLAY", "yes", &NetplayConfig::enabled, 1},
        {"PSX_NETPLAY", "2", &NetplayConfig::enabled, 1},
        {"PSX_NETPLAY", "0", &NetplayConfig::enabled, 0},
        {"PSX_NETPLAY", "", &NetplayConfig::enabled, 0},
        {"PSX_NET_MODE", "rb", &NetplayConfig::mode, NETPLAY_MODE_ROLLBACK},
        {"PSX_NET_MODE", "rollback", &NetplayConfig::mode, NETPLAY_MODE_ROLLBACK},
        {"PSX_NET_MODE", "rbx", &NetplayConfig::mode, NETPLAY_MODE_DELAY},
        {"PSX_NET_MODE", "RB", &NetplayConfig::mode, NETPLAY_MODE_DELAY},
        {"PSX_NET_TRANSPORT", "ICE", &NetplayConfig::transport, NETPLAY_TRANSPORT_ICE},
        {"PSX_NET_TRANSPORT", "lan", &NetplayConfig::transport, NETPLAY_TRANSPORT_LAN},
        {"PSX_NET_TRANSPORT", "Lan", &NetplayConfig::transport, NETPLAY_TRANSPORT_DEFAULT},
        {"PSX_NET_FORCE_TURN", "1", &NetplayConfig::force_turn, 1},
        {"PSX_NET_FORCE_TURN", "0", &NetplayConfig::force_turn, 0},
        {"PSX_NET_SLOT", " -1x", &NetplayConfig::local_slot, -1},
        {"PSX_NET_SLOTS", "abc", &NetplayConfig::slots, 0},
        {"PSX_NET_SLOTS", "", &NetplayConfig::slots, 2},
        {"PSX_NET_INPUT_PLAYER", "1", &NetplayConfig::input_player, 1},
        {"PSX_NET_DELAY", "99999999999", &NetplayConfig::input_delay, 2147483647},
        {"PSX_NET_PREDICTION", "+7", &NetplayConfig::prediction, 7},
    };
    // Numbers are read as far as they go: " -1x" gives -1, "abc" gives 0 and 99999999999 stops at
    // the int maximum, 2147483647. An empty PSX_NET_SLOTS instead keeps the default of 2. Mode
    // names must match exactly, so "RB" and "rbx" both leave delay mode, and "Lan" leaves the
    // default transport although "lan" is known.
    for (const auto& c : cases) {
        const NetplayConfig config = from_environment({{c.name, c.value}});
        EXPECT_EQ(config.*c.field, c.expected) << c.name << "=\"" << c.value << "\"";
    }

    // The session id 4000000000 lies above the signed 32-bit maximum, so it has to be read as
    // unsigned.
    const NetplayConfig text = from_environment(
        {{"PSX_NET_BIND", long_bind}, {"PSX_NET_PEER", "10.0.0.2:7777"}, {"PSX_NET_SESSION_ID", "4000000000"}});
    // The field keeps 63 of the 70 characters, followed by the terminator.
    EXPECT_EQ(std::string(text.bind), long_bind.substr(0, 63));
    EXPECT_STREQ(text.peer, "10.0.0.2:7777");
    EXPECT_EQ(text.session_id, 4000000000u);
    EXPECT_STREQ(from_environment({{"PSX_NET_BIND", ""}}).bind, "0.0.0.0:7777") << "an empty value leaves it";
}

TEST(NetplayConfig, PadNormalisation)
{
    // Stick values closer than 24 to the centre of 128 snap to it: 105 and 151 are 23 away and
    // become 128, while 104 and 152 are 24 away and stay. The last member starts at 0 and must
    // come back as 1 in valid.
    PsxNetPad analog{0xFFF7, {104, 105, 151, 152}, 1, 0};
    psx_netplay_normalize_pad(&analog);
    EXPECT_EQ(analog.sticks[0], 104);
    EXPECT_EQ(analog.sticks[1], 128);
    EXPECT_EQ(analog.sticks[2], 128);
    EXPECT_EQ(analog.sticks[3], 152);
    EXPECT_EQ(analog.valid, 1);
    EXPECT_EQ(analog.buttons, 0xFFF7);

    // With the third member 0 the sticks carry no meaning, so even 104 and 152 go to the centre.
    PsxNetPad digital{0xFFFF, {104, 105, 151, 152}, 0, 0};
    psx_netplay_normalize_pad(&digital);
    for (uint8_t s : digital.sticks) {
        EXPECT_EQ(s, 128);
    }
    EXPECT_EQ(digital.valid, 1);
    psx_netplay_normalize_pad(nullptr);
}

// A newline at the end of the text does not produce an empty last line, so the line counts in the
// tests are exact. Text after the last newline is kept as a line.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // When no newline is left, end is npos and substr cuts the huge length to what remains.
        out.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

// A line's field after "key=" up to the next blank.
std::string field(const std::string& line, const std::string& key)
{
    // The blank in front keeps "sim" from matching inside "resim".
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "<missing>";
    }
    // Skips the blank, the key and the equals sign. For a last field with no blank after it, the
    // length below runs to the end of the line.
    const size_t from = at + key.size() + 2;
    return line.substr(from, line.find(' ', from) - from);
}

// Start released in frame 1, then held over three frames, then released in the last one.
TEST_F(StartDiagnostics, ConsumerEdgesFollowTheStartBit)
{
    // Set before the first call, because the switch is read once and then remembered until the
    // fixture resets it.
    setenv("PSX_START_CONSUMER", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_start_consumer_enabled(), 1);
    const uint16_t released = 0xFFFF;
    // Start is bit 3 and reads 0 while held: 0xFFFF without 0x0008 is 0xFFF7.
    const uint16_t start = 0xFFF7;
    const struct {
        int slot;
        uint16_t buttons;
    } samples[] = {{0, released}, {0, start}, {0, start}, {0, start}, {0, released}};
    uint32_t frames[5];
    for (int i = 0; i < 5; ++i) {
        // The offline frame counter advances on every call, so the five samples get frames 1 to 5.
        frames[i] = psx_start_consumer_offline_frame();
        psx_start_consumer_note(samples[i].slot, frames[i], samples[i].buttons);
    }
    psx_start_consumer_note(0, frames[4], released);  // same frame, unchanged: no line
    psx_start_consumer_note(0, frames[4], start);     // same frame, changed: a line
    psx_start_consumer_note(2, frames[4], start);     // no such slot
    psx_start_consumer_note(1, frames[4], start);     // another slot's first sample
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());

    EXPECT_EQ(frames[0], 1u);
    EXPECT_EQ(frames[4], 5u);
    // One opening line, five for the samples in new frames, one for the change within frame 5 and
    // one for slot 1.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0],
              "kestravin: start-consumer ON (PSX_START_CONSUMER=1 — per-sim Start bit at SIO apply; hold Start "
              "offline + online; compare game-visible timelines)");
    // The last sample has Start held but shows no edge, since slot 1 has no earlier sample to
    // compare with. The line before it shows a press because slot 0 had just been released in the
    // same frame.
    const char* edges[] = {"-", "↓", "-", "-", "↑", "↓", "-"};
    for (size_t i = 1; i < lines.size(); ++i) {
        // The number n runs on across both slots, so it equals the index of the line after the
        // opening one.
        EXPECT_EQ(lines[i].rfind("kestravin: start-consumer n=" + std::to_string(i) + " mode=offline sim=", 0), 0u)
            << lines[i];
        EXPECT_EQ(field(lines[i], "edge"), edges[i - 1]) << lines[i];
        // The clock value differs from run to run, so only its presence is checked.
        EXPECT_NE(field(lines[i], "wall_ms"), "<missing>");
        EXPECT_EQ(field(lines[i], "resim"), "0");
    }
    EXPECT_EQ(field(lines[2], "start"), "1");
    EXPECT_EQ(field(lines[2], "buttons"), "fff7");
    EXPECT_EQ(field(lines[1], "buttons"), "ffff");
    EXPECT_EQ(field(lines[7], "slot"), "1");
}

TEST_F(StartDiagnostics, BisectLineFormat)
{
    setenv("PSX_START_BISECT", "1", 1);
    testing::internal::CaptureStderr();
    // The arguments after the path follow the order of the printed fields, from sim to resim. A
    // value of -1 for sdl prints as "na", and the 5 given for sio prints as 1.
    psx_start_bisect_log("offline", 42, -1, 1, 0, 5, 1, 0, 0);
    // A null path prints as "?", and the 7 and 3 for latch and tip_hold are reduced to 1.
    psx_start_bisect_log(nullptr, 43, 0, 0, 0, 0, 7, 3, 1);
    const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kestravin: start-bisect ON (PSX_START_BISECT=1 — every SDL/cap/stage/sio Start sample; "
                        "hold Start 1s offline + online; compare streams)");
    const std::string& a = lines[1];
    // The line is checked in two pieces, before and after the clock value, which can't be
    // predicted.
    EXPECT_EQ(a.rfind("kestravin: start-bisect n=1 mode=offline path=offline wall_ms=", 0), 0u) << a;
    EXPECT_NE(a.find(" sim=42 sdl=na cap=1 deb=0 sio=1 latch=1 tip_hold=0 resim=0"), std::string::npos) << a;
    const std::string& b = lines[2];
    EXPECT_EQ(b.rfind("kestravin: start-bisect n=2 mode=offline path=? wall_ms=", 0), 0u) << b;
    EXPECT_NE(b.find(" sim=43 sdl=0 cap=0 deb=0 sio=0 latch=1 tip_hold=1 resim=1"), std::string::npos) << b;
    EXPECT_EQ(psx_start_bisect_enabled(), 1);
}

// On only for exactly "1": a trailing blank or another digit leaves every trace silent.
TEST_F(StartDiagnostics, SwitchesNeedExactlyOne)
{
    setenv("PSX_START_BISECT", "1 ", 1);
    setenv("PSX_START_CONSUMER", "10", 1);
    setenv("PSX_START_BISECT_NO_CATCHUP", "1", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(psx_start_bisect_enabled(), 0);
    EXPECT_EQ(psx_start_consumer_enabled(), 0);
    // While the switch is off the frame counter does not advance; with it on, the first call gives
    // 1.
    EXPECT_EQ(psx_start_consumer_offline_frame(), 0u);
    psx_start_bisect_log("offline", 1, 1, 1, 1, 1, 1, 0, 0);
    psx_start_consumer_note(0, 1, 0xFFF7);
    // Asked twice on purpose: the captured text below must hold its message a single time.
    EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
    EXPECT_EQ(psx_start_bisect_no_catchup(), 1);
    EXPECT_EQ(psx_start_bisect_spin_log(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kestravin: start-bisect NO catch-up budget\n")
        << "only the switch that is on speaks, once";
}

}  // namespace
