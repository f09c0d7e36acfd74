/*
 * Writes a file in stages: open() walks from the output folder to the target's folder and creates
 * a temporary file there, write() appends to it, and commit() syncs it and renames it into place.
 * The folder descriptor stays held between these calls, so the rename and the cleanup act on that
 * same folder. abort() is the shared cleanup, run by open(), by commit() on success and failure,
 * and by the destructor.
 */
#include "debug/debug_output_file.h"

#include <fcntl.h>
#include <cerrno>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "debug/debug_command.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kCannotWrite = "cannot write file";

int open_folder_at(int at, const char* name)
{
    return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

bool DebugOutputFile::open(const char* name, const char** error)
{
    abort();
    failed_ = false;
    std::string target;
    if (!debug_output_path(name, &target, error)) {
        return false;
    }
    *error = kCannotWrite;
    std::error_code ec;
    const fs::path root = fs::canonical(debug_output_folder(), ec);
    if (ec) {
        return false;
    }
    // With root /d and target /d/a/b.bin the parts are "a" and "b.bin": a folder to open, then the
    // leaf. A target equal to the root gives ".", which is refused below.
    const fs::path inside = fs::path(target).lexically_relative(root);
    std::vector<std::string> parts;
    for (const fs::path& part : inside) {
        parts.push_back(part.string());
    }
    if (parts.empty() || parts.back().empty() || parts.back() == "." || parts.back() == "..") {
        *error = kDebugPathRefused;
        return false;
    }
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; dir >= 0 && i + 1 < parts.size(); ++i) {
        const int next = open_folder_at(dir, parts[i].c_str());
        ::close(dir);
        // A failed step leaves -1 here, which ends the loop with the parent already closed.
        dir = next;
    }
    if (dir < 0) {
        return false;
    }
    static std::atomic<unsigned> s_counter{0};
    leaf_ = parts.back();
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temp_ = "." + leaf_ + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(s_counter.fetch_add(1));
        fd_ = ::openat(dir, temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        // Only a name already taken is worth another try, since the counter changes the name each
        // time.
        if (fd_ < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        ::close(dir);
        return false;
    }
    dir_fd_ = dir;
    path_ = target;
    *error = nullptr;
    return true;
}

bool DebugOutputFile::write(const void* data, size_t size)
{
    if (fd_ < 0 || failed_) {
        return false;
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // The failure sticks: later writes and commit() are refused until the next open().
            failed_ = true;
            return false;
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool DebugOutputFile::commit()
{
    if (fd_ < 0 || failed_) {
        abort();
        return false;
    }
    bool ok = ::fsync(fd_) == 0;
    // Closes even when fsync failed; clearing fd_ then keeps abort() from closing it twice.
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    // A link at the target is replaced by the file, never written through.
    ok = ok && ::renameat(dir_fd_, temp_.c_str(), dir_fd_, leaf_.c_str()) == 0;
    if (!ok) {
        abort();
        return false;
    }
    // The temporary name is gone after the rename, so abort() must only close the folder.
    temp_.clear();
    ::fsync(dir_fd_);
    abort();
    return true;
}

void DebugOutputFile::abort()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (dir_fd_ >= 0) {
        if (!temp_.empty()) {
            ::unlinkat(dir_fd_, temp_.c_str(), 0);
        }
        ::close(dir_fd_);
        dir_fd_ = -1;
    }
    temp_.clear();
}
