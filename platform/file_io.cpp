#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace fs = std::filesystem;

FileReadResult file_io_read_regular(const fs::path& path, size_t max_bytes, std::string& out, std::string* err,
                                    int* error)
{
    out.clear();
    if (err) {
        err->clear();
    }
    int fd = -1;
    auto failed = [&](int code, const char* why) {
        if (fd >= 0) {
            ::close(fd);
        }
        out.clear();
        if (err) {
            *err = why;
        }
        if (error) {
            *error = code;
        }
        return (code == ENOENT || code == ENOTDIR) ? FileReadResult::NotFound : FileReadResult::Error;
    };
    // The limit's text is built only for the caller that asks why.
    auto too_large = [&] {
        const FileReadResult r = failed(EFBIG, "");
        if (err) {
            *err = "larger than " + std::to_string(max_bytes) + " bytes";
        }
        return r;
    };
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        return failed(code, std::strerror(code));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        return failed(code, std::strerror(code));
    }
    if (S_ISDIR(st.st_mode)) {
        return failed(EISDIR, "it is a directory");
    }
    if (!S_ISREG(st.st_mode)) {
        return failed(EINVAL, "not a regular file");
    }
    if (uint64_t(st.st_size) > max_bytes) {
        return too_large();
    }
    out.reserve(size_t(st.st_size));
    // The file may grow while it is read; the limit holds for what is read, not only for the size.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            return failed(code, std::strerror(code));
        }
        if (n == 0) {
            break;
        }
        if (size_t(n) > max_bytes - out.size()) {
            return too_large();
        }
        out.append(buffer, size_t(n));
    }
    ::close(fd);
    return FileReadResult::Ok;
}

AtomicFileWriter::~AtomicFileWriter() { abort(); }

bool AtomicFileWriter::fail(int err)
{
    if (error_ == 0) {
        error_ = err ? err : EIO;
    }
    return false;
}

bool AtomicFileWriter::open(const fs::path& target)
{
    abort();
    error_ = 0;
    target_ = target;
    // Replacing a symbolic link would cut it; the file it names is replaced instead.
    std::error_code ec;
    if (fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) {
            target_ = resolved;
        }
    }
    // Unique among threads and processes; created with 0666 so the umask applies as for any new file.
    static std::atomic<unsigned> s_counter{0};
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside a chain of
        // std::string operator+ whose first operand is a literal.
        std::string name = ".";
        name += target_.filename().string();
        name += ".tmp-";
        name += std::to_string(::getpid());
        name += '-';
        name += std::to_string(s_counter.fetch_add(1));
        temp_ = dir / name;
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            break;
        }
        if (errno != EEXIST) {
            temp_.clear();
            return fail(errno);
        }
    }
    if (fd_ < 0) {
        temp_.clear();
        return fail(EEXIST);
    }
    // A replaced file keeps its permissions.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        ::fchmod(fd_, st.st_mode & 07777);
    }
    return true;
}

bool AtomicFileWriter::write(const void* data, size_t size)
{
    if (fd_ < 0 || error_ != 0) {
        return fail(EBADF);
    }
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd_, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        p += n;
        size -= size_t(n);
    }
    return true;
}

bool AtomicFileWriter::commit()
{
    if (fd_ < 0 || error_ != 0) {
        abort();
        return fail(EBADF);
    }
    if (::fsync(fd_) != 0) {
        fail(errno);
    }
    if (::close(fd_) != 0) {
        fail(errno);
    }
    fd_ = -1;
    if (error_ == 0 && ::rename(temp_.c_str(), target_.c_str()) != 0) {
        fail(errno);
    }
    if (error_ != 0) {
        abort();
        return false;
    }
    temp_.clear();
    // Make the rename itself durable.
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}

void AtomicFileWriter::abort()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        ::unlink(temp_.c_str());
        temp_.clear();
    }
}

bool file_io_write_atomic(const fs::path& target, std::string_view data, int* error)
{
    AtomicFileWriter writer;
    const bool ok = writer.open(target) && writer.write(data) && writer.commit();
    if (!ok && error) {
        *error = writer.error();
    }
    return ok;
}
