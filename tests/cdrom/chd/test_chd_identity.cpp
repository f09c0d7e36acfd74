// A CHD of a disc is the same disc: identity, table-of-contents fingerprint and image CRC agree with
// the cue/bin it was made from, and the bundled demo boots from it.
#include <gtest/gtest.h>

#include "cdrom/disc_identity.h"
#include "tests/frontend/launch_test_util.h"

namespace {

using namespace launch_test;
using namespace std::chrono_literals;

const fs::path kImageDir = CHD_IMAGES;
const fs::path kSourceDir = CHD_SOURCES;

// The cue and the CHD go through identify_disc with the same arguments, and the cue's result
// serves as the reference. Only the serial is also given as a literal, so a wrong serial found on
// both sides would still fail.
TEST(ChdIdentity, AChdIdentifiesAsTheCueItWasMadeFrom)
{
    struct Case {
        fs::path cue;
        fs::path chd;
        const char* serial;
    };
    const Case cases[] = {
        {DEMO_DISC, fs::path(DEMO_CHD), "KSTV-00001"},
        {kSourceDir / "vaudio.cue", kImageDir / "vaudio.chd", "SLUS-12345"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chd.string());
        const KestravinV4::DiscIdentity cue = KestravinV4::identify_disc(c.cue, c.serial, 0, false, true);
        const KestravinV4::DiscIdentity chd = KestravinV4::identify_disc(c.chd, c.serial, 0, false, true);
        EXPECT_TRUE(chd.opened);
        EXPECT_TRUE(chd.iso_header);
        EXPECT_EQ(chd.message, "");
        EXPECT_EQ(chd.serial, c.serial);
        EXPECT_TRUE(chd.serial_match);
        EXPECT_EQ(chd.serial, cue.serial);
        EXPECT_EQ(chd.region, cue.region);
        EXPECT_EQ(chd.volume_id, cue.volume_id);
        EXPECT_TRUE(chd.toc_available);
        EXPECT_EQ(chd.track_count, cue.track_count);
        EXPECT_EQ(chd.leadout_lba, cue.leadout_lba);
        EXPECT_EQ(chd.toc_fingerprint, cue.toc_fingerprint);
        // Without the length check, two fingerprints that were both left empty would pass as
        // equal.
        EXPECT_EQ(chd.toc_fingerprint.size(), 64u);
        // Both CRCs must have been computed before they are compared, or two untouched default
        // values could agree.
        ASSERT_TRUE(chd.crc_computed);
        ASSERT_TRUE(cue.crc_computed);
        EXPECT_EQ(chd.image_crc32, cue.image_crc32);
    }
}

// The program started the way a user starts it, with the demo's CHD: the same run as from its cue.
TEST(ChdIdentity, TheDemoBootsFromItsChd)
{
    const fs::path build(KESTRAVIN_BINARY_DIR);
    const fs::path disc = fs::path(DEMO_CHD);
    ASSERT_TRUE(fs::exists(build / "bios/openbios.bin"));
    // The program, its BIOS and the game config are gathered in a temporary directory, where the
    // exit trace is looked for as well, so the run depends on nothing else from the build tree but
    // the disc.
    TempDir dir;
    const fs::path program = install_program(dir.path());
    fs::create_directories(dir / "bios");
    fs::copy_file(build / "bios/openbios.bin", dir / "bios/openbios.bin");
    fs::copy_file(build / "game.toml", dir / "game.toml");
    ProgramRun run = start_program(program, dir.path(), {"--headless", "--disc", disc.string()});
    ASSERT_EQ(run.wait(120s), 0) << run.out() << run.err();

    const std::string out = run.out();
    std::string missing;
    // The pieces must occur in this order, with other text allowed between them. The guard line is
    // split in two because its end address is not checked. 0xBFC00000 is the processor's reset
    // address in the BIOS ROM, so the run starts with the BIOS and not with the game.
    EXPECT_TRUE(appear_in_order(out,
                                {"kestravin: loaded game config " + (dir / "game.toml").string() +
                                     " (Kestravin Demo, KSTV-00001)\n",
                                 "kestravin: text image guard armed (0x80010000..", ", disc KSTV_000.01)\n",
                                 "kestravin runtime: executing from PC=0xBFC00000\n",
                                 "kestravin runtime: execution completed, PC=0x00000000\n"},
                                &missing))
        << missing << "\n" << out;
    EXPECT_EQ(run.err(), "kestravin: main() entered\n") << "no warning: the disc is the one the game expects";
    const std::string trace = read_file(dir / "psx_cps_exit_trace.json");
    // rfind with position 0 can match only at the very start, so this tests that the trace begins
    // with the final PC.
    EXPECT_EQ(trace.rfind("{\n  \"final_pc\": \"0x00000000\",\n", 0), 0u) << trace;
    EXPECT_EQ(lines_starting(trace, "    {\"addr\":").size(), 40u);
}

} // namespace
