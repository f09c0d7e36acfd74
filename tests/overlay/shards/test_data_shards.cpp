// Data shards: inert unless armed; a recorded call persisted, loaded and replayed; what poisons a
// recording; and shard files that lie about their sizes refused without harm.
#include <gtest/gtest.h>

#include "cdrom/crc32.h"
#include "overlay/data_shards.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "tests/support/temp_files.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t SHARD_KEY = 0x80031234;

// Each test starts from a reset shard module, zeroed RAM and scratchpad, and a CPU state that
// looks like a call in progress.
class DataShards : public ::testing::Test {
protected:
    void SetUp() override
    {
        ds_reset_for_test();
        clear_memory();
        ds_init(dir.path().c_str(), "GAME01");
        // Registers 4 to 7 carry the arguments 1, 2, 3, 4. ShardFile writes the same four words
        // into its header, so a file it builds matches a call made with this state.
        ctx.gpr[4] = 1;
        ctx.gpr[5] = 2;
        ctx.gpr[6] = 3;
        ctx.gpr[7] = 4;
        ctx.gpr[29] = 0x801FFF00;
        ctx.gpr[31] = 0x80010040;
    }
    void TearDown() override
    {
        ds_reset_for_test();
        clear_memory();
    }
    static void clear_memory()
    {
        std::memset(memory_get_ram_ptr(), 0, 0x200000);
        std::memset(memory_get_scratchpad_ptr(), 0, 0x400);
    }
    fs::path shard_dir() const { return dir / "GAME01" / "datashards"; }

    // A call that reads RAM 0x1000..3 and scratchpad 0x10..11 and writes RAM 0x2000..3.
    void record_call()
    {
        uint8_t* ram = memory_get_ram_ptr();
        std::memcpy(ram + 0x1000, "\x11\x22\x33\x44", 4);
        memory_get_scratchpad_ptr()[0x10] = 0x55;
        // A result of 0 tells the caller to run the function itself. With shards enabled and no
        // match on disk, the same call also opens a recording.
        ASSERT_EQ(psx_datashard_enter(&ctx, SHARD_KEY), 0);
        ASSERT_EQ(g_ds_recording, 1);
        ds_note_read(0x80001000, 4);
        // The range covers 0x10 and 0x11. Only the first was set, so the recorded bytes are 0x55
        // and 0x00.
        ds_note_read(0x1F800010, 2);
        ds_note_read(0xBFC00100, 4);  // BIOS ROM: not an input that can change
        // The write is noted before its bytes are stored, yet the shard file must hold AA BB CC
        // DD. The content therefore has to be collected after the note, not during it.
        ds_note_write(0x80002000, 4);
        std::memcpy(ram + 0x2000, "\xAA\xBB\xCC\xDD", 4);
        ds_note_read(0x80002000, 4);  // reads its own write: not an input
        ctx.gpr[2] = 0x77;
        ctx.hi = 0x1234;
        // The return closes the recording and writes the shard file, so the results in gpr[2] and
        // hi must be set before it.
        psx_datashard_ret(&ctx);
        ASSERT_EQ(g_ds_recording, 0);
    }

    test_support::TempDir dir;
    CPUState ctx{};
};

// Appends the word low byte first: 0x80031234 becomes 34 12 03 80.
void put_word(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// A shard file: header words at 16/20/24/28 as given, then the ranges and bytes.
struct ShardFile {
    // The defaults form a consistent file: one read range of 4 bytes at 0x1000 and one write range
    // of 2 bytes at 0x200020. Offsets from 0x200000 up mean the scratchpad, which follows the 2 MB
    // of RAM, so that write lands at scratchpad 0x20.
    uint32_t magic = DS_MAGIC;
    uint32_t key = SHARD_KEY;
    // Range counts and byte totals are stored apart from the vectors below, so a test can make the
    // header disagree with what follows it.
    uint32_t nr = 1, nw = 1, br = 4, bw = 2;
    std::vector<uint32_t> ranges = {0x1000, 4};
    std::vector<uint8_t> read_bytes = {9, 8, 7, 6};
    std::vector<uint32_t> writes = {0x200020, 2};
    std::vector<uint8_t> write_bytes = {0xEE, 0xFF};

    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> out;
        // Twelve words make up the first 48 bytes. The last four are the argument registers.
        for (uint32_t v : {magic, key, 0u, 0u, nr, nw, br, bw, 1u, 2u, 3u, 4u}) {
            put_word(out, v);
        }
        for (uint32_t r = 0; r < DS_RESULT_REGS; ++r) {
            put_word(out, 0x100 + r);
        }
        for (uint32_t v : ranges) {
            put_word(out, v);
        }
        out.insert(out.end(), read_bytes.begin(), read_bytes.end());
        for (uint32_t v : writes) {
            put_word(out, v);
        }
        out.insert(out.end(), write_bytes.begin(), write_bytes.end());
        return out;
    }
};

}  // namespace

TEST_F(DataShards, InertUntilArmed)
{
    // The folder is created by ds_init, before shards are enabled.
    EXPECT_TRUE(fs::is_directory(shard_dir()));
    EXPECT_EQ(psx_datashard_enter(&ctx, SHARD_KEY), 0) << "disabled";
    // A port read or a DMA write would poison an open recording. Here none is open, so the poison
    // counters below must stay at zero.
    ds_note_read(0x1F801070, 4);
    ds_note_write(0x80001000, 4);
    ds_note_dma_write();
    char json[1024];
    ASSERT_GT(ds_stats_json(json, sizeof json), 0);
    EXPECT_STREQ(json, "\"enabled\":0,\"enters\":0,\"replays\":0,\"captures_armed\":0,\"captures_ok\":0,"
                       "\"captures_poisoned\":0,\"verify_fail\":0,\"shards\":0,\"bytes_replayed\":0,\"cyc_credited\":0,"
                       "\"recording\":0,\"last_key\":\"0x00000000\",\"last_poison_key\":\"0x00000000\","
                       "\"poison_mmio\":0,\"poison_dma\":0,\"poison_thread\":0,\"poison_budget\":0,\"poison_stale\":0");
}

TEST_F(DataShards, FolderOnlyForAUsableGameId)
{
    // An empty name, a parent path, a separator, a lone dot and a space must each leave the shard
    // folder unset.
    for (const char* id : {"", "../up", "a/b", ".", "sp ace"}) {
        ds_reset_for_test();
        ds_init(dir.path().c_str(), id);
        EXPECT_STREQ(ds_dir(), "") << id;
    }
    ds_init(nullptr, "GAME01");
    EXPECT_STREQ(ds_dir(), "");
    // Joining the root with "../up" would have created this sibling of the temporary folder.
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "up"));
}

TEST_F(DataShards, RecordedCallIsPersistedLoadedAndReplayed)
{
    ds_set_enabled(1);
    record_call();
    const std::vector<fs::path> files = [&] {
        std::vector<fs::path> f;
        for (const auto& e : fs::directory_iterator(shard_dir())) {
            f.push_back(e.path());
        }
        return f;
    }();
    ASSERT_EQ(files.size(), 1u);
    // The inputs follow each other in range order: four bytes from RAM, then two from the
    // scratchpad. The ROM read and the read of the call's own write contribute nothing. The CRC of
    // these six bytes is the second half of the file name.
    const uint8_t read_bytes[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x00};
    char name[32];
    std::snprintf(name, sizeof name, "%08X_%08X.dss", SHARD_KEY, crc32_compute(read_bytes, 6));
    EXPECT_EQ(files[0].filename().string(), name);
    ShardFile expect;
    expect.nr = 2;
    expect.nw = 1;
    expect.br = 6;
    expect.bw = 4;
    // Scratchpad address 0x1F800010 is stored as offset 0x200010.
    expect.ranges = {0x1000, 4, 0x200010, 2};
    expect.read_bytes.assign(read_bytes, read_bytes + 6);
    expect.writes = {0x2000, 4};
    expect.write_bytes = {0xAA, 0xBB, 0xCC, 0xDD};
    std::vector<uint8_t> file = test_support::read_bytes(files[0]);
    ASSERT_EQ(file.size(), expect.bytes().size());
    // The comparison skips the result registers, because ShardFile fills them with made-up values.
    // Only the low byte of r2 is checked on its own, one word into that block.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 48, expect.bytes().begin()));
    EXPECT_EQ(file[48 + 4], 0x77) << "r2";
    EXPECT_TRUE(std::equal(file.begin() + 124, file.end(), expect.bytes().begin() + 124));

    // A later run loads it from its file and replays it instead of the call.
    ds_reset_for_test();
    // The reset drops the shards held in memory, so a replay after this can only come from the
    // file.
    ds_init(dir.path().c_str(), "GAME01");
    ds_set_enabled(1);
    // Clearing the output shows that the replay restores it. The input bytes stay as they were
    // recorded, or the shard would not match.
    std::memset(memory_get_ram_ptr() + 0x2000, 0, 4);
    CPUState fresh = ctx;
    fresh.gpr[2] = 0;
    fresh.hi = 0;
    EXPECT_EQ(psx_datashard_enter(&fresh, SHARD_KEY), 1);
    EXPECT_EQ(std::memcmp(memory_get_ram_ptr() + 0x2000, "\xAA\xBB\xCC\xDD", 4), 0);
    EXPECT_EQ(fresh.gpr[2], 0x77u);
    EXPECT_EQ(fresh.hi, 0x1234u);
    // A replay also sets pc to the return address, as if the function had run and returned.
    EXPECT_EQ(fresh.pc, ctx.gpr[31]);
    EXPECT_EQ(ds_stats().replays, 1u);
    EXPECT_EQ(ds_stats().bytes_replayed, 4u);

    // Other arguments, or an input byte that changed, run the call again.
    fresh.gpr[7] = 5;
    EXPECT_EQ(psx_datashard_enter(&fresh, SHARD_KEY), 0);
    // This closes the recording that the miss just opened, so the next enter does not arrive
    // inside it.
    psx_datashard_ret(&fresh);
    fresh.gpr[7] = 4;
    memory_get_scratchpad_ptr()[0x10] = 0x56;
    EXPECT_EQ(psx_datashard_enter(&fresh, SHARD_KEY), 0);
    // Two misses but one verify failure: the count stays at 1 across the changed argument and the
    // changed input byte.
    EXPECT_EQ(ds_stats().verify_fail, 1u);
    EXPECT_EQ(g_ds_recording, 1);
}

TEST_F(DataShards, WhatPoisonsARecording)
{
    struct Case {
        const char* name;
        std::function<void(CPUState*)> during;
        // A pointer to member lets one loop check a different counter for each case.
        uint32_t DataShardStats::*counter;
    };
    const std::vector<Case> cases = {
        {"I/O port", [](CPUState*) { ds_note_read(0x1F801070, 4); }, &DataShardStats::poison_mmio},
        {"expansion write", [](CPUState*) { ds_note_write(0x1F000000, 2); }, &DataShardStats::poison_mmio},
        {"DMA", [](CPUState*) { ds_note_dma_write(); }, &DataShardStats::poison_dma},
        {"thread switch", [](CPUState*) { ds_note_thread_switch(); }, &DataShardStats::poison_thread},
        {"same key again",
         [](CPUState* c) {
             // The nested call gets a copy, so the outer call's registers stay untouched.
             CPUState other = *c;
             psx_datashard_enter(&other, SHARD_KEY);
         },
         &DataShardStats::poison_stale},
        {"over budget",
         [](CPUState*) {
             // Notes every word of RAM as read and then as written, plus one scratchpad word. Many
             // notes may follow the one that exceeds the budget, but the counter must still end at
             // 1.
             for (uint32_t a = 0; a < 0x200000; a += 4) {
                 ds_note_read(0x80000000 + a, 4);
             }
             for (uint32_t a = 0; a < 0x200000; a += 4) {
                 ds_note_write(0x80000000 + a, 4);
             }
             ds_note_write(0x1F800000, 4);
         },
         &DataShardStats::poison_budget},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ds_reset_for_test();
        ds_init(dir.path().c_str(), "GAME01");
        ds_set_enabled(1);
        ASSERT_EQ(psx_datashard_enter(&ctx, SHARD_KEY), 0);
        ds_note_read(0x80001000, 4);
        c.during(&ctx);
        psx_datashard_ret(&ctx);
        const DataShardStats s = ds_stats();
        EXPECT_EQ(s.*c.counter, 1u);
        EXPECT_EQ(s.captures_poisoned, 1u);
        EXPECT_EQ(s.last_poison_key, SHARD_KEY);
        EXPECT_EQ(s.shards, 0u);
        EXPECT_EQ(g_ds_recording, 0);
    }
    // The loop leaves the folder alone between cases, so one check at the end catches a file
    // written by any of them.
    EXPECT_TRUE(fs::is_empty(shard_dir()));
}

// Every count and range in a shard file is bounded before it is used: none of these files is
// loaded, replayed or allowed to touch memory outside the machine.
TEST_F(DataShards, MalformedShardFilesAreRefused)
{
    struct Mutation {
        const char* name;
        std::function<void(ShardFile&)> change;
        size_t truncate = 0;  // bytes cut from the end
    };
    // The unchanged entry is the control: it must load, so a refusal elsewhere comes from the
    // mutation. Memory ends at 0x200400, that is 2 MB of RAM plus 1 KB of scratchpad. A read of 4
    // at 0x2003FE would reach 0x200402. A start of 0xFFFFFFFE plus 4 wraps to 2 in 32 bits, which
    // a check on the sum alone would accept.
    const std::vector<Mutation> mutations = {
        {"valid", [](ShardFile&) {}},
        {"bad magic", [](ShardFile& f) { f.magic = 0x32534450; }},
        {"other key", [](ShardFile& f) { f.key = SHARD_KEY + 4; }},
        {"read range past the end", [](ShardFile& f) { f.ranges = {0x200400, 4}; }},
        {"read range over the end", [](ShardFile& f) { f.ranges = {0x2003FE, 4}; }},
        {"read range start wraps", [](ShardFile& f) { f.ranges = {0xFFFFFFFE, 4}; }},
        {"write range over the end", [](ShardFile& f) { f.writes = {0x2003FF, 2}; }},
        {"write range huge", [](ShardFile& f) { f.writes = {0, 0xFFFFFFFF}; }},
        {"lengths disagree with the total", [](ShardFile& f) { f.ranges = {0x1000, 3}; }},
        {"huge read range count", [](ShardFile& f) { f.nr = 0xFFFFFFFF; }},
        {"huge write byte total", [](ShardFile& f) { f.bw = 0x7FFFFFFF; }},
        {"read range count past the file", [](ShardFile& f) { f.nr = 0x1000; }},
        {"write bytes cut short", [](ShardFile&) {}, 1},
        {"header only", [](ShardFile&) {}, 20},
        {"half a header", [](ShardFile&) {}, 100},
    };
    for (const Mutation& m : mutations) {
        SCOPED_TRACE(m.name);
        ds_reset_for_test();
        clear_memory();
        fs::remove_all(shard_dir());
        // Must follow the removal above, because it creates the folder the file is written to.
        ds_init(dir.path().c_str(), "GAME01");
        ds_set_enabled(1);
        ShardFile f;
        m.change(f);
        std::vector<uint8_t> bytes = f.bytes();
        bytes.resize(bytes.size() - std::min(m.truncate, bytes.size()));
        // The name carries SHARD_KEY in every case, so for "other key" only the header disagrees.
        test_support::write_bytes(shard_dir() / "80031234_00000000.dss", bytes);
        // These are the default read bytes, so a well-formed file matches memory and a refusal
        // cannot be blamed on changed input.
        std::memcpy(memory_get_ram_ptr() + 0x1000, "\x09\x08\x07\x06", 4);

        const bool valid = std::string(m.name) == "valid";
        EXPECT_EQ(psx_datashard_enter(&ctx, SHARD_KEY), valid ? 1 : 0);
        EXPECT_EQ(ds_stats().shards, valid ? 1u : 0u);
        EXPECT_EQ(memory_get_scratchpad_ptr()[0x20], valid ? 0xEE : 0x00);
        // A refused file leaves a recording open, since the call then counts as a miss. This ends
        // it before the next case.
        psx_datashard_ret(&ctx);
    }
}
