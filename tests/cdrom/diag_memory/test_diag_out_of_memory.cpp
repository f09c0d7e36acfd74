/*
 * Makes the drive's diagnostic rings fail to allocate, then checks that the drive still delivers
 * sectors while the diagnostic getters report nothing. The replaced nothrow operator new[] returns
 * null while a flag is set, so the test raises that flag before cdrom_init and lowers it once the
 * captured stderr is in hand. After that it counts the notices in the text and queries each
 * getter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "cdrom/cdrom.h"
#include "tests/cdrom/controller/cd_machine.h"

using namespace cd_test;

namespace {

bool s_refuse_nothrow_arrays = false;

// Moves on by one character after a hit, so overlapping hits count as well: "aa" is found twice in
// "aaa".
size_t count_of(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace

// Refused on request; otherwise what the default does (its delete frees with free()).
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    // malloc(0) may return null, which the caller would take for a refusal, so an empty request
    // asks for one byte.
    return s_refuse_nothrow_arrays ? nullptr : std::malloc(size ? size : 1);
}

TEST(CdromDiagnostics, RingsThatCannotBeAllocatedAreReportedOnceAndSkipped)
{
    TempDir dir;
    s_refuse_nothrow_arrays = true;
    testing::internal::CaptureStderr();
    cdrom_init(write_raw_image(dir, 40).c_str());
    ASSERT_EQ(cdrom_has_disc(), 1);
    command(0x01);
    ack();
    setloc(16);
    command(0x06);  // ReadN
    ack();
    for (int sector = 0; sector < 3; ++sector) {
        ASSERT_TRUE(wait_flag(1, 10000000)) << sector;
        ack();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    s_refuse_nothrow_arrays = false;

    for (const char* ring : {"trace", "command history", "sector history", "read timing"}) {
        SCOPED_TRACE(ring);
        // Exactly one notice per ring, although three sectors were read: a message printed for
        // each skipped record would push the count up.
        EXPECT_EQ(count_of(err, std::string("cdrom: no memory for the ") + ring + " ring ("), 1u) << err;
    }
    // Each pointer starts somewhere else, so a null must come from the getter.
    const CdromTraceRecord trace_dummy{};
    const CdromTraceRecord* trace = &trace_dummy;
    EXPECT_EQ(cdrom_debug_get_trace(&trace), 0u);
    EXPECT_EQ(trace, nullptr);
    const CdromCommandRecord commands_dummy{};
    const CdromCommandRecord* commands = &commands_dummy;
    EXPECT_EQ(cdrom_debug_get_command_history(&commands), 0u);
    EXPECT_EQ(commands, nullptr);
    const CdromSectorRecord sectors_dummy{};
    const CdromSectorRecord* sectors = &sectors_dummy;
    EXPECT_EQ(cdrom_debug_get_sector_history(&sectors), 0u);
    EXPECT_EQ(sectors, nullptr);
    EXPECT_EQ(cdrom_timing_total(), 0u);
    CdromTimingRecord record{};
    EXPECT_EQ(cdrom_timing_record(0, &record), 0);
    char json[4096];
    EXPECT_GT(cdrom_timing_stats_json(json, sizeof json), 0);
    EXPECT_GE(cdrom_get_dataready_fires(), 3u) << "the drive itself kept working";
}
