// The dynamic-library backend of the overlay loader (dlopen), and the folder work that comes with
// trusting a cache of native code: a library runs the moment it is loaded (its constructors run
// inside dlopen), so only files that this user owns and that nobody else can write, in folders of
// the same kind, are ever loaded, and the file loaded is the very file that was checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "overlay/overlay_host_abi.h"

struct OverlayLibrary;

// Whether a load reads the file's export table (the names psx_overlay_posix_library_export_*
// list); a load that only calls known exports skips it.
enum class OverlayExportTable { Read, Skip };

// Checks the library and its folder (owned by this user, not writable by group or others; the
// library a regular file, not a link), then loads that same open file. Null on refusal or
// failure, with a message naming the library in `msg` (when given).
OverlayLibrary* psx_overlay_posix_library_open(const char* path, char* msg, size_t msg_size,
                                               OverlayExportTable table = OverlayExportTable::Read);
// The two halves of that: the checked file, open for reading (-1 on refusal, with `msg`), and the
// load of exactly that open file (the descriptor stays the caller's). `path` names it in messages.
int psx_overlay_posix_library_open_checked(const char* path, char* msg, size_t msg_size);
OverlayLibrary* psx_overlay_posix_library_load_fd(int fd, const char* path, char* msg, size_t msg_size,
                                                  OverlayExportTable table = OverlayExportTable::Read);
// An export defined by the library itself (never one of the libraries it depends on), by exact
// name; null when it has none.
void* psx_overlay_posix_library_symbol(const OverlayLibrary* lib, const char* name);
// The native body of the guest function with this KSEG0 entry ("func_%08X"), or null.
OverlayNativeFn psx_overlay_posix_library_entry(const OverlayLibrary* lib, uint32_t entry);
// The canonical path of the file that was loaded, taken through its open descriptor at load time
// (for a containment check of what was really loaded); empty when it had none.
const char* psx_overlay_posix_library_path(const OverlayLibrary* lib);
// Unloads the library and frees the handle; null is ignored.
void psx_overlay_posix_library_close(OverlayLibrary* lib);
// The library's exported names, in the order of its dynamic symbol table. -1 when the file has
// no such table.
int psx_overlay_posix_library_export_count(const OverlayLibrary* lib);
const char* psx_overlay_posix_library_export_name(const OverlayLibrary* lib, int index);

struct OverlayCacheFile {
    std::string name;
    int64_t mtime_ns;   // last modification, nanoseconds since the epoch
};
// The regular files of a folder whose names match the library pattern, sorted by name. -1 when
// the folder cannot be read (a missing folder among them), else the count.
int psx_overlay_posix_scan_cache_dir(const char* dir, std::vector<OverlayCacheFile>& out);
// The cache-tag folders ("cg*") in a toolchain's architecture folder, other than `own_tag`, that
// hold at least one library file, sorted by name; returns their count.
int psx_overlay_posix_find_other_cache_tag(const char* arch_dir, const char* own_tag, std::vector<std::string>& out);

// 1 when `dir` is a folder owned by this user and not writable by group or others; else 0 with
// the reason (naming the folder) in `why`.
int psx_overlay_posix_dir_private(const char* dir, std::string* why);
// Checks every folder from `root` down to `path` (which must lie below or at `root`) as above;
// with `create`, missing ones are made first, each with mode 0700.
int psx_overlay_posix_private_dirs(const char* root, const char* path, bool create, std::string* why);
