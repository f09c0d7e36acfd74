// The disc steps of whole launches in this process.
#include <gtest/gtest.h>

#include "cdrom/cdrom.h"
#include "cdrom/load_accel.h"
#include "frontend/disc_mount.h"
#include "frontend/frame_pacing.h"
#include "frontend/launch.h"
#include "frontend/launch_values.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/traps.h"
#include "tests/cdrom/controller/cd_machine.h"
#include "tests/frontend/disc/disc_images.h"
#include "tests/frontend/launch/fake_launch_neighbours.h"
#include "tests/frontend/launch/launch_in_process.h"
#include "tests/frontend/launch_test_util.h"
#include "tools/bios/boot_failure.h"

using namespace launch_test;

namespace {

class DiscLaunch : public disc_images::FreshDisc {};
// The name matters: GoogleTest runs suites whose names end in DeathTest ahead of the others, so
// the process is split for the exit check before the DiscLaunch tests have run launches in it.
class DiscLaunchDeathTest : public disc_images::FreshDisc {};

const std::vector<uint8_t> kOwnBytes = bios_bytes(21);

// No test here creates MISSING.EXE, so the text guard finds no local executable and has to take
// its reference from the disc's boot file. The addresses and the size are hexadecimal strings.
// Tests add further tables by appending to this text.
const char* kGameToml = R"(
[game]
name = "Disc Game"
id = "SLUS-01234"
exe = "MISSING.EXE"
load_address = "80010000"
entry_pc = "80010000"
text_size = "2000"
stack_base = "801FFF00"

[recompiler]
seeds = "seeds.txt"
)";

// Headless, with the build's own image beside the program and a guest that returns at once.
struct Launch : InProcessLaunch {
    Launch() : InProcessLaunch(kOwnBytes)
    {
        // Every new Launch installs this guest again, so a test that wants another one must set
        // fake::scheduler after creating its Launch.
        fake::scheduler = [](CPUState* ctx) { ctx->pc = 0; };
        // These must be the same bytes the base class was given, or the file would no longer be
        // the build's own image.
        write_bytes(app / "bios/openbios.bin", kOwnBytes);
    }
    void run(std::vector<std::string> args)
    {
        // Placed before the test's own arguments, so a launch that lacks an answer reports it on
        // standard error instead of waiting for a person.
        args.insert(args.begin(), "--headless");
        InProcessLaunch::run(args);
    }
};

}  // namespace

// The game file names a game but no source gives a disc. Headless, the launch prints the first-run
// text, says how to supply the disc, and ends with status 1.
TEST_F(DiscLaunch, AGameWithoutADiscEndsTheLaunch)
{
    Launch l;
    write_file(l.app / "game.toml", kGameToml);
    l.run({});
    EXPECT_EQ(l.rc, 1);
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.err,
                                {"Disc Game — game disc image needed: Step 2 of 2 — game disc image\n",
                                 "select your Disc Game (SLUS-01234) disc image",
                                 "kestravin: headless — cannot prompt for 'Disc Game — Step 2 of 2: select Disc Game "
                                 "disc image",
                                 "Supply it on the command line:  --disc <path>",
                                 "kestravin: no disc image selected; exiting.\n"},
                                &missing))
        << missing << "\n" << l.err;
    // The disc is settled before the BIOS is loaded, so a launch that stops here must not have
    // printed the loading line.
    EXPECT_EQ(l.out.find("loading BIOS"), std::string::npos);
}

TEST_F(DiscLaunch, AWrongDiscOnlyWarnsAndItsBootFileArmsTheGuard)
{
    Launch l;
    write_file(l.app / "game.toml", kGameToml);
    // The serial SCES-99999 differs from the game's SLUS-01234 in both number and region. The 6144
    // bytes are a 2048-byte header and 4096 (0x1000) bytes of text, which gives the guard's range
    // 0x80010000..0x80011000 below.
    disc_images::write_game_disc(l.work / "Other.cue", "SCES_999.99", disc_images::exe_bytes(6144));
    l.run({"--disc", "Other.cue"});
    ASSERT_EQ(l.rc, 0) << l.err;
    EXPECT_NE(l.err.find("Disc Image Warning: The disc header is readable, but it does not contain the expected game "
                         "ID SLUS-01234 in the early disc metadata."),
              std::string::npos)
        << l.err;
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.out,
                                {"kestravin runtime: loading BIOS from ",
                                 "kestravin: disc region PAL (serial SCES-99999)\n",
                                 "kestravin: text image guard armed (0x80010000..0x80011000, disc SCES_999.99)\n",
                                 "kestravin runtime: executing from PC=0xBFC00000\n"},
                                &missing))
        << missing << "\n" << l.out;
    EXPECT_EQ(cdrom_has_disc(), 1);
    // The console's 33,868,800 cycles a second divided by PAL's 50 frames make 677,376 cycles a
    // frame; 1000 ms / 50 makes the 20 ms of the two periods below. All three must change
    // together, or guest and host would run at different rates.
    EXPECT_EQ(vblank_cycles, 677376u) << "a PAL disc switches the frame timing";
    EXPECT_EQ(g_guest_frame_period_ms, 20.0) << "and the host frame's pacing";
    EXPECT_EQ(g_frame_period_ms, 20.0);
}

// Netplay past every refusal reaches the session's start, which this build cannot make: the
// failure names the record's values and the launch ends before the guest runs. A game whose
// netplay expectations the disc does not meet is refused before that, with the policy's reason.
TEST_F(DiscLaunch, NetplayWithAVerifiedDiscFailsToStart)
{
    Launch l;
    bool ran = false;
    // The guest function is a lambda without captures, so it reaches the local flag through a
    // static pointer, which is set again on each run of the test.
    static bool* s_ran = nullptr;
    s_ran = &ran;
    // Replaces the guest that Launch's constructor installed, so this line has to come after `l`
    // is created.
    fake::scheduler = [](CPUState*) { *s_ran = true; };
    disc_images::write_game_disc(l.work / "Game.cue", "SLUS_012.34", disc_images::exe_bytes(6144));
    // The environment variable is what turns netplay on here, as the arguments give only the peer.
    // It belongs to the whole process, so it is removed right after the run and later launches do
    // not inherit it.
    setenv("PSX_NETPLAY", "yes", 1);
    l.run({"--disc", "Game.cue", "--net-peer", "10.0.0.2:7777"});
    unsetenv("PSX_NETPLAY");
    EXPECT_EQ(l.rc, 1);
    EXPECT_NE(l.err.find("kestravin: netplay start failed (-1) — built without kestravin-net, or bind/peer invalid "
                         "(slot=0 bind=0.0.0.0:7777 peer=10.0.0.2:7777)\n"),
              std::string::npos)
        << l.err;
    // Status 1 alone does not tell a refusal from a failed start, so the refusal's text must be
    // absent as well.
    EXPECT_EQ(l.err.find("netplay refused"), std::string::npos) << l.err;
    EXPECT_FALSE(ran);
}

TEST_F(DiscLaunch, NetplayRefusesADiscOutsideTheGamesExpectations)
{
    Launch l;
    // The disc carries the serial the game expects, so the track count is the one thing that does
    // not fit: the image has 1 track and the game asks for 3.
    write_file(l.app / "game.toml", std::string(kGameToml) + "\n[netplay]\nrequired_tracks = 3\n");
    disc_images::write_game_disc(l.work / "Game.cue", "SLUS_012.34", disc_images::exe_bytes(6144));
    l.run({"--disc", "Game.cue", "--netplay"});
    EXPECT_EQ(l.rc, 1);
    EXPECT_NE(l.err.find("kestravin: netplay refused — disc mount not valid for online (Disc has 1 track(s); netplay "
                         "requires 3 (use the supported multi-track .cue dump).)\n"),
              std::string::npos)
        << l.err;
    // The refusal has to come before the session is attempted, so the start's failure message must
    // not appear.
    EXPECT_EQ(l.err.find("netplay start failed"), std::string::npos) << l.err;
}

TEST_F(DiscLaunch, WithoutAGameNoDiscIsAskedFor)
{
    Launch l;
    l.run({});
    EXPECT_EQ(l.rc, 0) << l.err;
    // Compared whole, not searched: without a game file, nothing about a disc may reach standard
    // error, neither a prompt nor a warning.
    EXPECT_EQ(l.err, "kestravin: main() entered\n");
    EXPECT_EQ(l.out.find("text image guard"), std::string::npos) << "no guard without a game";
    EXPECT_EQ(cdrom_has_disc(), 0);
}

TEST_F(DiscLaunch, ADiscTheDriveCannotMountEndsTheLaunch)
{
    Launch l;
    // A cue sheet whose data file is missing reads (as no disc image) but cannot be mounted.
    write_file(l.work / "lost.cue", "FILE \"lost.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    l.run({"--disc", "lost.cue"});
    EXPECT_EQ(l.rc, 1);
    // The argument was relative, but the message shows the full path. It names the sheet itself,
    // because there is no lost.bin beside it that could stand in for it.
    const std::string disc = (l.work / "lost.cue").string();
    std::string missing;
    EXPECT_TRUE(appear_in_order(
        l.err,
        {"Disc Image Warning: ",
         "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM drive could not mount "
         "it, so the game would boot with an empty drive.\n\nSelected:\n" +
             disc +
             "\n\nThe cue sheet \"lost.cue\" references files that are not next to it: \"lost.bin\".\n\nIf this "
             "is a .cue, check that every FILE line it names exists next to it; selecting the .bin directly also "
             "works.\n"},
        &missing))
        << missing << "\n" << l.err;
    // An unmountable disc must stop the launch before the guest starts, since the game would
    // otherwise boot with an empty drive.
    EXPECT_EQ(l.out.find("executing from"), std::string::npos);
}

// A game's configuration reaches the load acceleration: its warm routes are registered once the
// drive is up, and a named VSync-query routine is armed with its call sites.
TEST_F(DiscLaunch, TheGamesWarmRoutesAndVsyncQueryRoutineAreArmed)
{
    Launch l;
    // The counts in the messages below come from these lists: two event_horizon_sites, one extra
    // site, and two lbas for the route. Changing a list means changing both the log lines and the
    // JSON expected further down.
    write_file(l.app / "game.toml", std::string(kGameToml) + R"(
[load_accel.vsync_query]
func = "80031000"
counter_addr = "80090100"
gpustat_ptr_addr = "80090104"
timer1_ptr_addr = "80090108"
timer1_cache_addr = "8009010C"
event_horizon_sites = ["80040010", "80040020"]
event_horizon_extra_sites = ["80040030"]
event_horizon_any = true

[runtime]
[[runtime.warm_cd_routes]]
arm_lba = 20
lbas = [24, 30]
instant_max_per_frame = 64
)");
    disc_images::write_game_disc(l.work / "Game.cue", "SLUS_012.34", disc_images::exe_bytes(6144));
    l.run({"--disc", "Game.cue"});
    ASSERT_EQ(l.rc, 0) << l.err;
    std::string missing;
    EXPECT_TRUE(appear_in_order(l.out,
                                {"kestravin: VSync-query load acceleration armed for 0x80031000 (2 call sites, 1 extra, "
                                 "any site)\n",
                                 "kestravin: warm CD route armed at LBA 20 (2 entries, 64 sectors/frame)\n"},
                                &missing))
        << missing << "\n" << l.out;

    char json[512];
    cdrom_warm_route_stats_json(json, sizeof(json));
    // The guest returned at once and read nothing from the disc, so the route is configured and
    // enabled but neither armed nor active: active_route is -1 and next_entry is still 0.
    EXPECT_NE(std::string(json).find("\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1,"
                                     "\"active_route\":-1,\"arm_lba\":20,\"route_entries\":2,\"next_entry\":0,"
                                     "\"rate\":64,"),
              std::string::npos)
        << json;

    // Armed: a call of the routine reaches the gate (a0 = 0 is a wait, which it leaves compiled).
    CPUState ctx{};
    // Register 4 is a0, the routine's argument.
    ctx.gpr[4] = 0;
    // The return value 0 means the call was not handled. That would also be the answer if nothing
    // were armed, so the statistics below must show that the call was counted: calls 1, handled 0,
    // fallback_mode 1.
    EXPECT_EQ(psx_vsync_query_hle_try(&ctx, 0x80031000), 0);
    psx_vsync_query_hle_stats_json(json, sizeof(json));
    EXPECT_NE(std::string(json).find("\"horizon_any\":1,\"calls\":1,\"handled\":0,\"fallback_mode\":1,"),
              std::string::npos)
        << json;
    EXPECT_NE(std::string(json).find("\"horizon_sites\":2,"), std::string::npos) << json;
    EXPECT_NE(std::string(json).find("\"extra_horizon_sites\":1,"), std::string::npos) << json;
}

TEST_F(DiscLaunch, MountingGivesGetIdTheLicenceLettersOfTheDiscsRegion)
{
    TempDir dir;
    // In an order where each disc changes the letters the one before left.
    const struct {
        const char* boot;
        const char* letters;
    } cases[] = {
        {"SCES_999.99", "SCEE"},
        {"SLPS_000.01", "SCEI"},
        {"SLUS_012.34", "SCEA"},
        {"SLES_000.02", "SCEE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.boot);
        const fs::path cue = dir / (std::string(c.boot) + ".cue");
        disc_images::write_game_disc(cue, c.boot, disc_images::exe_bytes(2048));
        // Only the mount path is filled in, so the disc goes straight to the drive without the
        // search and validation of a whole launch.
        LaunchValues v;
        v.mount_disc_path = cue.string();
        ASSERT_TRUE(launch_mount_disc(v));

        // GetID answers twice: first an acknowledgement with flag 3, then flag 2 with the
        // identification. The first answer has to be read and acknowledged before the second is
        // waited for.
        cd_test::command(0x1A);
        ASSERT_EQ(cd_test::flag(), 3);
        cd_test::response();
        cd_test::ack();
        ASSERT_TRUE(cd_test::wait_flag(2, 1000000));
        // Read before the acknowledgement that follows, which also leaves the controller free for
        // the next disc's command.
        const std::vector<uint8_t> id = cd_test::response();
        cd_test::ack();
        // This has to be an ASSERT: the next check starts 4 bytes into the response, which would
        // be out of bounds for a shorter one. Bytes 4 to 7 are the licence letters.
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(std::string(id.begin() + 4, id.end()), c.letters);
    }
}

namespace {

constexpr uint32_t kReasonAt = 0x8000F700;
constexpr uint32_t kBreakAt = 0xBFC01234;

// What our BIOS does when it finds no program to start: the reason in RAM at a0, then the BREAK.
void guest_raising(CPUState* ctx, uint32_t code)
{
    const char reason[] = "KSTV_000.01 (named by SYSTEM.CNF) not found";
    // sizeof counts the terminating zero, so the string in guest RAM has an end for its reader to
    // find.
    for (uint32_t i = 0; i < sizeof reason; ++i) {
        ctx->write_byte(kReasonAt + i, uint8_t(reason[i]));
    }
    ctx->gpr[4] = kReasonAt;
    // kBreakAt is passed as the address of the BREAK, and the fatal trap's message must repeat it
    // as PC=0xBFC01234.
    psx_break(ctx, code, kBreakAt);
}

}  // namespace

// The BIOS's failed boot ends the run with status 1 and a warning that names the disc and the
// BIOS's reason; any other BREAK is still the fatal trap.
TEST_F(DiscLaunchDeathTest, TheBiosFailedBootEndsTheRunWithStatusOne)
{
    // Both guests leave the same reason in RAM and differ only in the BREAK code. Both runs also
    // end with status 1, so each row names a piece of the other's message that must be absent.
    const struct {
        const char* what;
        void (*guest)(CPUState*);
        std::vector<std::string> err_in_order;
        const char* absent;
    } cases[] = {
        {"failed boot", [](CPUState* ctx) { guest_raising(ctx, BIOS_BREAK_BOOT_FAILED); },
         {"Disc Could Not Be Booted: The disc image was mounted, but the BIOS found no program on it that it could "
          "start: KSTV_000.01 (named by SYSTEM.CNF) not found.\n\nDisc:\n",
          "Game.bin\n\nCheck that the image is complete"},
         "BREAK @"},
        {"another BREAK", [](CPUState* ctx) { guest_raising(ctx, 0x1C00); },
         {"kestravin: BREAK @ PC=0xBFC01234, code=0x01C00"},
         "Disc Could Not Be Booted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Launch l;
        disc_images::write_game_disc(l.work / "Game.cue", "KSTV_000.01", disc_images::exe_bytes(2048));
        fake::scheduler = c.guest;
        // The launch runs in a child process, so nothing it stores in `l` comes back here; its
        // output is read from the capture files instead. The empty pattern accepts whatever
        // standard error holds, as the text is checked below.
        EXPECT_EXIT(l.run({"--disc", "Game.cue"}), testing::ExitedWithCode(1), "");
        const std::string err = read_file(l.dir / "captured.err");
        std::string missing;
        EXPECT_TRUE(appear_in_order(err, c.err_in_order, &missing)) << missing << "\n" << err;
        EXPECT_EQ(err.find(c.absent), std::string::npos) << err;
        // The run must end inside the BREAK and not return through the normal end of a launch.
        EXPECT_EQ(read_file(l.dir / "captured.out").find("execution completed"), std::string::npos);
    }
}
