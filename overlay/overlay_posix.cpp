/*
 * Loads shared libraries of native overlay code and inspects the folders that hold them. A load
 * runs on one descriptor: the file is opened through its checked folder, tested, then given to
 * dlopen under a /proc/self/fd name, so the path is not looked up a second time. The result is a
 * heap-allocated OverlayLibrary, which the caller gives back to the close function; symbol, export
 * and path queries read from it. The folder functions apply the same owner and mode rule as the
 * library check. Between calls the code shares just a serial counter that keeps load names
 * distinct.
 */
#include "overlay/overlay_posix.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_path_canon.h"

// One loaded library. It owns the dlopen handle and the strings handed out by the path and export
// queries, so those pointers end with it.
struct OverlayLibrary {
    void* dl = nullptr;
    // Belongs to the dynamic loader and lives until dlclose. Its address identifies this object
    // when a symbol's owner is checked.
    const link_map* map = nullptr;
    // Tells a table without names (count 0) from a table that was absent, unreadable or skipped
    // (count -1).
    bool has_export_table = false;
    std::vector<std::string> exports;
    std::string canonical_path;
};

namespace {

// Numbers the names that loads go through; see fd_load_name.
std::atomic<uint32_t> s_load_serial{0};

// Declared apart from its definition because GCC does not take the attribute on a definition. It
// makes the compiler check the arguments against the format string.
void set_msg(char* msg, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void set_msg(char* msg, size_t size, const char* format, ...)
{
    // Callers may pass no buffer. Otherwise vsnprintf cuts a long message to fit and still
    // terminates it.
    if (msg == nullptr || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(msg, size, format, args);
    va_end(args);
}

// Why a file or folder may not be trusted with native code, or null when it may.
const char* untrusted_reason(const struct stat& st)
{
    // The effective user counts, so a file owned by root is refused too when the process runs as
    // someone else.
    if (st.st_uid != ::geteuid()) {
        return "not owned by this user";
    }
    // One of the two bits is enough to refuse: mode 0755 passes, 0775 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    return nullptr;
}

// Reads exactly `size` bytes or fails. It loops over short reads, takes end of file as failure,
// and leaves the descriptor's own position where it was.
bool pread_all(int fd, void* buffer, size_t size, uint64_t offset)
{
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, off_t(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= size_t(n);
        offset += uint64_t(n);
    }
    return true;
}

// The defined global names of the file's dynamic symbol table, in table order: what the library
// exports. False when the file has no readable table.
bool read_exports(int fd, uint64_t file_size, std::vector<std::string>& out)
{
    Elf64_Ehdr eh{};
    // Parsing is limited to 64-bit little-endian ELF with a section table, since the structures
    // are read straight into memory. The size test comes first, so a tiny file fails before a
    // read.
    if (file_size < sizeof eh || !pread_all(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
        eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff == 0) {
        return false;
    }
    // ELF stores 0 here when the section count is too large for the 16-bit field; the real count
    // is then in sh_size of section 0.
    uint64_t shnum = eh.e_shnum;
    if (shnum == 0) {
        Elf64_Shdr first{};
        if (!pread_all(fd, &first, sizeof first, eh.e_shoff)) {
            return false;
        }
        shnum = first.sh_size;
    }
    // Comparing by subtraction and division keeps huge values from overflowing. With a 10000-byte
    // file and the table at 9360, 640 bytes remain, so at most 10 headers of 64 bytes are
    // accepted. This also bounds the allocation below.
    if (shnum == 0 || eh.e_shoff > file_size || shnum > (file_size - eh.e_shoff) / sizeof(Elf64_Shdr)) {
        return false;
    }
    std::vector<Elf64_Shdr> sections(shnum);
    if (!pread_all(fd, sections.data(), shnum * sizeof(Elf64_Shdr), eh.e_shoff)) {
        return false;
    }
    // Offset and size are not added, because their sum could wrap; the first test keeps the
    // subtraction from going below zero.
    auto within = [&](const Elf64_Shdr& s) { return s.sh_offset <= file_size && s.sh_size <= file_size - s.sh_offset; };
    for (const Elf64_Shdr& sym : sections) {
        if (sym.sh_type != SHT_DYNSYM) {
            continue;
        }
        // sh_link is the index of the string table that holds the names. Its range is tested
        // before `sections` is indexed with it.
        if (sym.sh_entsize != sizeof(Elf64_Sym) || sym.sh_link >= shnum || !within(sym) ||
            !within(sections[sym.sh_link])) {
            return false;
        }
        const Elf64_Shdr& str = sections[sym.sh_link];
        std::vector<Elf64_Sym> symbols(sym.sh_size / sizeof(Elf64_Sym));
        std::string names(str.sh_size, '\0');
        if (!pread_all(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), sym.sh_offset) ||
            !pread_all(fd, names.data(), names.size(), str.sh_offset)) {
            return false;
        }
        // Entry 0 of an ELF symbol table is reserved and names nothing.
        for (size_t i = 1; i < symbols.size(); ++i) {
            const Elf64_Sym& s = symbols[i];
            const unsigned bind = ELF64_ST_BIND(s.st_info);
            const unsigned vis = ELF64_ST_VISIBILITY(s.st_other);
            // Undefined symbols are imports. Local binding and hidden or internal visibility keep
            // a symbol from being looked up from outside, so none of these count as exports.
            if (s.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) ||
                (vis != STV_DEFAULT && vis != STV_PROTECTED) || s.st_name == 0 || s.st_name >= names.size()) {
                continue;
            }
            // A name must end inside the string table; one that runs to its end without a
            // terminator is skipped.
            const size_t end = names.find('\0', s.st_name);
            if (end == std::string::npos) {
                continue;
            }
            out.emplace_back(names, s.st_name, end - s.st_name);
        }
        // The first dynamic symbol table decides. The result is true even when it yields no names.
        return true;
    }
    return false;
}

// The name under which a checked descriptor is loaded. The dynamic loader hands back an already
// loaded object whose name matches, and descriptor numbers are reused, so each load goes through
// a name no earlier load used: "/proc/self/fd/" plus the load's serial number written as path
// steps that change nothing ("./" for a one bit, "//" for a zero bit), then the descriptor.
std::string fd_load_name(int fd)
{
    // Relaxed order is enough: the number has to be distinct, but it orders no other memory.
    const uint32_t serial = s_load_serial.fetch_add(1, std::memory_order_relaxed);
    std::string name = "/proc/self/fd/";
    for (int bit = 31; bit >= 0; --bit) {
        // Leading zero bits add nothing. Serial 5 (binary 101) with descriptor 7 gives
        // "/proc/self/fd/.///./7"; serial 0 gives plain "/proc/self/fd/7".
        if ((serial >> bit) != 0) {
            name += (serial >> bit & 1) != 0 ? "./" : "//";
        }
    }
    name += std::to_string(fd);
    return name;
}

int check_dir(const char* dir, bool create, std::string* why)
{
    // An entry that already exists is no error here, whatever it is; the check below decides
    // whether it is a folder and acceptable. Parents are not created, so callers go from the top
    // down.
    if (create && ::mkdir(dir, 0700) != 0 && errno != EEXIST) {
        if (why) {
            *why = std::string("overlay cache folder ") + dir + " cannot be created: " + std::strerror(errno);
        }
        return 0;
    }
    return psx_overlay_posix_dir_private(dir, why);
}

}  // namespace

int psx_overlay_posix_library_open_checked(const char* path, char* msg, size_t msg_size)
{
    if (path == nullptr || path[0] == '\0') {
        set_msg(msg, msg_size, "no overlay library path");
        return -1;
    }
    const std::string_view p(path);
    const size_t slash = p.rfind('/');
    // "a/b.so" splits into "a" and "b.so", "b.so" into "." and "b.so", and "/b.so" into "/" and
    // "b.so".
    const std::string dir = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
    const std::string base(slash == std::string_view::npos ? p : p.substr(slash + 1));

    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        set_msg(msg, msg_size, "overlay library %s: its folder cannot be opened: %s", path, std::strerror(errno));
        return -1;
    }
    // fstat describes the folder held open, so renaming or replacing the path afterwards does not
    // change what was checked.
    struct stat st {};
    if (::fstat(dir_fd, &st) != 0) {
        set_msg(msg, msg_size, "overlay library %s: its folder cannot be read: %s", path, std::strerror(errno));
        ::close(dir_fd);
        return -1;
    }
    if (const char* why = untrusted_reason(st)) {
        set_msg(msg, msg_size, "refusing overlay library %s: its folder is %s", path, why);
        ::close(dir_fd);
        return -1;
    }
    // The library itself, through the folder just checked and never through a link; the
    // descriptor then pins this file for the checks and the load.
    const int fd = ::openat(dir_fd, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // Saved at once, because close may overwrite errno.
    const int open_error = errno;
    ::close(dir_fd);
    if (fd < 0) {
        // O_NOFOLLOW makes the open fail with ELOOP when the last component is a link.
        if (open_error == ELOOP) {
            set_msg(msg, msg_size, "refusing overlay library %s: it is a symbolic link", path);
        } else {
            set_msg(msg, msg_size, "overlay library %s cannot be opened: %s", path, std::strerror(open_error));
        }
        return -1;
    }
    // The type is tested after opening. O_NONBLOCK let the open of a FIFO return without waiting
    // for a writer, so it can be refused here.
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0) {
        refusal = "it cannot be read";
    } else if (!S_ISREG(st.st_mode)) {
        refusal = "not a regular file";
    } else {
        refusal = untrusted_reason(st);
    }
    if (refusal != nullptr) {
        set_msg(msg, msg_size, "refusing overlay library %s: %s", path, refusal);
        ::close(fd);
        return -1;
    }
    // From here the descriptor is the caller's to close.
    return fd;
}

// Owner and mode are not tested here; that is the work of psx_overlay_posix_library_open_checked,
// which supplies the descriptor. The library's constructors run before this returns.
OverlayLibrary* psx_overlay_posix_library_load_fd(int fd, const char* path, char* msg, size_t msg_size,
                                                  OverlayExportTable table)
{
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        set_msg(msg, msg_size, "overlay library %s cannot be read", path != nullptr ? path : "");
        return nullptr;
    }
    auto* lib = new OverlayLibrary;
    char canonical[1024];
    // Failure does not stop the load. The path stays empty, which a later containment check has to
    // expect.
    if (overlay_path_canonicalize_handle(fd, canonical, sizeof canonical)) {
        lib->canonical_path = canonical;
    }
    // Read from the file itself, through the same descriptor, before any of its code runs.
    if (table == OverlayExportTable::Read) {
        lib->has_export_table = read_exports(fd, uint64_t(st.st_size), lib->exports);
    }
    const std::string name = fd_load_name(fd);
    // RTLD_NOW makes an unresolved symbol fail here instead of at a later call. RTLD_LOCAL keeps
    // the names out of other libraries' lookups, so several libraries can export the same function
    // name.
    lib->dl = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib->dl == nullptr) {
        const char* error = ::dlerror();
        set_msg(msg, msg_size, "dlopen(%s) failed: %s", path, error ? error : "unknown error");
        delete lib;
        return nullptr;
    }
    link_map* map = nullptr;
    if (::dlinfo(lib->dl, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        set_msg(msg, msg_size, "dlopen(%s) failed: no link map", path);
        // Unlike the failure above, dlopen has succeeded here, so the handle must be released
        // along with the object.
        psx_overlay_posix_library_close(lib);
        return nullptr;
    }
    lib->map = map;
    return lib;
}

// The descriptor is closed whether or not the load worked; the mapped library does not need it any
// more.
OverlayLibrary* psx_overlay_posix_library_open(const char* path, char* msg, size_t msg_size, OverlayExportTable table)
{
    const int fd = psx_overlay_posix_library_open_checked(path, msg, msg_size);
    if (fd < 0) {
        return nullptr;
    }
    OverlayLibrary* lib = psx_overlay_posix_library_load_fd(fd, path, msg, msg_size, table);
    ::close(fd);
    return lib;
}

void* psx_overlay_posix_library_symbol(const OverlayLibrary* lib, const char* name)
{
    if (lib == nullptr || name == nullptr) {
        return nullptr;
    }
    void* address = ::dlsym(lib->dl, name);
    if (address == nullptr) {
        return nullptr;
    }
    // A lookup through the handle also searches the libraries it depends on.
    Dl_info info{};
    // The symbol counts only if the object containing its address is this very library; a match in
    // a dependency gives null.
    link_map* owner = nullptr;
    if (::dladdr1(address, &info, reinterpret_cast<void**>(&owner), RTLD_DL_LINKMAP) == 0 || owner != lib->map) {
        return nullptr;
    }
    return address;
}

// The entry goes into the name unmasked, so it must be in KSEG0 form: 0x80012340 looks up
// "func_80012340", 13 characters plus the terminator.
OverlayNativeFn psx_overlay_posix_library_entry(const OverlayLibrary* lib, uint32_t entry)
{
    char name[16];
    std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNC_FORMAT, unsigned(entry));
    return reinterpret_cast<OverlayNativeFn>(psx_overlay_posix_library_symbol(lib, name));
}

// Function addresses and strings obtained from the library must not be used after this.
void psx_overlay_posix_library_close(OverlayLibrary* lib)
{
    if (lib == nullptr) {
        return;
    }
    if (lib->dl != nullptr) {
        ::dlclose(lib->dl);
    }
    delete lib;
}

const char* psx_overlay_posix_library_path(const OverlayLibrary* lib)
{
    return lib != nullptr ? lib->canonical_path.c_str() : "";
}

// A library loaded with OverlayExportTable::Skip also gives -1.
int psx_overlay_posix_library_export_count(const OverlayLibrary* lib)
{
    if (lib == nullptr || !lib->has_export_table) {
        return -1;
    }
    return int(lib->exports.size());
}

// Null for an index outside the list, which is the case for every index when the table was
// skipped.
const char* psx_overlay_posix_library_export_name(const OverlayLibrary* lib, int index)
{
    if (lib == nullptr || index < 0 || size_t(index) >= lib->exports.size()) {
        return nullptr;
    }
    return lib->exports[size_t(index)].c_str();
}

// `out` is emptied first, so after a failure it holds nothing from an earlier scan.
int psx_overlay_posix_scan_cache_dir(const char* dir, std::vector<OverlayCacheFile>& out)
{
    out.clear();
    DIR* d = dir != nullptr ? ::opendir(dir) : nullptr;
    if (d == nullptr) {
        return -1;
    }
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (::fnmatch(OVERLAY_LIBRARY_PATTERN, e->d_name, 0) != 0) {
            continue;
        }
        struct stat st {};
        // Links are not followed, so a link to a library fails the regular-file test. The name is
        // resolved against the open folder, not the path.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        // Widened to 64 bits before multiplying: 2 s and 5 ns become 2000000005.
        out.push_back({e->d_name, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end(), [](const OverlayCacheFile& a, const OverlayCacheFile& b) { return a.name < b.name; });
    return int(out.size());
}

// A null `own_tag` excludes nothing. An unreadable folder gives 0 here, not the -1 of the scan.
int psx_overlay_posix_find_other_cache_tag(const char* arch_dir, const char* own_tag, std::vector<std::string>& out)
{
    out.clear();
    DIR* d = arch_dir != nullptr ? ::opendir(arch_dir) : nullptr;
    if (d == nullptr) {
        return 0;
    }
    const int dfd = ::dirfd(d);
    std::vector<std::string> tags;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (::fnmatch("cg*", e->d_name, 0) == 0 && (own_tag == nullptr || std::strcmp(e->d_name, own_tag) != 0) &&
            ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            tags.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    std::sort(tags.begin(), tags.end());
    std::vector<OverlayCacheFile> files;
    for (const std::string& tag : tags) {
        // Drops empty folders (0) and unreadable ones (-1) alike.
        if (psx_overlay_posix_scan_cache_dir((std::string(arch_dir) + "/" + tag).c_str(), files) > 0) {
            out.push_back(tag);
        }
    }
    return int(out.size());
}

// stat follows links, so a link is judged by the folder it leads to. `why` is left untouched on
// success.
int psx_overlay_posix_dir_private(const char* dir, std::string* why)
{
    const std::string name = dir != nullptr ? dir : "";
    struct stat st {};
    std::string reason;
    if (dir == nullptr || ::stat(dir, &st) != 0) {
        reason = std::string("cannot be read: ") + std::strerror(dir == nullptr ? EINVAL : errno);
    } else if (!S_ISDIR(st.st_mode)) {
        reason = "is not a folder";
    } else if (const char* untrusted = untrusted_reason(st)) {
        reason = std::string("is ") + untrusted;
    } else {
        return 1;
    }
    if (why) {
        *why = "overlay cache folder " + name + " " + reason;
    }
    return 0;
}

int psx_overlay_posix_private_dirs(const char* root, const char* path, bool create, std::string* why)
{
    if (root == nullptr || path == nullptr || root[0] == '\0') {
        if (why) {
            *why = "overlay cache: no cache folder";
        }
        return 0;
    }
    const std::string_view r(root);
    const std::string_view p(path);
    // A common prefix is not enough: with root "/c/cache", "/c/cache2" is refused because '2'
    // follows the root, while "/c/cache/a" passes. A root ending in '/' already marks the
    // boundary.
    if (p.substr(0, r.size()) != r || (p.size() > r.size() && p[r.size()] != '/' && r.back() != '/')) {
        if (why) {
            *why = std::string("overlay cache folder ") + path + " is not inside " + root;
        }
        return 0;
    }
    if (!check_dir(root, create, why)) {
        return 0;
    }
    // Each turn extends the path by one component. Root "/c" and path "/c//a/b" check "/c", then
    // "/c//a", then "/c//a/b"; parents come first, so mkdir finds them in place.
    for (size_t at = r.size(); at < p.size();) {
        while (at < p.size() && p[at] == '/') {
            ++at;
        }
        if (at >= p.size()) {
            break;
        }
        at = p.find('/', at);
        if (at == std::string_view::npos) {
            at = p.size();
        }
        const std::string step(p.substr(0, at));
        if (!check_dir(step.c_str(), create, why)) {
            return 0;
        }
    }
    return 1;
}
