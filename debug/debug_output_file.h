// A file a debug command writes under a name the client chose (debug server internals). The name
// is checked by debug_output_path, and the file is then reached without following any link: each
// folder on the way is opened with O_NOFOLLOW from the diagnostics folder, the content goes to a
// new temporary file beside the target, and commit() renames it over the target. A link swapped in
// after the check therefore cannot lead the write out of the folder, and a failed write leaves the
// target as it was.
#pragma once

#include <cstddef>
#include <string>

class DebugOutputFile {
public:
    DebugOutputFile() = default;
    ~DebugOutputFile() { abort(); }
    DebugOutputFile(const DebugOutputFile&) = delete;
    DebugOutputFile& operator=(const DebugOutputFile&) = delete;

    // False with `error` set (a reply's error text) when the name is refused or the temporary file
    // cannot be made.
    bool open(const char* name, const char** error);
    bool write(const void* data, size_t size);
    // Flushes and renames over the target; false (and the temporary file gone) on any failure.
    bool commit();
    void abort();
    // The target's absolute path, once open() succeeded.
    const std::string& path() const { return path_; }

    // For writers that take a sink callback: `ctx` is a DebugOutputFile.
    static bool sink(void* ctx, const void* data, size_t size)
    {
        return static_cast<DebugOutputFile*>(ctx)->write(data, size);
    }

private:
    int dir_fd_ = -1;
    int fd_ = -1;
    bool failed_ = false;
    std::string leaf_;
    std::string temp_;
    std::string path_;
};
