#include "platform/file_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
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

namespace {

// Past a file-size limit the kernel sends SIGXFSZ, whose default action ends the process half-way
// through a write. Ignored, the write fails with EFBIG instead and the temporary file is removed.
// A handler someone installed on purpose is left in place.
void ignore_file_size_signal()
{
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        struct sigaction current {};
        if (::sigaction(SIGXFSZ, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
            current.sa_handler == SIG_DFL) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            ::sigaction(SIGXFSZ, &ignore, nullptr);
        }
    });
}

const char kTempInfix[] = ".tmp-";

// The temporary name of a write to `name`: ".<name>.tmp-<pid>-<n>".
std::string temp_name(const std::string& name, unsigned long pid, unsigned n)
{
    // Built by appending: GCC 12 at -O3 reports a false -Wrestrict inside a chain of
    // std::string operator+ whose first operand is a literal.
    std::string s = ".";
    s += name;
    s += kTempInfix;
    s += std::to_string(pid);
    s += '-';
    s += std::to_string(n);
    return s;
}

// The process id in a temporary name of ours for `name`, or 0 when `entry` is not one.
unsigned long temp_owner(const std::string& entry, const std::string& name)
{
    std::string prefix = ".";
    prefix += name;
    prefix += kTempInfix;
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) {
        return 0;
    }
    const std::string rest = entry.substr(prefix.size());
    const size_t dash = rest.find('-');
    auto digits = [](const std::string& s) {
        return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos;
    };
    if (dash == std::string::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) {
        return 0;
    }
    return std::stoul(rest.substr(0, dash));
}

// A write that was killed before it could clean up leaves its temporary file behind. Those of
// writes to this same file whose process is gone are removed; a live writer's are not touched.
void remove_stale_temporaries(const fs::path& dir, const std::string& name)
{
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const unsigned long pid = temp_owner(it->path().filename().string(), name);
        if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX) || pid == static_cast<unsigned long>(::getpid())) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) {
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(it->path().c_str());
        }
    }
}

}  // namespace

AtomicFileWriter::~AtomicFileWriter() { abort(); }

bool AtomicFileWriter::fail(int err)
{
    if (error_ == 0) {
        error_ = err ? err : EIO;
    }
    return false;
}

bool AtomicFileWriter::open(const fs::path& target, Symlink link)
{
    abort();
    error_ = 0;
    target_ = target;
    // Replacing a symbolic link would cut it; the file it names is replaced instead.
    std::error_code ec;
    if (link == Symlink::Follow && fs::is_symlink(target, ec)) {
        const fs::path resolved = fs::weakly_canonical(target, ec);
        if (!ec) {
            target_ = resolved;
        }
    }
    ignore_file_size_signal();
    // Unique among threads and processes; created with 0666 so the umask applies as for any new file.
    static std::atomic<unsigned> s_counter{0};
    const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
    const std::string name = target_.filename().string();
    remove_stale_temporaries(dir, name);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp_ = dir / temp_name(name, static_cast<unsigned long>(::getpid()), s_counter.fetch_add(1));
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
