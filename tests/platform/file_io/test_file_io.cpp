/*
 * Runs whole-file writes and size-limited reads against real files in a fresh TempDir per test. A
 * test seeds the directory, calls file_io_write_atomic, file_io_read_regular or an
 * AtomicFileWriter, then checks content and error codes; many write tests also compare the full
 * listing from entries(), so a temporary left behind fails by name. A writer goes through open,
 * write and commit, and the target keeps its old content until the commit. File size limits and
 * signal handlers belong to the whole process, so the tests that change them partly run in a
 * child.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "platform/file_io.h"
#include "tests/config/config_test_util.h"

using namespace config_test;

namespace {

// Files in `dir` other than the ones named: leftovers of a temporary file would show here.
std::vector<std::string> entries(const fs::path& dir)
{
    // Takes every name directly inside the directory, subdirectories included, and does not
    // descend into them.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to make comparison with a
    // fixed list reliable.
    std::sort(names.begin(), names.end());
    return names;
}

// Does nothing when called; the test only compares its address with the handler found installed
// after a write.
void on_file_size_signal(int) {}

}  // namespace

TEST(FileIo, WriteReplacesContentAndKeepsPermissions)
{
    TempDir dir;
    const fs::path target = dir / "settings.toml";
    ASSERT_TRUE(file_io_write_atomic(target, "first"));
    EXPECT_EQ(read_file(target), "first");
    ::chmod(target.c_str(), 0600);
    // The second write goes to a target already narrowed to 0600, so the mode has to be carried
    // over to the new content rather than come from the defaults for a new file.
    ASSERT_TRUE(file_io_write_atomic(target, std::string(100000, 'x')));
    EXPECT_EQ(read_file(target), std::string(100000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds, leaving just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.toml"});
}

TEST(FileIo, FailedWriteLeavesTheOldFileIntact)
{
    TempDir dir;
    const fs::path target = dir / "card.mcd";
    ASSERT_TRUE(file_io_write_atomic(target, "old content"));

    // The disk "fills up" half-way through the new content.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit drops to 4096. The hard limit stays, because an unprivileged process
    // could not raise it again afterwards.
    struct rlimit limit = {4096, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    int err = 0;
    // 10000 bytes cannot fit under the 4096-byte limit, so the write fails part of the way
    // through.
    EXPECT_FALSE(file_io_write_atomic(target, std::string(10000, 'n'), &err));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    EXPECT_EQ(err, EFBIG);
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"card.mcd"});
}

TEST(FileIo, AFileSizeLimitFailsTheWriteInsteadOfKillingTheProcess)
{
    // Nothing here ignores SIGXFSZ: the writer itself must, or the child dies of the signal.
    TempDir dir;
    const fs::path target = dir / "card.mcd";
    write_file(target, "old content");
    // EXPECT_EXIT runs the block in a child process, so lowering even the hard limit there does
    // not touch this one. Exit code 0 stands for three things at once: the write was refused, the
    // error was EFBIG and the old content survived.
    EXPECT_EXIT(
        {
            struct rlimit limit {};
            limit.rlim_cur = limit.rlim_max = 4096;
            ::setrlimit(RLIMIT_FSIZE, &limit);
            int err = 0;
            const bool ok = file_io_write_atomic(target, std::string(10000, 'n'), &err);
            std::_Exit(!ok && err == EFBIG && read_file(target) == "old content" ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"card.mcd"});

    // A handler the program installed is left as it was.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, on_file_size_signal);
            const bool ok = file_io_write_atomic(target, "x");
            struct sigaction now {};
            ::sigaction(SIGXFSZ, nullptr, &now);
            std::_Exit(ok && now.sa_handler == on_file_size_signal ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(FileIo, StaleTemporariesOfTheSameFileAreRemovedOnTheNextWrite)
{
    TempDir dir;
    // A process id that is surely gone: a child that has been waited for.
    const pid_t gone = fork();
    // _Exit skips destructors and exit handlers, so the child does not delete the directory the
    // parent is still using.
    if (gone == 0) {
        std::_Exit(0);
    }
    ASSERT_GT(gone, 0);
    // Until it is waited for, an exited child remains as a zombie and its process id still exists.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    // The parent process is running and is not this one, so its id stands for another live writer.
    const std::string live = std::to_string(::getppid());
    // A temporary is named after its target, the writer's process id and a number: for process
    // 4242, ".settings.toml.tmp-4242-17".
    const std::vector<std::string> stale = {".settings.toml.tmp-" + dead + "-0", ".settings.toml.tmp-" + dead + "-17"};
    const std::vector<std::string> kept = {
        ".settings.toml.tmp-" + live + "-3",   // a writer that is still running
        ".other.toml.tmp-" + dead + "-0",      // another file's
        ".settings.toml.tmp-" + dead + "-x",   // not our pattern
        ".settings.toml.tmp-" + dead,
        "settings.toml.tmp-" + dead + "-1",
        ".settings.toml.bak",
    };
    for (const std::string& name : stale) {
        write_file(dir / name, "partial");
    }
    for (const std::string& name : kept) {
        write_file(dir / name, "keep");
    }
    fs::create_directory(dir / (".settings.toml.tmp-" + dead + "-5"));   // only files go
    ASSERT_TRUE(file_io_write_atomic(dir / "settings.toml", "new"));
    // What should be left is every kept name, the directory and the new file; the two stale names
    // must be gone.
    std::vector<std::string> expected = kept;
    expected.push_back(".settings.toml.tmp-" + dead + "-5");
    expected.push_back("settings.toml");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(dir.path()), expected);
}

TEST(FileIo, FailedRenameAndAbandonedWriterLeaveNoTrace)
{
    TempDir dir;
    // The rename step fails: a non-empty directory sits where the file should go.
    write_file(dir / "slot/inner", "keep");
    int err = 0;
    EXPECT_FALSE(file_io_write_atomic(dir / "slot", "data", &err));
    // Just a non-zero code is required, since the error for renaming a file onto a directory can
    // differ between systems.
    EXPECT_NE(err, 0);
    EXPECT_EQ(read_file(dir / "slot/inner"), "keep");

    // A writer dropped before commit.
    write_file(dir / "state", "old");
    {
        // The inner scope ends without a commit, so the destructor has to discard the temporary.
        AtomicFileWriter w;
        ASSERT_TRUE(w.open(dir / "state"));
        ASSERT_TRUE(w.write("new"));
    }
    EXPECT_EQ(read_file(dir / "state"), "old");
    // This listing also covers the failed rename above. The extra parentheses stop the comma
    // inside the braces from splitting the macro's arguments.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"slot", "state"}));

    // No directory to put it in.
    EXPECT_FALSE(file_io_write_atomic(dir / "missing/file", "x", &err));
    EXPECT_EQ(err, ENOENT);
}

TEST(FileIo, SymbolicLinkIsWrittenThrough)
{
    TempDir dir;
    write_file(dir / "real.toml", "old");
    fs::create_symlink(dir / "real.toml", dir / "link.toml");
    ASSERT_TRUE(file_io_write_atomic(dir / "link.toml", "new"));
    // Renaming a temporary over the link's own path would have turned it into a regular file, so
    // the default mode must resolve the link first.
    EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
    EXPECT_EQ(read_file(dir / "real.toml"), "new");
}

TEST(FileIo, AReplacedSymbolicLinkBecomesAFileAndItsTargetIsUntouched)
{
    TempDir dir;
    write_file(dir / "real.toml", "old");
    fs::create_symlink(dir / "real.toml", dir / "link.toml");
    AtomicFileWriter writer;
    // Replace makes the link itself the target, the opposite of the default tested above.
    ASSERT_TRUE(writer.open(dir / "link.toml", AtomicFileWriter::Symlink::Replace));
    ASSERT_TRUE(writer.write("new"));
    ASSERT_TRUE(writer.commit());
    EXPECT_FALSE(fs::is_symlink(dir / "link.toml"));
    EXPECT_EQ(read_file(dir / "link.toml"), "new");
    EXPECT_EQ(read_file(dir / "real.toml"), "old");
}

TEST(FileIo, ReadTellsMissingFromUnreadableAndKeepsEveryByte)
{
    TempDir dir;
    std::string text = "stale";
    std::string why;
    EXPECT_EQ(file_io_read_regular(dir / "none", 10, text, &why), FileReadResult::NotFound);
    // The output is emptied even when nothing is read, so a caller cannot mistake old text for
    // file content.
    EXPECT_EQ(text, "");
    EXPECT_EQ(file_io_read_regular(dir / "none/deeper", 10, text, &why), FileReadResult::NotFound);
    int err = 0;
    EXPECT_EQ(file_io_read_regular(dir.path(), 10, text, &why, &err), FileReadResult::Error);
    EXPECT_EQ(err, EISDIR);
    // The explicit length keeps the zero byte and what follows; without it the string would end
    // after "a".
    write_file(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(file_io_read_regular(dir / "f", 10, text, &why), FileReadResult::Ok);
    EXPECT_EQ(text, std::string("a\0b", 3));
}

TEST(FileIo, ReadRegularTakesOnlyRegularFilesWithinTheLimit)
{
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    write_file(dir / "empty", "");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. A missing file
    // and a path that runs through a regular file both count as NotFound, with different codes.
    const struct {
        const char* name;
        size_t limit;
        FileReadResult result;
        const char* content;
        const char* err;
        int code;
    } cases[] = {
        {"ten", 10, FileReadResult::Ok, "0123456789", "", 0},
        {"empty", 10, FileReadResult::Ok, "", "", 0},
        {"ten", 9, FileReadResult::Error, "", "larger than 9 bytes", EFBIG},
        {"folder", 10, FileReadResult::Error, "", "it is a directory", EISDIR},
        // Nobody writes to the FIFO: a blocking open would hang here for ever.
        {"pipe", 10, FileReadResult::Error, "", "not a regular file", EINVAL},
        {"none", 10, FileReadResult::NotFound, "", "No such file or directory", ENOENT},
        {"ten/deeper", 10, FileReadResult::NotFound, "", "Not a directory", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " within " + std::to_string(c.limit));
        // Both strings start out dirty, so a call that leaves either untouched fails. Success must
        // clear the error text as well.
        std::string out = "stale";
        std::string err = "stale";
        int code = 0;
        EXPECT_EQ(file_io_read_regular(dir / c.name, c.limit, out, &err, &code), c.result);
        EXPECT_EQ(out, c.content);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(code, c.code);
        // A caller that does not ask why gets the same answer.
        out = "stale";
        code = 0;
        EXPECT_EQ(file_io_read_regular(dir / c.name, c.limit, out, nullptr, &code), c.result);
        EXPECT_EQ(out, c.content);
        EXPECT_EQ(code, c.code);
    }
}
