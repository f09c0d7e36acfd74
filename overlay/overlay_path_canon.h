// Comparing and resolving paths of the compiled-overlay cache. Paths are byte strings: case
// matters and a backslash is an ordinary file-name byte, as the file system sees them.
#pragma once

#include <cstddef>

// 1 when the two paths are the same bytes.
int cache_path_equal(const char* a, const char* b);
// 1 when one component of the path ('/'-separated, runs of '/' counting as one) is `name`.
int path_component_eq(const char* path, const char* name);

// The absolute path with every link, "." and ".." resolved, for an existing file or folder.
// 1 when it exists, is at most 1023 characters and fits into `size` bytes with its terminator.
int overlay_path_canonicalize(const char* path, char* out, size_t size);
// The same for an open descriptor: the path it was opened under, refused when that path no
// longer names the same file (removed or replaced since).
int overlay_path_canonicalize_handle(int fd, char* out, size_t size);

// 1 when a canonical path lies strictly inside a canonical root: the path begins with the root
// (trailing '/' of the root ignored) and a '/' follows. A root of only '/' holds every absolute
// path.
int overlay_path_within_root(const char* canonical_path, const char* canonical_root);
