// The device commands of the debug server on the machine that booted the demo disc with our BIOS:
// what the CD-ROM rings hold after a real boot, asked over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "cdrom/iso_reader.h"
#include "tests/debug/server/debug_harness.h"
#include "tests/tools/demo/demo_machine.h"

namespace {

using debug_test::Json;

// The server is started only once the guest has ended, so nothing but the test asks it.
class DemoDebugCommands : public debug_test::ServerTest {
protected:
    void SetUp() override {}
    void start_server() { debug_test::ServerTest::SetUp(); }
};

// The LBA a Setloc's three BCD parameters name.
int32_t setloc_lba(const Json& entry)
{
    const auto bcd = [&](size_t i) {
        const int v = int(std::stoul(entry["params"][i].text, nullptr, 16));
        return (v >> 4) * 10 + (v & 15);
    };
    return bcd(0) * 4500 + bcd(1) * 75 + bcd(2) - 150;
}

// The file SYSTEM.CNF boots: what follows "cdrom:" up to ';', without leading backslashes.
std::string boot_file_of(PS1::ISOReader& iso)
{
    char cnf[2049] = {};
    const size_t n = iso.ReadFile("SYSTEM.CNF", reinterpret_cast<uint8_t*>(cnf), sizeof cnf - 1);
    std::string text(cnf, n);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    size_t at = text.find("CDROM:");
    if (at == std::string::npos) {
        return "";
    }
    at += 6;
    while (at < text.size() && (text[at] == '\\' || text[at] == '/')) {
        ++at;
    }
    const size_t end = text.find_first_of(";\r\n \t", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(DemoDebugCommands, CdRingsAfterBootHoldTheBiosReadsOfSystemCnfAndTheExecutable)
{
    PS1::ISOReader iso;
    ASSERT_TRUE(iso.Open(DEMO_DISC));
    PS1::ISOFileEntry cnf;
    ASSERT_TRUE(iso.FindFile("SYSTEM.CNF", cnf));
    const std::string boot = boot_file_of(iso);
    ASSERT_FALSE(boot.empty());
    PS1::ISOFileEntry exe;
    ASSERT_TRUE(iso.FindFile(boot, exe)) << boot;

    CPUState ctx;
    demo_boot(DEMO_DISC, &ctx, false);
    expect_demo_passed(ctx);
    start_server();

    // Commands, newest first: each file's Setloc is followed (so listed after a newer) read.
    const Json history = ask("{\"cmd\":\"cdrom_command_history\",\"count\":8192}");
    const auto& commands = history["entries"].items;
    ASSERT_FALSE(commands.empty());
    ASSERT_LE(history["total"].number, 8192) << "the boot's commands are still retained";
    std::set<int32_t> read_targets;  // Setloc targets a read command came after
    bool read_seen = false;          // a read newer than the entry being looked at
    for (size_t i = 0; i < commands.size(); ++i) {
        const Json& c = commands[i];
        if (i > 0) {
            EXPECT_LT(c["seq"].number, commands[i - 1]["seq"].number) << "newest first";
        }
        if (c["kind"].text != "exec") {
            continue;
        }
        if (c["cmd"].text == "0x06" || c["cmd"].text == "0x1B") {
            read_seen = true;
        } else if (c["cmd"].text == "0x02" && c["param_count"].number == 3 && read_seen) {
            read_targets.insert(setloc_lba(c));
        }
    }
    EXPECT_EQ(read_targets.count(int32_t(cnf.lba)), 1u) << "SYSTEM.CNF at " << cnf.lba;
    EXPECT_EQ(read_targets.count(int32_t(exe.lba)), 1u) << boot << " at " << exe.lba;

    // Sectors, newest first, and the filter by LBA (a bare number keeps its value).
    const Json sectors = ask("{\"cmd\":\"cdrom_sector_history\",\"count\":8}");
    ASSERT_GE(sectors["entries"].items.size(), 2u);
    EXPECT_GT(sectors["entries"][0]["seq"].number, sectors["entries"][1]["seq"].number);
    const Json exe_sectors =
        ask("{\"cmd\":\"cdrom_sector_history\",\"count\":8192,\"lba\":" + std::to_string(exe.lba) + "}");
    EXPECT_FALSE(exe_sectors["entries"].items.empty());
    for (const Json& s : exe_sectors["entries"].items) {
        EXPECT_EQ(s["lba"].number, exe.lba);
    }

    // Timing records: a tail of 0 is one record; crossed bounds keep none.
    const Json one = ask("{\"cmd\":\"cdrom_timing_dump\",\"tail\":0}");
    EXPECT_GT(one["total"].number, 0);
    EXPECT_LE(one["entries"].items.size(), 1u);
    EXPECT_TRUE(ask("{\"cmd\":\"cdrom_timing_dump\",\"lba_lo\":100,\"lba_hi\":50}")["entries"].items.empty());

    // The CD DMA read log: every retained entry, or none.
    const Json log = ask("{\"cmd\":\"cd_read_log\",\"tail\":-1}");
    EXPECT_GT(log["total"].number, 0);
    EXPECT_EQ(log["count"].number, std::min(log["total"].number, 65536.0));
    EXPECT_FALSE(log["entries"].items.empty());
    const Json none = ask("{\"cmd\":\"cd_read_log\",\"tail\":0}");
    EXPECT_EQ(none["count"].number, 0);
    EXPECT_TRUE(none["entries"].items.empty());

    // The last sector: bytes from inside it, none from past its end.
    const Json head = ask("{\"cmd\":\"cdrom_sector_dump\",\"len\":16}");
    EXPECT_EQ(head["len"].number, 16);
    EXPECT_EQ(head["hex"].text.size(), 32u);
    const Json past = ask("{\"cmd\":\"cdrom_sector_dump\",\"offset\":2340}");
    EXPECT_EQ(past["len"].number, 0);
    EXPECT_EQ(past["hex"].text, "");

    const Json dma = ask("{\"cmd\":\"dma_trace_dump\",\"count\":10}");
    ASSERT_FALSE(dma["entries"].items.empty());
    EXPECT_LE(dma["entries"].items.size(), 10u);
    EXPECT_EQ(dma["emitted"].number, double(dma["entries"].items.size()));
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_state\"}")["has_disc"].text, "0x01");
}

}  // namespace
