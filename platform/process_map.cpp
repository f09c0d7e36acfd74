/*
 * Parses the text of /proc/self/maps into a static table of regions and answers address queries
 * from it by binary search. process_map_read has to run before the queries, which otherwise find
 * nothing, and they see the mappings as they were at that read. The paths in the table point into
 * the text buffer, so the next read overwrites them.
 */
#include "platform/process_map.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr size_t kMapBytes = 512 * 1024;
constexpr size_t kMaxRegions = 8192;

char s_text[kMapBytes];
ProcessRegion s_regions[kMaxRegions];
size_t s_count = 0;

// Leaves p on the first character that is not a lower-case hex digit, so the caller can check the
// separator. No digits give 0.
uintptr_t parse_hex(const char*& p)
{
    uintptr_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9') {
            v = v * 16 + uintptr_t(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = v * 16 + uintptr_t(c - 'a' + 10);
        } else {
            return v;
        }
    }
}

void skip_field(const char*& p)
{
    while (*p != ' ' && *p != '\n' && *p != '\0') {
        ++p;
    }
    while (*p == ' ') {
        ++p;
    }
}

}  // namespace

size_t process_map_read()
{
    s_count = 0;
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t len = 0;
    // One byte stays free for the terminator. A single read may return only part of the map, hence
    // the loop to end of file.
    while (len + 1 < kMapBytes) {
        const ssize_t n = ::read(fd, s_text + len, kMapBytes - 1 - len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        len += size_t(n);
    }
    ::close(fd);
    s_text[len] = '\0';
    // A map larger than the buffer loses its last (partial) line rather than misreading it.
    if (len + 1 >= kMapBytes) {
        while (len > 0 && s_text[len - 1] != '\n') {
            s_text[--len] = '\0';
        }
    }

    char* line = s_text;
    while (*line != '\0' && s_count < kMaxRegions) {
        char* eol = line;
        while (*eol != '\n' && *eol != '\0') {
            ++eol;
        }
        const bool more = *eol == '\n';
        *eol = '\0';
        // "start-end perms offset dev inode   path"
        const char* p = line;
        ProcessRegion r{};
        r.start = parse_hex(p);
        if (*p == '-') {
            ++p;
            r.end = parse_hex(p);
            while (*p == ' ') {
                ++p;
            }
            r.readable = p[0] == 'r';
            r.executable = p[0] != '\0' && p[1] != '\0' && p[2] == 'x';
            skip_field(p);
            r.offset = parse_hex(p);
            while (*p == ' ') {
                ++p;
            }
            skip_field(p);  // device
            skip_field(p);  // inode
            // Without a path, p stands on the terminator, which makes this an empty string and not
            // null.
            r.path = p;
            if (r.end > r.start) {
                s_regions[s_count++] = r;
            }
        }
        if (!more) {
            break;
        }
        line = eol + 1;
    }
    return s_count;
}

// The search relies on the kernel listing regions in ascending order without overlap.
const ProcessRegion* process_map_find(uintptr_t addr)
{
    size_t lo = 0;
    size_t hi = s_count;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (s_regions[mid].end <= addr) {
            lo = mid + 1;
        } else if (s_regions[mid].start > addr) {
            hi = mid;
        } else {
            return &s_regions[mid];
        }
    }
    return nullptr;
}

// Hops from region to region. With 0x1000-0x2000 and 0x2000-0x3000 readable, 0x20 bytes at 0x1ff0
// move `at` to 0x2000, then to 0x3000, past the end 0x2010. A gap or a wrapping range fails; size
// 0 passes.
bool process_map_readable(uintptr_t addr, size_t size)
{
    uintptr_t at = addr;
    const uintptr_t end = addr + size;
    if (end < addr) {
        return false;
    }
    while (at < end) {
        const ProcessRegion* r = process_map_find(at);
        if (r == nullptr || !r->readable) {
            return false;
        }
        at = r->end;
    }
    return true;
}

uintptr_t process_map_load_base(const ProcessRegion& region)
{
    return region.path[0] == '/' ? region.start - region.offset : 0;
}
