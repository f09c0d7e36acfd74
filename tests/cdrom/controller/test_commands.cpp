// Commands, responses, the one-deep queue, interrupt presentation on line 2 and the lid.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cd_machine.h"
#include "cdrom/cdrom.h"

using namespace cd_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Drives the controller's command side through the ports and checks which interrupt and which
// bytes come back, and when. The tests rely on a fixed order: a command raises its first
// interrupt, the acknowledge frees the controller, and only then can a queued command or a second
// response appear. Time moves only through run() and wait_flag(), which lets the tests pin delays
// to a single cycle. Status bytes are compared whole, so a change to the drive's state bits shows
// up in many of them.
class CdromCommands : public FreshDrive {};


TEST_F(CdromCommands, ACommandWrittenWhileInt3IsUpWaitsForTheAcknowledgeAndALaterOneReplacesIt)
{
    cdrom_init(nullptr);
    command(0x01);  // Getstat
    ASSERT_EQ(flag(), 3);
    EXPECT_EQ(status() & 0x80, 0);

    command(0x19, {0x20});  // Test: must wait
    // Bit 0x80 is busy: a command is waiting. Bit 0x08 says that the parameter FIFO is empty, so
    // the replacing command's parameters do not mix with the first one's.
    EXPECT_EQ(status() & 0x80, 0x80);
    EXPECT_EQ(status() & 0x08, 0x08) << "the queued command took its parameters along";
    command(0x0D, {0x01, 0x02});  // Setfilter replaces it
    EXPECT_EQ(response(), (Bytes{0x10})) << "still the first command's response";

    run(100000);
    EXPECT_EQ(status() & 0x80, 0x80) << "nothing runs before the acknowledge";
    // The acknowledge itself starts the waiting command, so its INT3 is up without any run() in
    // between.
    ack();
    EXPECT_EQ(status() & 0x80, 0);
    EXPECT_EQ(flag(), 3);
    ack();
    command(0x0F);  // Getparam shows the filter the replacing command set
    EXPECT_EQ(response(), (Bytes{0x10, 0x00, 0x00, 0x01, 0x02}));

    const CdromCommandRecord* history = nullptr;
    const uint64_t n = cdrom_debug_get_command_history(&history);
    std::vector<std::pair<uint8_t, uint8_t>> seen;
    for (uint64_t i = 0; i < n; ++i) {
        seen.emplace_back(history[i].kind, history[i].cmd);
    }
    // Kind 0x51 records a command that had to wait and 0x43 one that was carried out. Test (0x19)
    // appears as waiting only, because Setfilter took its place; Setfilter appears as both.
    EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint8_t>>{
                        {0x43, 0x01}, {0x51, 0x19}, {0x51, 0x0D}, {0x43, 0x0D}, {0x43, 0x0F}}));
}

TEST_F(CdromCommands, Line2RisesExactly5000CyclesAfterArmingOnceAndNeverWhileMasked)
{
    cdrom_init(nullptr);
    command(0x01);
    run(PRESENT - 1);
    EXPECT_FALSE(line2());
    run(1);
    EXPECT_TRUE(line2());
    clear_line2();
    run(200000);
    EXPECT_FALSE(line2()) << "one response raises the line once";

    // Acknowledged before its time: never raised.
    ack();
    command(0x01);
    // One cycle short of the presentation time, so the acknowledge arrives while the response is
    // still armed.
    run(PRESENT - 1);
    ack();
    run(100000);
    EXPECT_FALSE(line2());

    // Masked: the flag reads back but the line stays low until the enable bit returns.
    select(1);
    out(2, 0x00);
    command(0x01);
    run(400000);
    EXPECT_EQ(flag(), 3);
    EXPECT_FALSE(line2());
    // The index is chosen again because the command and flag accesses in between use the same
    // ports.
    select(1);
    out(2, 0x1F);
    // One cycle is enough, as the response's 5000 cycles passed long ago and only the mask held
    // the line down.
    run(1);
    EXPECT_TRUE(line2());
}

TEST_F(CdromCommands, GetIdWithoutADiscAnswersInt3ThenInt5AfterExactly33868Cycles)
{
    cdrom_init(nullptr);
    command(0x1A);
    const uint64_t issued = cycle();
    ASSERT_EQ(flag(), 3);
    EXPECT_EQ(response(), (Bytes{0x10}));
    ack();
    // The delay counts from the command, not from the acknowledge; the two runs add up to 33868.
    run(33868 - 1);
    EXPECT_EQ(flag(), 0);
    run(1);
    EXPECT_EQ(cycle() - issued, 33868u);
    ASSERT_EQ(flag(), 5);
    EXPECT_EQ(response(), (Bytes{0x18, 0x80}));
}

TEST_F(CdromCommands, ASecondResponseWaitsForTheAcknowledgeAndANewCommandCancelsIt)
{
    cdrom_init(nullptr);
    command(0x1A);
    run(100000);  // due long ago, but INT3 is still up
    EXPECT_EQ(flag(), 3);
    ack();
    EXPECT_EQ(flag(), 5) << "delivered by the acknowledge itself";

    ack();
    command(0x1A);
    ack();
    // Far less than the 33868 cycles GetID needs, so its INT5 is still pending when Getstat
    // arrives.
    run(1000);
    command(0x01);  // before GetID's second response is due
    ack();
    run(100000);
    EXPECT_EQ(flag(), 0);
}

struct ResponseCase {
    const char* what;
    bool disc;
    std::vector<std::pair<uint8_t, Bytes>> before;  // each acknowledged
    uint8_t cmd;
    Bytes params;
    uint8_t int_type;
    Bytes bytes;
};

TEST_F(CdromCommands, ResponsesFollowTheCommandTable)
{
    // The image has 100 sectors, so the lead-out lies at 100 + 150 = 250 sectors, or 3 seconds and
    // 25 frames; GetTD answers with minute 0x00 and second 0x03 and leaves out the frames. The
    // seek target 00:02:10 is LBA 10, hence 00:00:10 in GetlocP's relative position.
    const ResponseCase cases[] = {
        {"Test 20h", false, {}, 0x19, {0x20}, 3, {0x94, 0x09, 0x19, 0xC0}},
        {"Test of another kind", false, {}, 0x19, {0x04}, 3, {0x10}},
        {"GetTN without an image", false, {}, 0x13, {}, 3, {0x10, 0x01, 0x01}},
        {"GetTN", true, {}, 0x13, {}, 3, {0x02, 0x01, 0x01}},
        {"GetTD of the lead-out", true, {}, 0x14, {0x00}, 3, {0x02, 0x00, 0x03}},
        {"GetTD without a disc", false, {}, 0x14, {0x00}, 5, {0x11, 0x80}},
        {"ReadN without a disc", false, {}, 0x06, {}, 5, {0x11, 0x80}},
        {"SeekL without a disc", false, {}, 0x15, {}, 5, {0x15}},
        {"MotorOn while the motor runs", true, {}, 0x07, {}, 5, {0x03, 0x20}},
        {"unknown command", true, {}, 0x1F, {}, 5, {0x03}},
        {"Getparam", true, {{0x0E, {0x80}}, {0x0D, {0x01, 0x02}}}, 0x0F, {}, 3, {0x02, 0x80, 0x00, 0x01, 0x02}},
        {"Play inside a data track plays nothing", true, {{0x02, {0x00, 0x02, 0x10}}}, 0x03, {}, 3, {0x82}},
        {"Play of a data track", true, {}, 0x03, {0x01}, 5, {0x03, 0x10}},
        {"GetlocL before any sector", true, {{0x02, {0x00, 0x02, 0x10}}}, 0x10, {}, 3,
         {0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00}},
        {"GetlocP at the seek target", true, {{0x02, {0x00, 0x02, 0x10}}}, 0x11, {}, 3,
         {0x01, 0x01, 0x00, 0x00, 0x10, 0x00, 0x02, 0x10}},
    };
    for (const ResponseCase& c : cases) {
        TempDir dir;
        // A path that does not open leaves the drive empty (null would keep the last image).
        const std::string image = c.disc ? write_user_image(dir, 100) : (dir / "missing.iso").string();
        cdrom_init(image.c_str());
        for (const auto& [cmd, params] : c.before) {
            command(cmd, params);
            ack();
        }
        command(c.cmd, c.params);
        EXPECT_EQ(flag(), c.int_type) << c.what;
        EXPECT_EQ(response(), c.bytes) << c.what;
        ack();
    }
}

TEST_F(CdromCommands, SetlocNeedsThreeParameters)
{
    cdrom_init(nullptr);
    command(0x02, {0x00, 0x02});
    EXPECT_EQ(flag(), 3);
    // -1 means that no target is set. The short command is still answered with INT3, so the
    // refusal shows only here.
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    ack();
    command(0x02, {0x01, 0x02, 0x03});
    EXPECT_EQ(cdrom_get_setloc_lba(), 4500 + 2 * 75 + 3 - 150);
}

TEST_F(CdromCommands, TheLidOpensForTwoSecondsAndTheShellBitOutlivesItByOneGetstat)
{
    TempDir dir;
    cdrom_init(write_user_image(dir, 20).c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);

    command(0x01);  // leave its INT3 up: the lid interrupt waits for the acknowledge
    debug_force_cd_reinsert();
    // The two seconds count from here, whatever time the commands below use up.
    const uint64_t opened = cycle();
    EXPECT_EQ(flag(), 3);
    ack();
    ASSERT_EQ(flag(), 5);
    EXPECT_EQ(response(), (Bytes{0x11, 0x08}));
    ack();
    EXPECT_EQ(cdrom_has_disc(), 0);
    command(0x1A);  // GetID with the lid open
    ack();
    ASSERT_TRUE(wait_flag(5, 40000));
    EXPECT_EQ(response(), (Bytes{0x19, 0x80}));
    ack();

    // 67737600 cycles are 150 single-speed sectors of 451584. Subtracting cycle() allows for the
    // time already spent, and the run stops one cycle before the lid closes.
    run(opened + 67737600 - 1 - cycle());
    EXPECT_EQ(cdrom_has_disc(), 0);
    run(1);
    EXPECT_EQ(cdrom_has_disc(), 1);
    command(0x01);
    // 0x12 is the shell bit 0x10 with the motor bit 0x02. Reading the status with the lid closed
    // clears the shell bit, which leaves 0x02 for the next Getstat.
    EXPECT_EQ(response(), (Bytes{0x12})) << "the first Getstat after closing still shows the shell bit";
    ack();
    command(0x01);
    EXPECT_EQ(response(), (Bytes{0x02}));
}

}  // namespace
