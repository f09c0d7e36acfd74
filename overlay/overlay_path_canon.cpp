/*
 * Turns a path or an open descriptor into an absolute name without symbolic links, and answers
 * questions about paths as text: equality, a named component, lying under a root. Nothing is kept
 * between calls, and failure is reported as 0. overlay_path_within_root never looks at the disk,
 * so both its arguments must already be canonical; a ".." or a link would make its answer
 * meaningless.
 */
#include "overlay/overlay_path_canon.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr size_t CANON_MAX_CHARS = 1023;

int copy_out(const char* text, char* out, size_t size)
{
    const size_t n = std::strlen(text);
    // Too long a result is refused, not cut, since a shortened path could name another file. A
    // size of 8 takes at most 7 characters.
    if (n == 0 || n > CANON_MAX_CHARS || n + 1 > size) {
        return 0;
    }
    std::memcpy(out, text, n + 1);
    return 1;
}

}  // namespace

int cache_path_equal(const char* a, const char* b)
{
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

int path_component_eq(const char* path, const char* name)
{
    if (path == nullptr || name == nullptr || name[0] == '\0') {
        return 0;
    }
    const size_t want = std::strlen(name);
    const char* p = path;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char* start = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        // Only a whole component matches: "cache" is found in "/a/cache/b" but not in "/a/cache2".
        if (size_t(p - start) == want && std::memcmp(start, name, want) == 0) {
            return 1;
        }
    }
    return 0;
}

int overlay_path_canonicalize(const char* path, char* out, size_t size)
{
    if (path == nullptr || path[0] == '\0' || out == nullptr || size < 2) {
        return 0;
    }
    // With a null buffer realpath allocates the result, which is freed below; it fails when the
    // path does not exist.
    char* resolved = ::realpath(path, nullptr);
    if (resolved == nullptr) {
        return 0;
    }
    const int ok = copy_out(resolved, out, size);
    std::free(resolved);
    return ok;
}

int overlay_path_canonicalize_handle(int fd, char* out, size_t size)
{
    if (fd < 0 || out == nullptr || size < 2) {
        return 0;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[CANON_MAX_CHARS + 2];
    const ssize_t n = ::readlink(link, target, sizeof target);
    // readlink cuts silently and adds no terminator; the spare room makes an overlong target show
    // up as 1024 or more.
    if (n <= 0 || size_t(n) > CANON_MAX_CHARS) {
        return 0;
    }
    target[n] = '\0';
    // A descriptor of a removed or renamed file still reads back its old name (with " (deleted)"
    // for a removed one); only a path that names the very same file now counts.
    struct stat by_fd {};
    struct stat by_path {};
    if (target[0] != '/' || ::fstat(fd, &by_fd) != 0 || ::stat(target, &by_path) != 0 ||
        by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
        return 0;
    }
    return copy_out(target, out, size);
}

int overlay_path_within_root(const char* canonical_path, const char* canonical_root)
{
    if (canonical_path == nullptr || canonical_root == nullptr) {
        return 0;
    }
    size_t root_len = std::strlen(canonical_root);
    while (root_len > 0 && canonical_root[root_len - 1] == '/') {
        --root_len;
    }
    if (root_len == 0) {
        return canonical_root[0] == '/' && canonical_path[0] == '/';
    }
    // The slash test keeps "/data/cache2/x" out of "/data/cache"; the root itself is not within it
    // either.
    return std::strncmp(canonical_path, canonical_root, root_len) == 0 && canonical_path[root_len] == '/';
}
