// The device command families over loopback: CD-ROM and load acceleration, DMA, root counters,
// interrupts, the BIOS's event blocks, the serial port with its cards, the SPU and the audio
// trace. Every reply must read as one JSON object.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "cdrom/cdrom.h"
#include "debug/debug_output_file.h"
#include "debug/debug_server.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "sio/sio.h"
#include "spu/audio_trace.h"
#include "spu/spu.h"
#include "tests/debug/server/debug_harness.h"

namespace {

using debug_test::Json;

// The devices as a fresh boot has them, with no disc, no card and no CPU context.
class DeviceCommands : public debug_test::ServerTest {
protected:
    // The devices are reset before the base fixture's own SetUp runs, and TearDown goes the other
    // way round: base fixture first, devices after. A step added here that touches device state
    // belongs before the base call, so that the base fixture starts from the reset state.
    void SetUp() override
    {
        memory_reset_for_test();
        // Guest RAM is cleared only up to 0x2000. That covers the words at 0x120 and 0x124 and the
        // blocks from 0x1000 that the event-block test fills: 32 blocks of 28 bytes end at 0x1380.
        std::memset(memory_get_ram_ptr(), 0, 0x2000);
        i_stat = 0;
        i_mask = 0;
        dma_init();
        cdrom_reset_for_test();
        cdrom_debug_clear_trace();  // the reset itself leaves an init record
        memcard_init(nullptr);
        sio_init();
        spu_init();
        audio_trace_init();
        debug_server_set_cpu(nullptr);
        debug_test::ServerTest::SetUp();
    }
    // Tests hand the server the address of a CPUState that lives in their own body, so the pointer
    // is dropped here and the next test does not inherit it. The card set up from the test's
    // folder is dropped for the same reason.
    void TearDown() override
    {
        debug_test::ServerTest::TearDown();
        debug_server_set_cpu(nullptr);
        memcard_init(nullptr);
    }
    // Reads the "error" key only. The audio_wav command names its failure under "err", so its test
    // reads that key directly.
    static std::string error_of(const Json& reply) { return reply["error"].text; }

    // Bytes through serial port 1 as a driver sends them, each shifted out and answered.
    static void send_serial(const std::vector<uint8_t>& bytes)
    {
        // 0x1013, written after each byte, is this same control value with bit 4 added, the bit
        // that acknowledges the port's interrupt. The port therefore stays selected from the first
        // byte to the last, and a call sends one unbroken exchange.
        psx_write_half(0x1F80104A, 0x1003);
        for (uint8_t b : bytes) {
            psx_write_byte(0x1F801040, b);
            // The device runs on the guest's cycle count, not on real time. Moving the count past
            // the shift and the acknowledge delay and then servicing the devices completes this
            // byte before the next one is written.
            psx_cycle_count += SIO_SHIFT_CYCLES + SIO_ACK_DELAY_CYCLES;
            psx_devices_service_to_now();
            psx_write_half(0x1F80104A, 0x1013);
        }
    }
};

// Each row gives a command with the keys of its total and its list, since these differ: most use
// "total" and "entries", but card_txn_dump counts "total_closed" and evcb_walk_dump lists
// "snapshots". A ring with no records is a success with an empty list, not an error.
TEST_F(DeviceCommands, NeverWrittenRingsAnswerWithTheirHeaderAndNoEntries)
{
    const struct {
        const char* cmd;
        const char* total;
        const char* list;
    } rings[] = {
        {"cdrom_trace_dump", "total", "entries"},      {"cdrom_command_history", "total", "entries"},
        {"cdrom_sector_history", "total", "entries"},  {"cdrom_timing_dump", "total", "entries"},
        {"dma_trace_dump", "total", "entries"},        {"dma_cdrom_history", "total", "entries"},
        {"cd_read_log", "total", "entries"},           {"imask_trace", "total", "entries"},
        {"evcb_walk_dump", "total", "snapshots"},      {"sio_trace", "total", "entries"},
        {"sio_irq_dump", "total", "entries"},          {"card_handoff", "total", "entries"},
        {"card_txn_dump", "total_closed", "entries"},  {"card_data_writes", "total_seq", "entries"},
        {"spu_events", "total", "events"},             {"audio_events", "total", "events"},
        {"sio_pc_trace", "total", "entries"},          {"chain_trace", "total", "entries"},
        {"card_trace_dump", "total", "entries"},       {"sio_ctrl_reg_trace", "total", "entries"},
        {"card_mgr_trace", "total", "entries"},        {"card_read_summary", "count", "entries"},
        {"sio_irq_window\",\"byte_seq\":0", "total", "entries"},
        {"sio_trace_window\",\"seq\":0", "total", "entries"},
    };
    for (const auto& ring : rings) {
        // The command text is pasted between quotes. The last two rows use this to close the
        // string early and add an argument of their own, because sio_irq_window and
        // sio_trace_window answer with an error when their sequence number is absent.
        const Json reply = ask(std::string("{\"id\":3,\"cmd\":\"") + ring.cmd + "\"}");
        EXPECT_TRUE(reply["ok"].boolean) << ring.cmd;
        EXPECT_EQ(reply["id"].number, 3) << ring.cmd;
        // The type is checked apart from the value, so a reply that lacks the key cannot pass for
        // a total of zero. The list is checked the same way before it is tested for emptiness.
        EXPECT_EQ(reply[ring.total].type, Json::Number) << ring.cmd;
        EXPECT_EQ(reply[ring.total].number, 0) << ring.cmd;
        EXPECT_EQ(reply[ring.list].type, Json::Array) << ring.cmd;
        EXPECT_TRUE(reply[ring.list].items.empty()) << ring.cmd;
    }
    EXPECT_EQ(ask("{\"cmd\":\"imask_trace\"}")["count"].number, 0);
}

TEST_F(DeviceCommands, StateCommandsAnswerWellFormedObjects)
{
    CPUState cpu{};
    // Bits 22, 10 and 0 of the status register are the ones irq_state reports below as BEV, IM2
    // and IEc.
    cpu.cop0[PSX_COP0_SR] = (1u << 22) | (1u << 10) | 1u;
    debug_server_set_cpu(&cpu);
    // Pending is the AND of the two registers: 0x0C & 0x08 = 0x08. Bit 2 is raised but masked, so
    // a reply built from i_stat alone would show 0x0000000C and fail.
    i_stat = 0x0C;
    i_mask = 0x08;
    for (const char* cmd :
         {"cdrom_state", "cdrom_timing", "cdrom_bursts", "cd_overwrite", "turbo_loads", "turbo_audio_sink",
          "load_transitions", "warm_cd_route", "vsync_query_hle", "data_shards", "dma_state", "timers_state",
          "cycles_to_next_event", "vblank_rate", "irq_state", "bios_info", "evcb_walk_stats", "sio_state",
          "pace_state", "sio_burst_stats", "sio_arm_audit", "mc_status", "spu_status", "spu_voices", "audio_stats",
          "cdrom_sector_dump", "cdrom_trace_clear", "cdrom_command_history_clear", "cdrom_sector_history_clear",
          "dma_trace_clear", "card_data_writes_reset", "card_read_summary_reset", "spu_events_reset",
          "sio_ctrl_reg_clear", "card_mgr_clear"}) {
        const Json reply = ask(std::string("{\"id\":9,\"cmd\":\"") + cmd + "\"}");
        EXPECT_TRUE(reply["ok"].boolean) << cmd;
        EXPECT_EQ(reply["id"].number, 9) << cmd;
    }
    const Json irq = ask("{\"cmd\":\"irq_state\"}");
    EXPECT_EQ(irq["pending"].text, "0x00000008");
    EXPECT_EQ(irq["IEc"].number, 1);
    EXPECT_EQ(irq["IM2"].number, 1);
    EXPECT_EQ(irq["BEV"].number, 1);
    // The sizes are those of the console: seven DMA channels, three root counters and 24 voices.
    // Each list is complete even though the devices are idle.
    EXPECT_EQ(ask("{\"cmd\":\"dma_state\"}")["channels"].items.size(), 7u);
    EXPECT_EQ(ask("{\"cmd\":\"timers_state\"}")["timers"].items.size(), 3u);
    const Json voices = ask("{\"cmd\":\"spu_voices\"}");
    ASSERT_EQ(voices["voices"].items.size(), 24u);
    EXPECT_EQ(voices["voices"][23]["v"].number, 23);
    const Json audio = ask("{\"cmd\":\"audio_stats\"}");
    ASSERT_EQ(audio["taps"].items.size(), 3u);
    EXPECT_EQ(audio["taps"][1]["name"].text, "cd_in");
    EXPECT_EQ(ask("{\"cmd\":\"sio_arm_audit\"}")["by_device"].fields.size(), 3u);
}

TEST_F(DeviceCommands, InstantRateOnlyReportsForZeroAndClampsLargeValues)
{
    // A starting rate of 12 makes the report-only requests visible: n of 0 and of -7 must both
    // answer 12, so neither zero nor a negative number stores anything. 10000 is cut to 4096.
    cdrom_set_instant_rate(12);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_instant_rate\",\"n\":0}")["instant_max_per_frame"].number, 12);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_instant_rate\",\"n\":-7}")["instant_max_per_frame"].number, 12);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_instant_rate\",\"n\":10000}")["instant_max_per_frame"].number, 4096);
    // Asks the drive itself, so the limit is known to be stored and not merely printed in the
    // reply.
    EXPECT_EQ(cdrom_get_instant_rate(), 4096);
}

TEST_F(DeviceCommands, CommandHistoryListsNewestFirstAndAClearStartsAgain)
{
    // GetStat, then Nop... each command written as a guest would: index 0, command port.
    for (uint8_t cmd : {0x01, 0x0A, 0x01}) {
        // Port 0x1F801800 selects which register the other ports reach, so it is written before
        // each access: index 0 for the command port, index 1 for the acknowledge. The order
        // matters, as the same address means something else under another index.
        cdrom_write(0x1F801800, 0);
        cdrom_write(0x1F801801, cmd);
        // Gives the drive time to answer before the acknowledge below. The second wait lets it
        // settle before the next command of the loop.
        psx_cycle_count += 100000;
        psx_devices_service_to_now();
        cdrom_write(0x1F801800, 1);
        cdrom_write(0x1F801803, 0x1F);  // acknowledge
        psx_cycle_count += 100000;
        psx_devices_service_to_now();
    }
    const Json all = ask("{\"cmd\":\"cdrom_command_history\"}");
    const auto& entries = all["entries"].items;
    // At least three, not exactly three: entries carry a "kind", and the history may hold records
    // besides the "exec" ones. The total must still match the number listed, as nothing has been
    // cut off.
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(all["total"].number, double(entries.size()));
    for (size_t i = 1; i < entries.size(); ++i) {
        EXPECT_GT(entries[i - 1]["seq"].number, entries[i]["seq"].number) << "newest first";
    }
    // With the newest entry first, the back of the list is the first command sent, 0x01.
    EXPECT_EQ(entries.back()["cmd"].text, "0x01");
    EXPECT_EQ(entries.back()["kind"].text, "exec");
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_command_history\",\"count\":1}")["entries"].items.size(), 1u);
    // No entry was recorded as late as frame 5, so the lower bound filters out everything.
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_command_history\",\"frame_lo\":5}")["emitted"].number, 0);

    EXPECT_TRUE(ask("{\"cmd\":\"cdrom_command_history_clear\"}")["ok"].boolean);
    EXPECT_EQ(ask("{\"cmd\":\"cdrom_command_history\"}")["total"].number, 0);
}

TEST_F(DeviceCommands, EvcbSnapshotReadsTheKernelTableWithinRam)
{
    // Without a CPU the command refuses, since the snapshot also prints registers. This has to be
    // asked before the pointer is set below.
    EXPECT_EQ(error_of(ask("{\"cmd\":\"evcb_snapshot\"}")), "no cpu ptr");
    CPUState cpu{};
    cpu.gpr[4] = 0x11;
    cpu.gpr[2] = 0x22;
    debug_server_set_cpu(&cpu);
    uint8_t* ram = memory_get_ram_ptr();
    // Takes an offset into RAM, not a guest address, and copies the word in host byte order.
    const auto put = [&](uint32_t at, uint32_t v) { std::memcpy(ram + at, &v, 4); };
    // 0x120 holds the guest address of the table and 0x124 its size in bytes.
    put(0x120, 0x80001000);
    // The entry count is the size divided by 28, the length of a block, rounded down and capped at
    // 32: 27 gives 0, 56 gives 2, and 1000 would give 35 but is cut to 32.
    const struct {
        uint32_t size_word;
        uint32_t entries;
    } cases[] = {{0, 0}, {27, 0}, {56, 2}, {1000, 32}};
    for (const auto& c : cases) {
        put(0x124, c.size_word);
        const Json reply = ask("{\"cmd\":\"evcb_snapshot\"}");
        const Json& snap = reply["snapshot"];
        EXPECT_EQ(snap["entry_count"].number, c.entries) << c.size_word;
        EXPECT_EQ(snap["entries"].items.size(), c.entries) << c.size_word;
        EXPECT_EQ(snap["tag"].text, "entry");
        EXPECT_EQ(snap["a0"].text, "0x00000011");
        EXPECT_EQ(snap["v0"].text, "0x00000022");
    }
    // The second block's class word; a table that runs past RAM prints zeros for what lies beyond.
    put(0x1000 + 28, 0xF0000003);
    put(0x124, 56);
    EXPECT_EQ(ask("{\"cmd\":\"evcb_snapshot\"}")["snapshot"]["entries"][1]["class"].text, "0xF0000003");
    // The table now starts 16 bytes before the end of the 2 MiB RAM, so its first 28-byte block
    // straddles the end and the second lies wholly past it.
    put(0x120, 0x801FFFF0);
    put(0x1FFFF0, 0xAAAAAAAA);
    const Json edge = ask("{\"cmd\":\"evcb_snapshot\"}")["snapshot"];
    ASSERT_EQ(edge["entries"].items.size(), 2u);
    // The first block's class word is inside RAM and holds 0xAAAAAAAA, yet zero is expected: a
    // block that does not fit whole is not read in part.
    EXPECT_EQ(edge["entries"][0]["class"].text, "0x00000000");
}

TEST_F(DeviceCommands, CardBufferDumpChecksSlotOffsetAndLengthInThatOrder)
{
    const MemcardSlotConfig none{nullptr, 0};
    memcard_init_slots(dir_.path().c_str(), nullptr, &none);  // a card in port 1 only
    ASSERT_EQ(memcard_is_present(0), 1);
    // Rows that break several rules at once fix the order of the checks: the first is wrong in
    // slot, offset and length and must name the slot, the third is wrong in offset and length and
    // must name the offset. Offset 131072, the card's size, passes the range check and fails only
    // at the read. Rows without a slot use slot 0, which is port 1.
    const struct {
        const char* args;
        const char* error;
    } refusals[] = {
        {"\"slot\":2,\"offset\":131073,\"len\":0", "bad slot"},
        {"\"slot\":-1", "bad slot"},
        {"\"offset\":131073,\"len\":0", "bad offset"},
        {"\"offset\":-1", "bad offset"},
        {"\"len\":0", "bad len"},
        {"\"offset\":131072", "slot empty or read failed"},
        {"\"slot\":1,\"offset\":0", "slot empty or read failed"},  // no card in port 2
    };
    for (const auto& r : refusals) {
        const Json reply = ask(std::string("{\"cmd\":\"card_buffer_dump\",") + r.args + "}");
        EXPECT_FALSE(reply["ok"].boolean) << r.args;
        EXPECT_EQ(error_of(reply), r.error) << r.args;
    }
    const Json head = ask("{\"cmd\":\"card_buffer_dump\",\"len\":2}");
    EXPECT_EQ(head["hex"].text, "4d43");  // "MC"
    // Two bytes remain from 131070 to the end at 131072, so a length of 64 is shortened instead of
    // refused.
    EXPECT_EQ(ask("{\"cmd\":\"card_buffer_dump\",\"offset\":131070,\"len\":64}")["len"].number, 2);
    const Json status = ask("{\"cmd\":\"mc_status\"}");
    EXPECT_TRUE(status["slot0"]["present"].boolean);
    EXPECT_EQ(status["slot0"]["magic"].text, "MC");
    EXPECT_EQ(status["slot0"]["magic_hex"].text, "4D43");
    EXPECT_FALSE(status["slot1"]["present"].boolean);
}

TEST_F(DeviceCommands, SerialTraceWindowCoversItsBoundedRange)
{
    // Eight bytes give the trace the sequence numbers 0 to 7, which the windows below are cut
    // from.
    send_serial({0x01, 0x42, 0x00, 0x00, 0x00, 0x01, 0x42, 0x00});
    ASSERT_EQ(ask("{\"cmd\":\"sio_trace\"}")["total"].number, 8);
    // A window runs from seq - before to seq + after, kept within what was recorded: 5 with 8
    // before starts at 0, not -3. Negative widths count as 0, so "after":-1 ends at 5 itself. With
    // both left out, the defaults are wide enough to cover all eight bytes around 6. A seq of 20
    // was never recorded and gives an empty list, not an error.
    const struct {
        const char* args;
        std::vector<double> seqs;
    } cases[] = {
        {"\"seq\":5,\"before\":8,\"after\":-1", {0, 1, 2, 3, 4, 5}},
        {"\"seq\":3,\"before\":1,\"after\":2", {2, 3, 4, 5}},
        {"\"seq\":6", {0, 1, 2, 3, 4, 5, 6, 7}},
        {"\"seq\":20,\"before\":0", {}},
        {"\"seq\":2,\"before\":-4,\"after\":0", {2}},
    };
    for (const auto& c : cases) {
        const Json reply = ask(std::string("{\"cmd\":\"sio_trace_window\",") + c.args + "}");
        std::vector<double> seqs;
        for (const Json& e : reply["entries"].items) {
            seqs.push_back(e["seq"].number);
        }
        EXPECT_EQ(seqs, c.seqs) << c.args;
        EXPECT_EQ(reply["emitted"].number, double(c.seqs.size())) << c.args;
    }
    EXPECT_EQ(error_of(ask("{\"cmd\":\"sio_trace_window\"}")), "missing seq");
    EXPECT_EQ(error_of(ask("{\"cmd\":\"sio_irq_window\"}")), "missing byte_seq");
    const Json last = ask("{\"cmd\":\"sio_trace\",\"count\":2}");
    ASSERT_EQ(last["entries"].items.size(), 2u);
    // Unlike the CD-ROM command history, this list runs oldest first: the last two records come as
    // 6, then 7.
    EXPECT_EQ(last["entries"][0]["seq"].number, 6);
    EXPECT_EQ(last["entries"][1]["tx"].text, "0x00");
}

TEST_F(DeviceCommands, CardTransactionInProgressIsWrittenLive)
{
    memcard_init(dir_.path().c_str());
    // Five bytes are far short of a whole sector read, so the transaction has started but not
    // closed.
    send_serial({0x81, 0x52, 0x00, 0x00, 0x00});  // a sector read, still open
    const Json reply = ask("{\"cmd\":\"card_txn_dump\"}");
    EXPECT_TRUE(reply["open"].boolean);
    // The open transaction is listed and counted in "emitted" but not in "total_closed", which
    // moves only when one ends.
    EXPECT_EQ(reply["total_closed"].number, 0);
    ASSERT_EQ(reply["entries"].items.size(), 1u);
    EXPECT_TRUE(reply["entries"][0]["live"].boolean);
    EXPECT_EQ(reply["entries"][0]["cmd"].text, "0x52");
    EXPECT_EQ(reply["emitted"].number, 1);
    // The slot filter applies to the live entry too: this transaction is on slot 0, so asking for
    // slot 1 lists nothing.
    const Json other = ask("{\"cmd\":\"card_txn_dump\",\"slot\":1}");
    EXPECT_EQ(other["emitted"].number, 0);
    EXPECT_TRUE(other["entries"].items.empty());

    // A count of 0 is taken literally and lists nothing; it does not fall back to a default.
    const Json handoff = ask("{\"cmd\":\"card_handoff\",\"count\":0}");
    EXPECT_EQ(handoff["count"].number, 0);
    EXPECT_TRUE(handoff["entries"].items.empty());
}

TEST_F(DeviceCommands, SpuRamIsCutAtTheEndOfSoundRam)
{
    spu_get_ram()[0x7FFF0] = 0xAB;
    // Sound RAM ends at 0x80000, so 16 of the 64 bytes asked for exist, printed as 32 hex digits.
    // Starting exactly at the end is still a success, with length 0.
    const Json tail = ask("{\"cmd\":\"spu_ram\",\"addr\":\"0x7FFF0\",\"len\":64}");
    EXPECT_EQ(tail["len"].number, 16);
    EXPECT_EQ(tail["hex"].text.size(), 32u);
    EXPECT_EQ(tail["hex"].text.substr(0, 2), "AB");
    EXPECT_EQ(tail["addr"].text, "0x7FFF0");
    const Json past = ask("{\"cmd\":\"spu_ram\",\"addr\":\"0x80000\",\"len\":64}");
    EXPECT_EQ(past["len"].number, 0);
    EXPECT_EQ(past["hex"].text, "");
    // A requested length of 0 is raised to 1, so a zero length in a reply comes from the end of
    // sound RAM and not from the request.
    EXPECT_EQ(ask("{\"cmd\":\"spu_ram\",\"len\":0}")["len"].number, 1);
}

TEST_F(DeviceCommands, AudioEventsNameTheirKinds)
{
    audio_trace_event(4, 0x1F, 2);
    // Kind 99 has no name. The event must still be listed, with "?" in place of one.
    audio_trace_event(99, 0, 0);
    const Json reply = ask("{\"cmd\":\"audio_events\"}");
    ASSERT_EQ(reply["events"].items.size(), 2u);
    EXPECT_EQ(reply["events"][0]["kind"].text, "UNDERRUN");
    EXPECT_EQ(reply["events"][0]["a"].text, "0x1F");
    EXPECT_EQ(reply["events"][1]["kind"].text, "?");
}

// A WAV that Python's own reader accepts: the independent check of the header.
std::string python_wave_summary(const std::string& path)
{
    // The path goes in as an argument, so it need not be escaped for Python's source. Error output
    // is merged into the result, so a missing interpreter or a rejected file shows its message in
    // the failed comparison.
    const std::string cmd = "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
                            "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" '" +
                            path + "' 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p) != nullptr) {
            out += buf;
        }
        ::pclose(p);
    }
    return out;
}

TEST_F(DeviceCommands, AudioWavWritesOnlyInsideTheFolderAndNeverThroughALink)
{
    const Json missing = ask("{\"cmd\":\"audio_wav\"}");
    EXPECT_FALSE(missing["ok"].boolean);
    EXPECT_EQ(missing["err"].text, "missing path");
    // Nothing has been recorded yet, so the dump fails, and the check below makes sure that no
    // empty file is left under the requested name.
    EXPECT_EQ(ask("{\"cmd\":\"audio_wav\",\"path\":\"empty.wav\"}")["err"].text,
              "dump failed (bad tap/path or empty ring)");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "empty.wav"));

    std::vector<StereoFrame> frames(300);
    for (size_t i = 0; i < frames.size(); ++i) {
        frames[i].left = int16_t(i);
        frames[i].right = int16_t(-int(i));
    }
    // The rate set here for tap 0 is what the reply and the WAV header must repeat; the requests
    // name no tap and get this one.
    audio_trace_set_tap_rate(0, 44100);
    audio_trace_pcm(0, frames.data(), int(frames.size()));

    // The start is hexadecimal text, so this skips 16 frames. Of the 300 recorded, 284 remain,
    // enough for the full 100.
    const Json ok = ask("{\"cmd\":\"audio_wav\",\"path\":\"out.wav\",\"start\":\"0x10\",\"count\":100}");
    ASSERT_TRUE(ok["ok"].boolean);
    EXPECT_EQ(ok["frames"].number, 100);
    EXPECT_EQ(ok["rate"].number, 44100);
    EXPECT_EQ(ok["tap_total"].number, 300);
    // Python prints channels, bytes per sample, rate and frames, followed by its own newline.
    EXPECT_EQ(python_wave_summary((dir_.path() / "out.wav").string()), "2 2 44100 100\n");
    EXPECT_EQ(ask("{\"cmd\":\"audio_wav\",\"path\":\"all.wav\"}")["frames"].number, 300);

    // Outside the folder: refused, nothing written.
    test_support::TempDir outside;
    const std::filesystem::path victim = outside.path() / "victim.wav";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // any command runs.
    std::ofstream(victim) << "keep";
    // Two ways out of the folder: a step to the parent and an absolute path. The second names an
    // existing file, whose content is checked at the end.
    for (const std::string& name : {std::string("../x.wav"), victim.string()}) {
        const Json refused = ask("{\"cmd\":\"audio_wav\",\"path\":\"" + name + "\"}");
        EXPECT_FALSE(refused["ok"].boolean) << name;
    }
    // A link that leads out of the folder is refused too; what it points to keeps its content.
    std::filesystem::create_symlink(victim, dir_.path() / "link.wav");
    EXPECT_FALSE(ask("{\"cmd\":\"audio_wav\",\"path\":\"link.wav\"}")["ok"].boolean);
    std::ifstream kept(victim);
    std::string content;
    kept >> content;
    EXPECT_EQ(content, "keep");
    // No temporary file is left behind.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
}

}  // namespace

namespace {

std::string output_file_text(const std::filesystem::path& path)
{
    // Returns the first line without its newline, or an empty text when the file cannot be opened.
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The writer on its own: whole replacement or nothing, in folders that exist inside the
// diagnostics folder only.
TEST_F(DeviceCommands, OutputFileReplacesWholeOrLeavesTheOldFile)
{
    std::filesystem::create_directory(dir_.path() / "sub");
    std::ofstream(dir_.path() / "sub" / "a.txt") << "old";
    const char* error = nullptr;
    {
        // The inner scope ends the writer's life before commit. What was written must vanish with
        // it, leaving the old content in place.
        DebugOutputFile unfinished;
        ASSERT_TRUE(unfinished.open("sub/a.txt", &error)) << error;
        ASSERT_TRUE(unfinished.write("new", 3));
    }  // dropped without commit
    EXPECT_EQ(output_file_text(dir_.path() / "sub" / "a.txt"), "old");
    DebugOutputFile file;
    // A backslash separates folders as a slash does, so this names the same file as above.
    ASSERT_TRUE(file.open("sub\\a.txt", &error)) << error;
    ASSERT_TRUE(file.write("new", 3));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(output_file_text(dir_.path() / "sub" / "a.txt"), "new");
    // The reported path is the resolved one. The comparison has to follow the commit, since
    // canonical needs the file to exist.
    EXPECT_EQ(file.path(), std::filesystem::canonical(dir_.path() / "sub" / "a.txt").string());
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "sub")) {
        (void)entry;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left";

    // The writer does not create folders. The path rule alone accepts names below a missing
    // folder, so this failure comes from opening the file and carries a different message from the
    // refusal below.
    EXPECT_FALSE(file.open("missing/a.txt", &error));
    EXPECT_STREQ(error, "cannot write file");
    EXPECT_FALSE(file.open("../a.txt", &error));
    EXPECT_STREQ(error, kDebugPathRefused);
    // A folder swapped for a link to elsewhere once the file is open does not redirect it.
    test_support::TempDir elsewhere;
    // The order is the point: the file is opened while "sub" is the real folder, which is then
    // renamed and replaced by a link before anything is written. The commit must land in the
    // folder that was opened, now called "moved". A writer that looked up the path again at commit
    // would put c.txt in the other folder.
    ASSERT_TRUE(file.open("sub/c.txt", &error)) << error;
    std::filesystem::rename(dir_.path() / "sub", dir_.path() / "moved");
    std::filesystem::create_directory_symlink(elsewhere.path(), dir_.path() / "sub");
    ASSERT_TRUE(file.write("c", 1));
    ASSERT_TRUE(file.commit());
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "moved" / "c.txt"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "c.txt"));
}

}  // namespace
