// Whole-file reads and crash-safe replacement of files the user keeps (settings, game options,
// memory cards, save states).
//
// A replacement is written to a temporary file beside the target, flushed to disk and renamed
// over the target in one step, so the target always holds either its old or its new content:
// a failed or interrupted write leaves the old file as it was.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

enum class FileReadResult {
    Ok,
    NotFound,   // nothing at the path (or a missing directory on the way)
    Error,      // anything else: a directory, no permission, an I/O error
};

// Size limits for the files the runtime reads whole: text the user or a tool writes (settings,
// game configuration, cue sheets, remembered paths).
inline constexpr size_t FILE_IO_TEXT_MAX_BYTES = 4u << 20;

// Reads the whole of a regular file of at most `max_bytes` into `out` (cleared first). The file is
// opened without waiting, so a FIFO under the name cannot hang the caller; a FIFO, device or
// directory is refused, and so is a larger file. On failure `err`, when given, says why in a few
// words ("No such file or directory", "it is a directory", "not a regular file", "larger than N
// bytes") and `error` gets an errno value when given.
FileReadResult file_io_read_regular(const std::filesystem::path& path, size_t max_bytes, std::string& out,
                                    std::string* err = nullptr, int* error = nullptr);

// Writes a file's new content piece by piece and puts it in place on commit(). Destroying the
// writer without a successful commit() removes the temporary file and leaves the target untouched.
// Past a file-size limit a write fails with EFBIG (the first open() sets SIGXFSZ to be ignored
// unless the program handles it), and open() removes the temporary files that writers of the same
// target in processes that no longer exist left behind.
class AtomicFileWriter {
public:
    AtomicFileWriter() = default;
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // What a symbolic link at the target gets: its file is replaced (Follow), or the link itself is
    // replaced by a regular file and nothing is ever written through it (Replace).
    enum class Symlink { Follow, Replace };

    // Creates the temporary file in the target's directory (which must exist).
    bool open(const std::filesystem::path& target, Symlink link = Symlink::Follow);
    bool write(const void* data, size_t size);
    bool write(std::string_view text) { return write(text.data(), text.size()); }
    // Flushes, renames over the target and flushes the directory entry. False when any step
    // (including an earlier write) failed; the target then keeps its old content.
    bool commit();
    // Drops the temporary file.
    void abort();

    // errno of the first failure, 0 when none.
    int error() const { return error_; }

private:
    bool fail(int err);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    int error_ = 0;
};

// The whole content in one call. `error` gets errno on failure when given.
bool file_io_write_atomic(const std::filesystem::path& target, std::string_view data, int* error = nullptr);
