/*
 * Reads whole files for the mod code, judges archive names, and builds and walks canonical Huffman
 * tables. The readers open first and then check the descriptor, so the file that was checked is
 * the file that is read; read_file and read_file_within share read_opened for the type check, size
 * limit and read loop. build_huffman has to succeed before decode_symbol can use its table, which
 * is only read from then on, while the bit state moves forward with each symbol.
 */
#include "mods/mod_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

bool fail(std::string* error, std::string message)
{
    if (error) {
        *error = std::move(message);
    }
    return false;
}

// Sole owner of a descriptor, closed on every return path. A negative value is allowed and stands
// for a failed open.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Without blocking, so a FIFO under the name cannot hang the reader (it is refused as no file).
int open_for_reading(const fs::path& path)
{
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

bool is_regular(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Whether the file behind `fd` lies below `folder` (already resolved), by what the kernel says the
// descriptor refers to: no check-then-open race.
bool opened_within(int fd, const fs::path& folder)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code ec;
    const fs::path real = fs::read_symlink(link, ec);
    if (ec) {
        return false;
    }
    // The closing slash makes the match end at a component: for /m/pack the prefix is /m/pack/,
    // which /m/pack2/x does not match. A root of "/" already has it.
    std::string prefix = folder.string();
    if (prefix.empty() || prefix.back() != '/') {
        prefix += '/';
    }
    return real.string().compare(0, prefix.size(), prefix) == 0;
}

bool read_opened(int fd, const fs::path& path, std::vector<uint8_t>& bytes, std::string* error)
{
    if (!is_regular(fd)) {
        return fail(error, "cannot open " + path.string());
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    // The negative case is tested first, as the cast would turn it into a huge size.
    if (size < 0 || uint64_t(size) > kModFileMaxBytes) {
        return fail(error, "archive is too large");
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return fail(error, "cannot read " + path.string());
    }
    bytes.resize(size_t(size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A file that shrank after it was measured ends here as a failure, with `bytes` partly
        // filled; bytes appended meanwhile are not read.
        if (n <= 0) {
            return fail(error, "cannot read " + path.string());
        }
        done += size_t(n);
    }
    return true;
}

}  // namespace

bool read_file(const fs::path& path, std::vector<uint8_t>& bytes, std::string* error)
{
    const Fd fd(open_for_reading(path));
    if (fd.get() < 0) {
        return fail(error, "cannot open " + path.string());
    }
    return read_opened(fd.get(), path, bytes, error);
}

bool read_file_within(const fs::path& folder, const fs::path& path, std::vector<uint8_t>& bytes, std::string* error)
{
    std::error_code ec;
    // The folder's links are resolved too, because the kernel reports the opened file by its
    // resolved path. An empty folder means the current one, and a folder that cannot be resolved
    // leads to refusal.
    const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    const Fd fd(ec ? -1 : open_for_reading(path));
    if (fd.get() < 0 || !opened_within(fd.get(), root)) {
        return fail(error, "cannot open " + path.string());
    }
    return read_opened(fd.get(), path, bytes, error);
}

bool regular_file_within(const fs::path& folder, const fs::path& path)
{
    std::error_code ec;
    const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : folder, ec);
    const Fd fd(ec ? -1 : open_for_reading(path));
    return fd.get() >= 0 && opened_within(fd.get(), root) && is_regular(fd.get());
}

bool safe_archive_name(const std::string& name)
{
    if (name.empty() || name.size() > 512 || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    const auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A drive prefix such as "C:x" is refused even though the host would take it for an ordinary
    // name.
    if (name.size() >= 2 && ascii_letter(name[0]) && name[1] == ':') {
        return false;
    }
    // The host's path type does not split at a backslash, and archives written elsewhere use it.
    std::string generic = name;
    for (char& c : generic) {
        if (c == '\\') {
            c = '/';
        }
    }
    // Judged after normalising: "a/../b" becomes "b" and passes, "a/../../b" keeps a leading ".."
    // and fails. A trailing slash leaves an empty last component, so "a/" fails as well.
    for (const fs::path& component : fs::path(generic).lexically_normal()) {
        const std::string& s = component.native();
        if (s.empty() || s == "." || s == "..") {
            return false;
        }
    }
    return true;
}

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table)
{
    std::fill(std::begin(table.count), std::end(table.count), uint16_t(0));
    table.symbol.clear();
    if (lengths.size() > 65535) {
        return false;   // symbols are 16-bit
    }
    for (const uint8_t n : lengths) {
        if (n > 15) {
            return false;
        }
        ++table.count[n];
    }
    if (size_t(table.count[0]) == lengths.size()) {
        return false;   // no codes at all (or no lengths)
    }
    // `left` counts the codes still free at each length. Lengths 1, 2, 2 give 1, then 0, a
    // complete code; three codes of length 1 give -1, more than one bit can tell apart.
    int64_t left = 1;
    for (int n = 1; n <= 15; ++n) {
        left = left * 2 - table.count[n];
        if (left < 0) {
            return false;
        }
    }
    // Each length gets its own run in `symbol`. Lengths {2, 1, 0, 2} start the runs at 0 and 1 and
    // give the symbols 1, 0, 3; going through them in rising order keeps each run sorted by value,
    // as canonical codes require.
    uint16_t next_index[16] = {};
    for (int n = 1; n < 15; ++n) {
        next_index[n + 1] = uint16_t(next_index[n] + table.count[n]);
    }
    table.symbol.resize(lengths.size() - table.count[0]);
    for (size_t s = 0; s < lengths.size(); ++s) {
        if (lengths[s] != 0) {
            table.symbol[next_index[lengths[s]]++] = uint16_t(s);
        }
    }
    return true;
}

bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol)
{
    uint32_t code = 0;
    uint32_t first = 0;
    uint32_t index = 0;
    for (int n = 1; n <= 15; ++n) {
        if (bits.bit_count == 0) {
            if (bits.next == bits.end) {
                return false;
            }
            bits.bit_buffer |= uint64_t(*bits.next++);
            // Seven, not eight, because the new byte's first bit is taken just below.
            bits.bit_count = 7;
        } else {
            --bits.bit_count;
        }
        code |= uint32_t(bits.bit_buffer & 1);
        bits.bit_buffer >>= 1;
        const uint32_t count = table.count[n];
        // `first` is the lowest code of this length and `index` its place in `symbol`. With the
        // symbols 1, 0, 3 above, the bits 1, 0 miss at length 1, then give code 2 with `first` 2
        // and `index` 1, which is symbol 0. A miss means `code` is at least first + count, so the
        // subtraction cannot wrap at the next length.
        if (code < first + count) {
            const uint32_t at = index + (code - first);
            if (at >= table.symbol.size()) {
                return false;
            }
            symbol = table.symbol[at];
            return true;
        }
        index += count;
        first = (first + count) * 2;
        code *= 2;
    }
    // No code matched within 15 bits, as can happen with an incomplete or empty table; the bits
    // tried are already consumed.
    return false;
}

}  // namespace KestravinV4
