// The preserve writer on a folder that takes no writes: memory stays bounded, evidence is dropped
// with one message, and at shutdown a failing snapshot gets five attempts.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/overlay/capture/capture_fixture.h"

using namespace capture_test;

namespace {

using CapturePreserve = CaptureTest;

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

// One transfer over freshly executed code.
void transfer_over_code()
{
    // Every preserve clears the page's evidence, so the word must be marked again before each
    // transfer; otherwise only the first would queue a snapshot.
    executed(0x40000, true);
    overlay_capture_before_dma(0x40000, 0x800);
}

}  // namespace

// Permissions do not bind root: as root the capture runs in a child that is "nobody".
TEST_F(CapturePreserve, ReadOnlyFolderBoundsTheQueue)
{
    const fs::path folder = dir / "caps";
    fs::create_directories(folder);
    // The parent stays open to all for reading and passing through, so the unprivileged child can
    // reach the folder, which itself refuses writes.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const std::string path = (folder / "overlay_captures.json").string();
    // Giving up root cannot be undone, so it happens in a child. The child's counters die with it,
    // and its findings come back through the exit status.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group has to change first: once the user is no longer root, setgid would be refused.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(3);
        }
        testing::internal::CaptureStderr();
        overlay_capture_set_path(path.c_str());
        activate();
        const uint32_t transfers = CAPTURE_PRESERVE_QUEUE_MAX + 5;
        for (uint32_t i = 0; i < transfers; ++i) {
            transfer_over_code();
        }
        // The stats are read without stopping the writer, so snapshots that cannot be written are
        // still waiting and pending equals the queue's limit.
        const CapturePreserveStats stats = overlay_capture_preserve_stats();
        const std::string err = testing::internal::GetCapturedStderr();
        int code = 0;
        // Each failed check sets its own bit, and six bits fit in an exit status. A wrong drop
        // count together with uncleared evidence gives 2 + 32 = 34.
        code |= stats.queued == CAPTURE_PRESERVE_QUEUE_MAX ? 0 : 1 << 0;
        code |= stats.dropped == 5 ? 0 : 1 << 1;
        code |= stats.pending == CAPTURE_PRESERVE_QUEUE_MAX ? 0 : 1 << 2;
        // Five snapshots are dropped but the message may appear just once, and the next check
        // allows no other error line.
        code |= count_of(err, "dropping further overlay evidence") == 1 ? 0 : 1 << 3;
        code |= count_of(err, "kestravin: ERROR: ") == 1 ? 0 : 1 << 4;
        // Here a set bit is the failure: evidence is cleared even when its snapshot was dropped.
        code |= bit(g_dirty_ram_exec_pc_bitmap, 0x40000) ? 1 << 5 : 0;
        // Leaves at once, without exit handlers or the remaining tests, which belong to the
        // parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 queued, 2 dropped, 4 pending, 8/16 message, 32 not cleared";
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(CapturePreserve, ShutdownGivesAFailingSnapshotFiveAttempts)
{
    // The folder "missing" is never created, so each write fails, even for root.
    const std::string path = (dir / "missing" / "overlay_captures.json").string();
    ASSERT_EQ(overlay_capture_set_path(path.c_str()), 1);
    activate();
    testing::internal::CaptureStderr();
    transfer_over_code();
    preserve_writer_stop();
    const std::string err = testing::internal::GetCapturedStderr();
    const CapturePreserveStats stats = overlay_capture_preserve_stats();
    EXPECT_EQ(stats.queued, 1u);
    // "failed" counts attempts and "abandoned" counts snapshots: one snapshot tried five times
    // gives 5 and 1, and nothing stays pending.
    EXPECT_EQ(stats.failed, 5u);
    EXPECT_EQ(stats.abandoned, 1u);
    EXPECT_EQ(stats.pending, 0u);
    EXPECT_EQ(count_of(err, "kestravin: ERROR: outgoing overlay snapshot could not be retained after shutdown "
                            "retries\n"),
              1);
}

TEST_F(CapturePreserve, EveryPreserveIsWrittenAndStoredOnce)
{
    ASSERT_EQ(overlay_capture_set_path(capture_path.c_str()), 1);
    activate();
    // RAM does not change between the rounds, so three snapshots are written with equal bytes and
    // share one store entry.
    for (int i = 0; i < 3; ++i) {
        transfer_over_code();
    }
    preserve_writer_stop();
    const CapturePreserveStats stats = overlay_capture_preserve_stats();
    EXPECT_EQ(stats.queued, 3u);
    EXPECT_EQ(stats.written, 3u);
    EXPECT_EQ(stats.dropped, 0u);
    EXPECT_EQ(names_in(dir / "overlay_captures.json.d").size(), 1u) << "three identical captures";
}
