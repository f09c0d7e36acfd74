// Requests and the poll on a whole machine: saves at a resumable PC or deferred, loads that
// resume the guest through the scheduler's jump, and loads that are refused without changing
// anything.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/psx_scheduler.h"
#include "runtime/recompiled/boot_state.h"
#include "savestate/savestate.h"
#include "savestate/state_digest.h"
#include "tests/runtime/recompiled/boot_state/machine.h"
#include "tests/savestate/fake_savestate_neighbours.h"
#include "tests/support/fake_host_clock.h"
#include "tests/support/temp_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

using test_support::FakeHostClock;

// Stores the value low byte first, so 0x80010004 becomes 04 00 01 80. There is no bounds check:
// the caller must leave four bytes from `at` on.
void put_le32_at(std::vector<uint8_t>& v, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        v[at + size_t(i)] = uint8_t(value >> (8 * i));
    }
}

// The frontend hooks are lambdas without captures, so what they see goes into these globals. SetUp
// clears them for each test.
std::vector<std::string> g_notices;
int g_loaded_hooks = 0;
int g_cdrom_post_loads = 0;

// A request only stages work, and poll() then carries it out on `ctx`. The tests read the outcome
// from the pending flag, the notices, the captured stderr, the slot files and the machine digest.
// SetUp builds a machine that has run one frame and stands at a PC where the guest can resume.
class Poll : public ::testing::Test {
protected:
    void SetUp() override
    {
        savestate_reset_for_test();
        fake_savestate::reset();
        g_notices.clear();
        g_loaded_hooks = g_cdrom_post_loads = 0;
        FakeHostClock::install(1000, 1000, 0);  // milliseconds, standing still until moved
        savestate_set_frontend_hooks([] { ++g_loaded_hooks; },
                                     [](int is_load, int slot, int ok) {
                                         g_notices.push_back(std::string(is_load ? "load " : "save ") +
                                                             std::to_string(slot) + (ok ? " ok" : " failed"));
                                     });
        savestate_set_cdrom_post_load([] { ++g_cdrom_post_loads; });
        // Loads are refused when this variable is 0, and another test sets it to 0, so it is
        // removed before the scheduler is reset.
        unsetenv("PSX_HLE_SCHEDULER");
        psx_scheduler_reset();  // PSX_HLE_SCHEDULER read again
        psx_hle_scheduler_set_default(1);
        machine_init(&ctx);
        program_setup(&ctx, 0xBEEFu);
        program_run_frames(&ctx, 1);
        // A resumable address that the tests recognise later: saves without a hint fall back to
        // it.
        ctx.pc = 0x80012340u;
        savestate_configure(tmp.path().c_str(), TEST_BIOS, TEST_ENTRY, "openbios", 0);
    }
    void TearDown() override { savestate_reset_for_test(); }

    // Runs one poll; true when it resumed the guest through the scheduler's jump.
    bool poll(uint32_t hint)
    {
        // A load that succeeds does not return from savestate_poll(). The fake resume jumps to
        // g_resume_jump, setjmp() returns a second time with a non-zero value, and the function
        // answers true.
        fake_savestate::g_resume_armed = true;
        if (setjmp(fake_savestate::g_resume_jump) == 0) {
            savestate_poll(&ctx, hint);
            // The jump buffer is valid only while this function is running, so the fake is
            // disarmed before the normal return.
            fake_savestate::g_resume_armed = false;
            return false;
        }
        return true;
    }

    std::string status()
    {
        // The text is a run of JSON members without the enclosing braces, as the expected strings
        // below show.
        char buf[256];
        savestate_status_json(buf, sizeof buf);
        return buf;
    }

    std::string slot_path(int slot)
    {
        char buf[1024];
        // An empty string stands for a refused path, so a comparison with a real path fails
        // plainly.
        return savestate_slot_path(slot, buf, sizeof buf) ? buf : "";
    }

    TempDir tmp;
    CPUState ctx{};
};

TEST_F(Poll, SaveWithoutAHintUsesTheContextPcAndLoadResumesThere)
{
    ASSERT_EQ(savestate_request_save(4), 1);
    EXPECT_EQ(savestate_pending(), 1);
    testing::internal::CaptureStderr();
    // A hint of 0 means that the caller knows no PC, so the save has to take ctx.pc.
    EXPECT_FALSE(poll(0));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: slot 4 resume_pc was 0 — using fallback pc=0x80012340\n"), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: SAVED slot 4 @ pc=0x80012340 -> " + slot_path(4) + "\n"), std::string::npos) << err;
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_last_save_pc(), 0x80012340u);
    EXPECT_EQ(savestate_slot_exists(4), 1);
    // The test asks for no thumbnail: a successful save captures one itself.
    EXPECT_TRUE(fs::exists(tmp / "openbios" / "state_80010000_slot04.thumb"));
    EXPECT_EQ(status(), "\"generation\":1,\"pending\":0,\"last_ok\":1,\"last_op\":\"save\",\"last_slot\":4");
    // Two digests are kept, the test's own and the one of the netplay core, so the restored
    // machine is compared by both.
    const Digest saved = machine_digest(&ctx);
    StateDigestParts saved_parts;
    netplay_core_digest_parts(&ctx, &saved_parts);

    // Moves the machine and its PC away from the saved state. Without this the equal digests at
    // the end would prove nothing, and the assertion below makes sure of the difference.
    program_run_frames(&ctx, 2);
    ctx.pc = 0x80099990u;
    ASSERT_NE(machine_digest(&ctx), saved);

    ASSERT_EQ(savestate_request_load(4), 1);
    testing::internal::CaptureStderr();
    // The hint differs from both the saved PC and the current one, so resuming at 0x80012340 shows
    // that the address came from the file.
    ASSERT_TRUE(poll(0x80055550u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("savestate: LOADED slot 4 -> resuming pc=0x80012340"),
              std::string::npos);
    EXPECT_EQ(fake_savestate::g_resumed_pc, 0x80012340u);
    EXPECT_EQ(g_cdrom_post_loads, 1);
    EXPECT_EQ(g_loaded_hooks, 1);
    EXPECT_EQ(g_notices, (std::vector<std::string>{"save 4 ok", "load 4 ok"}));
    // Taking the flag clears it, so a completed load is reported to one caller once.
    EXPECT_EQ(savestate_take_load_completed(), 1);
    EXPECT_EQ(savestate_take_load_completed(), 0);
    EXPECT_EQ(status(), "\"generation\":2,\"pending\":0,\"last_ok\":1,\"last_op\":\"load\",\"last_slot\":4");

    // The restored machine is the saved one.
    StateDigestParts parts;
    netplay_core_digest_parts(&ctx, &parts);
    EXPECT_EQ(parts.combined, saved_parts.combined);
    EXPECT_EQ(machine_digest(&ctx), saved);
}

TEST_F(Poll, ASaveWithoutASafePcIsDeferredAndFailsAfterTwoSeconds)
{
    // All places a save may take its PC from are made unusable: the hint is 0, the context PC is 0
    // and register 31, the return address, points at an exception vector.
    ctx.pc = 0;
    ctx.gpr[31] = 0x80000080u;  // an exception vector is no place to resume
    ASSERT_EQ(savestate_request_save(1), 1);
    // A save and a load can wait together. The load must not overtake the save, or the save would
    // record the loaded machine.
    ASSERT_EQ(savestate_request_load(2), 1);

    testing::internal::CaptureStderr();
    EXPECT_FALSE(poll(0));
    // The window is 2000 ms from the first deferral, so at 1999 ms the save is still waiting.
    FakeHostClock::now += 1999;
    EXPECT_FALSE(poll(0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: deferring slot 1 — no safe resume PC (hint=0x00000000 cpu=0x00000000"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("LOAD"), std::string::npos) << "the load waits behind the deferred save";
    // A flag, not a count: two requests are waiting here.
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_EQ(g_notices.size(), 0u);

    // Another slot restarts the window.
    ASSERT_EQ(savestate_request_save(3), 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(poll(0));
    FakeHostClock::now += 1999;
    // 3998 ms after slot 1 was first deferred but 1999 ms after slot 3 was, so the window must
    // count from the newer request.
    EXPECT_FALSE(poll(0));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("deferring slot 3"), std::string::npos);
    EXPECT_EQ(g_notices.size(), 0u);

    // Reaches exactly 2000 ms for slot 3, which is where waiting turns into failure.
    FakeHostClock::now += 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(poll(0));  // the save fails, then the load behind it runs (and finds no slot 2)
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 3 — no safe resume PC ("), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED slot 2 " + slot_path(2)), std::string::npos) << err;
    EXPECT_EQ(g_notices, (std::vector<std::string>{"save 3 failed", "load 2 failed"}));
    // Each kind of failure has its own flag, so the failed load does not hide the failed save.
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(savestate_slot_exists(3), 0);
    EXPECT_EQ(savestate_pending(), 0);
    // The generation counts finished operations, not requests: three were made, but the replaced
    // save has no outcome, which leaves 2. The operation and slot follow the latest request, the
    // save to slot 3, although the load finished after it.
    EXPECT_EQ(status(), "\"generation\":2,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\",\"last_slot\":3")
        << "the last request";
}

TEST_F(Poll, RefusedLoadsLeaveTheMachineExactlyAsItWas)
{
    ASSERT_EQ(savestate_request_save(0), 1);
    testing::internal::CaptureStderr();
    poll(0x80012340u);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> good = read_bytes(slot_path(0));
    // Moves the machine on from what the file holds, so that even a partly applied image would
    // change the digest.
    program_run_frames(&ctx, 1);
    const Digest before = machine_digest(&ctx);

    // Images that are whole (sealed again after the edit) but wrong inside, and damaged files.
    Image parsed = image_parse(good);
    // Points into `parsed`, so it is good only until `parsed` is assigned again below.
    ImageSection* ram = image_find(parsed, BOOT_STATE_RAM);
    ASSERT_NE(ram, nullptr);
    ASSERT_EQ(ram->encoding, 1u) << "RAM is compressed";
    // Damages the compressed stream while image_build() seals the result afresh. The checksum then
    // matches, and the fault must be found by unpacking the section.
    ram->payload[ram->payload.size() - 1] ^= 0x10;
    const std::vector<uint8_t> bad_stream = image_build(parsed);
    parsed = image_parse(good);
    // The entry address is the fourth word of the header, after magic, version and BIOS checksum,
    // hence offset 12.
    put_le32_at(parsed.header, 12, TEST_ENTRY + 4);
    const std::vector<uint8_t> foreign = image_build(parsed);  // another game's entry
    parsed = image_parse(good);
    // The dirty pages are the last section, so dropping it leaves a well-formed image that lacks a
    // required part.
    parsed.sections.pop_back();
    const std::vector<uint8_t> no_dirty_pages = image_build(parsed);
    // Cuts off the trailer along with some data, so the end marker is gone.
    const std::vector<uint8_t> truncated(good.begin(), good.end() - 100);
    std::vector<uint8_t> flipped = good;
    // This copy is not sealed again, so the checksum has to catch the change.
    flipped[good.size() / 2] ^= 0x08;

    // The pairs hold pointers to the vectors above, which must outlive the loop. The texts are the
    // beginnings of the expected reasons, since some go on with values that vary.
    const std::pair<const std::vector<uint8_t>*, std::string> cases[] = {
        {&truncated, "cut_short(no end marker)"},
        {&flipped, "damaged(checksum "},
        {&bad_stream, "section 2 (RAM): the compressed data "},
        {&foreign, "entry=80010004(want 80010000)"},
        {&no_dirty_pages, "no section 14 (dirty pages)"},
    };
    for (const auto& [bad, reason] : cases) {
        SCOPED_TRACE(reason);
        write_bytes(slot_path(0), *bad);
        ASSERT_EQ(savestate_request_load(0), 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(poll(0x80012340u));
        const std::string err = testing::internal::GetCapturedStderr();
        // rfind() with position 0 tests for a prefix: the reject line must be the first output,
        // not just appear somewhere.
        EXPECT_EQ(err.rfind("boot_state: reject — " + reason, 0), 0u) << err;
        EXPECT_NE(err.find("\nsavestate: LOAD FAILED slot 0 " + slot_path(0) + "\n"), std::string::npos) << err;
        EXPECT_EQ(machine_digest(&ctx), before);
        EXPECT_EQ(savestate_take_load_failed(), 1);
    }

    // An image whose PC the guest cannot resume at is refused before anything is applied.
    CPUState other = ctx;
    // `other` supplies an image that is valid apart from its PC.
    program_run_frames(&other, 1);
    other.pc = 0x80000080u;
    void* image = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(boot_state_save_buffer(&other, TEST_BIOS, TEST_ENTRY, &image, &size), 1);
    // Taken afresh, since running `other` may have moved parts of the machine that are not in
    // CPUState.
    const Digest before_blob = machine_digest(&ctx);
    ASSERT_EQ(savestate_request_load_blob_protocol(image, size), 1);
    // Freed before the poll, so the request must have its own copy of the bytes.
    std::free(image);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(poll(0x80012340u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "savestate: LOAD FAILED slot 0 — resume pc=0x80000080 (null/undispatchable) [blob]\n"),
              std::string::npos);
    EXPECT_EQ(machine_digest(&ctx), before_blob);
    // Covers the whole test: none of the refused loads reached the resume.
    EXPECT_EQ(fake_savestate::g_resumes, 0);
}

// One flipped bit anywhere in a slot file (header, section headers, stored and compressed
// payloads, the trailer) and the load is refused with its reason, before anything is applied.
TEST_F(Poll, AFlippedBitAnywhereInASlotFileIsRefusedWithItsReason)
{
    ASSERT_EQ(savestate_request_save(0), 1);
    testing::internal::CaptureStderr();
    poll(0x80012340u);
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> good = read_bytes(slot_path(0));
    program_run_frames(&ctx, 1);
    const Digest before = machine_digest(&ctx);

    const Image parsed = image_parse(good);
    // Offsets 4, 8 and 12 are the version, BIOS and entry words, and 35 is the last byte of the
    // 36-byte header. The final three lie just before the trailer, on the first byte of the end
    // marker and on the last byte of the file.
    std::vector<size_t> offsets = {4, 8, 12, 28, 35, good.size() / 2, good.size() - 9, good.size() - 8,
                                   good.size() - 1};
    for (const ImageSection& sec : parsed.sections) {
        offsets.push_back(sec.offset);                              // its id
        // A section's payload starts 16 bytes after the section does. A section at 36 with a
        // payload of 10 bytes gives 36 + 16 + 5 = 57.
        offsets.push_back(sec.offset + 16 + sec.payload.size() / 2);  // inside its payload
    }
    size_t stored_payloads = 0;
    for (const ImageSection& sec : parsed.sections) {
        stored_payloads += sec.encoding == 0 ? 1 : 0;
    }
    // Makes sure that the offsets reach payloads stored as they are, and not just compressed ones.
    ASSERT_GT(stored_payloads, 2u) << "small sections are stored as they are";

    for (size_t at : offsets) {
        SCOPED_TRACE(at);
        std::vector<uint8_t> bad = good;
        // The bit varies with the offset, so different bit positions are tried: offset 12 flips
        // bit 4 and offset 35 flips bit 3.
        bad[at] ^= uint8_t(1u << (at % 8));
        write_bytes(slot_path(0), bad);
        ASSERT_EQ(savestate_request_load(0), 1);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(poll(0x80012340u));
        const std::string err = testing::internal::GetCapturedStderr();
        // A changed version number is not this format's any more; everything else is damage.
        const std::string reason = at >= 4 && at < 8 ? "version=" : at >= good.size() - 8 && at < good.size() - 4
                                                                         ? "cut_short(no end marker)"
                                                                         : "damaged(checksum ";
        // The reason shows the order of the checks. A changed version or end marker also breaks
        // the checksum, yet is reported under its own name, so both are looked at before the
        // checksum.
        EXPECT_EQ(err.rfind("boot_state: reject — " + reason, 0), 0u) << err;
        EXPECT_NE(err.find("savestate: LOAD FAILED slot 0 "), std::string::npos) << err;
        EXPECT_EQ(machine_digest(&ctx), before);
        EXPECT_EQ(fake_savestate::g_resumes, 0);
    }
}

TEST_F(Poll, AFailedSaveSaysWhy)
{
    ASSERT_EQ(savestate_request_save(0), 1);
    testing::internal::CaptureStderr();
    ASSERT_FALSE(poll(0x80012340u));
    testing::internal::GetCapturedStderr();
    const std::vector<uint8_t> first = read_bytes(slot_path(0));

    // The disk is full for this process: files stop growing at 4 KiB.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // The soft limit alone is lowered, so the process may raise it again without special rights.
    small.rlim_cur = 4096;
    // A write past the limit reports "File too large" only while SIGXFSZ is not left at its
    // default action, which would end the process.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    program_run_frames(&ctx, 1);
    ASSERT_EQ(savestate_request_save(0), 1);
    testing::internal::CaptureStderr();
    poll(0x80012340u);
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the checks, because the limit holds for all files the process writes, and a
    // failing check may produce more output.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

    // The whole text is compared, so both lines must appear, in this order and with nothing else:
    // first the cause, then the slot that failed.
    EXPECT_EQ(err, "boot_state: cannot save " + slot_path(0) + " — File too large\n" +
                       "savestate: SAVE FAILED slot 0 @ pc=0x80012340 -> " + slot_path(0) + "\n");
    // The failed save must leave the earlier state of the slot as it was.
    EXPECT_EQ(read_bytes(slot_path(0)), first);
    EXPECT_EQ(savestate_take_save_failed(), 1);
}

TEST_F(Poll, BlobsUpToSixtyFourMebibytes)
{
    // 64 << 20 is 67108864 bytes, and the extra one puts the blob just past the bound. Dropping it
    // again below tests the bound itself.
    std::vector<uint8_t> big((64u << 20) + 1, 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(big.data(), big.size()), 0);
    EXPECT_EQ(savestate_pending(), 0);
    // Zeros are no image, but a request checks just the pointer and the size. The content is
    // judged when the poll loads it.
    EXPECT_EQ(savestate_request_load_blob_protocol(big.data(), big.size() - 1), 1);
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 4), 0);

    // A blob load reports slot 0 and resumes like a slot load.
    void* image = nullptr;
    uint64_t size = 0;
    ASSERT_EQ(boot_state_save_buffer(&ctx, TEST_BIOS, TEST_ENTRY, &image, &size), 1);
    // Replaces the blob of zeros that is still waiting. The single notice at the end shows that
    // the zeros were not loaded as well.
    ASSERT_EQ(savestate_request_load_blob_protocol(image, size), 1);
    std::free(image);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(poll(0x80012340u));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" [blob]\n"), std::string::npos);
    EXPECT_EQ(fake_savestate::g_resumed_pc, 0x80012340u);
    EXPECT_EQ(g_notices, std::vector<std::string>{"load 0 ok"});
}

TEST_F(Poll, RequestsAreRefusedWhereTheyCannotBePerformed)
{
    // Slots run from 0 to 11, so 12 and -1 are the nearest values outside.
    EXPECT_EQ(savestate_request_save(12), 0);
    EXPECT_EQ(savestate_request_load(-1), 0);
    EXPECT_EQ(savestate_pending(), 0);

    // Resets the store alone, which leaves no folder to save to or load from. Both requests are
    // then turned down at once and do not wait to fail in the poll.
    savestate_store_reset_for_test();
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_save(0), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol("x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: not configured\nsavestate: load_blob — not configured\n");
}

TEST_F(Poll, LoadsNeedTheDeterministicScheduler)
{
    setenv("PSX_HLE_SCHEDULER", "0", 1);
    testing::internal::CaptureStderr();
    // Slot 0 has no file here, yet the message names the scheduler: the request is refused before
    // any file is looked for.
    EXPECT_EQ(savestate_request_load(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot load states.\n");
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_request_save(0), 1) << "saving does not need it";
}

TEST_F(Poll, LoadSlotFromTheEnvironment)
{
    struct Case {
        const char* value;
        int staged;   // -1: nothing
        const char* out;
    };
    // Three outcomes: a slot number is staged, an empty value or a number out of range is passed
    // over silently, and text that is not wholly a number, such as 3x, is named in a message.
    const Case cases[] = {
        {"11", 11, "kestravin: PSX_LOAD_SLOT=11 staged\n"},
        {"0", 0, "kestravin: PSX_LOAD_SLOT=0 staged\n"},
        {"12", -1, ""},
        {"-1", -1, ""},
        {"", -1, ""},
        {"abc", -1, "kestravin: PSX_LOAD_SLOT=abc ignored (not a slot number)\n"},
        {"3x", -1, "kestravin: PSX_LOAD_SLOT=3x ignored (not a slot number)\n"},
    };
    for (const Case& c : cases) {
        // Clears the load staged by the case before, which would otherwise still be pending. The
        // reset also drops the configuration, so that is set again before staging.
        savestate_reset_for_test();
        savestate_configure(tmp.path().c_str(), TEST_BIOS, TEST_ENTRY, "openbios", 0);
        setenv("PSX_LOAD_SLOT", c.value, 1);
        testing::internal::CaptureStdout();
        savestate_stage_env_load_slot();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.value;
        // No slot files exist in this folder: staging does not require one, and a missing file
        // would show up at the poll.
        EXPECT_EQ(savestate_pending(), c.staged >= 0 ? 1 : 0) << c.value;
        char buf[256];
        savestate_status_json(buf, sizeof buf);
        if (c.staged >= 0) {
            EXPECT_NE(std::string(buf).find("\"last_slot\":" + std::to_string(c.staged)), std::string::npos);
        }
    }
    // The environment outlives the test, so the variable is removed for those that follow.
    unsetenv("PSX_LOAD_SLOT");
}

}  // namespace
