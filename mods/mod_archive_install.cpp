// Installing a package from a ZIP archive: the whole archive is checked in memory, extracted into
// a staging folder of its own and published with one rename, so a package folder is either
// complete or absent.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "cdrom/crc32.h"
#include "mods/mod_files.h"
#include "mods/mod_package_manager.h"

namespace KestravinV4 {

namespace fs = std::filesystem;

namespace {

// Values as le32 yields them, so the lowest byte of each constant is the first byte in the file.
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
// The fixed part of each record; names, extra fields and comments come after it, with lengths
// stored inside it.
constexpr size_t kEndBytes = 22;
constexpr size_t kCentralBytes = 46;
constexpr size_t kLocalBytes = 30;
constexpr uint64_t kEndSearchBytes = kEndBytes + 65535;   // the record and the longest comment
constexpr uint32_t kMaxEntries = 4096;

// One entry as the central directory describes it. Extraction takes method, sizes and checksum
// from here; from the local header it uses just the signature and the two lengths that locate the
// data.
struct ZipEntry {
    std::string name;   // slashes only; a directory's ends in one
    bool directory = false;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    // Where the entry's local header starts, not its data.
    uint64_t local_offset = 0;
};

uint16_t le16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

// Bytes are widened before the shift, because a byte of 0x80 or more shifted by 24 does not fit a
// signed int. The caller must have checked that four bytes are readable.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Every check of the central directory, before anything touches the disk.
bool read_central_directory(const std::vector<uint8_t>& zip, std::vector<ZipEntry>& entries, std::string* error)
{
    const uint64_t size = zip.size();
    // The size is unsigned, so a shorter input would make the subtraction below wrap.
    if (size < kEndBytes) {
        return mod_fail(error, "not a ZIP archive");
    }
    // Without an archive comment the end record is exactly the last 22 bytes, so that place is
    // tried first.
    uint64_t end = size - kEndBytes;
    if (le32(&zip[end]) != kEndSignature) {
        const uint64_t lowest = size > kEndSearchBytes ? size - kEndSearchBytes : 0;
        bool found = false;
        // Steps back a byte at a time. The test sees the value before the decrement, so `lowest`
        // itself is still checked: 70000 bytes give offsets 69977 down to 4443.
        for (uint64_t at = end; at-- > lowest;) {
            if (le32(&zip[at]) == kEndSignature) {
                end = at;
                found = true;
                break;
            }
        }
        if (!found) {
            return mod_fail(error, "ZIP end record is missing");
        }
    }
    const uint32_t count = le16(&zip[end + 10]);
    const uint64_t directory_size = le32(&zip[end + 12]);
    const uint64_t directory_offset = le32(&zip[end + 16]);
    // Both operands are 32-bit fields held in 64 bits, so their sum cannot wrap and pass as small.
    if (count > kMaxEntries || directory_offset + directory_size > size) {
        return mod_fail(error, "ZIP central directory is invalid");
    }
    uint64_t at = directory_offset;
    uint64_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A record is found only through the lengths in the one before it; the signature catches a
        // walk that has gone astray.
        if (at + kCentralBytes > size || le32(&zip[at]) != kCentralSignature) {
            return mod_fail(error, "ZIP entry record is invalid");
        }
        const uint8_t* r = &zip[at];
        if (le16(r + 8) & 1) {
            return mod_fail(error, "encrypted ZIP entries are not supported");
        }
        ZipEntry e;
        e.method = le16(r + 10);
        // 0 is stored and 8 is deflate. extract_entry inflates whatever is not 0, so it depends on
        // this check.
        if (e.method != 0 && e.method != 8) {
            return mod_fail(error, "ZIP compression method is not supported");
        }
        const uint64_t name_length = le16(r + 28);
        // A 13-byte name with no extra field or comment puts the next record 46 + 13 = 59 bytes
        // further on.
        const uint64_t next = at + kCentralBytes + name_length + le16(r + 30) + le16(r + 32);
        if (next > size) {
            return mod_fail(error, "ZIP entry name is truncated");
        }
        e.crc = le32(r + 16);
        e.compressed_size = le32(r + 20);
        e.uncompressed_size = le32(r + 24);
        e.local_offset = le32(r + 42);
        e.name.assign(reinterpret_cast<const char*>(r + kCentralBytes), size_t(name_length));
        // Done before the directory test and the path check, so both see the separators that
        // extraction will use.
        for (char& c : e.name) {
            if (c == '\\') {
                c = '/';
            }
        }
        e.directory = !e.name.empty() && e.name.back() == '/';
        // The trailing slash is dropped for the check only; e.name keeps it.
        if (!safe_archive_name(e.directory ? e.name.substr(0, e.name.size() - 1) : e.name)) {
            return mod_fail(error, "unsafe ZIP path: " + e.name);
        }
        // Adds up the declared sizes, so an archive that would expand too far is refused before
        // the staging folder exists.
        total += e.uncompressed_size;
        if (total > kModFileMaxBytes) {
            return mod_fail(error, "expanded archive exceeds the size limit");
        }
        entries.push_back(std::move(e));
        at = next;
    }
    // The whole name is compared, so a manifest inside a subfolder does not count.
    for (const ZipEntry& e : entries) {
        if (!e.directory && e.name == "manifest.toml") {
            return true;
        }
    }
    return mod_fail(error, "archive root does not contain manifest.toml");
}

// Loops because write may take fewer bytes than asked. Size 0 leaves an empty file. A failure can
// leave a partial file, which goes when the staging folder is removed.
bool write_whole(const fs::path& path, const uint8_t* data, size_t size)
{
    // No link is followed: everything under the staging folder is ours, and a link there is not.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        // Interrupted before any byte was taken: the same range is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += size_t(n);
    }
    ::close(fd);
    return true;
}

// Writes one entry below the staging folder. Size and checksum are verified in memory first, so a
// file is created only once its bytes match the central directory.
bool extract_entry(const std::vector<uint8_t>& zip, const ZipEntry& e, const fs::path& target, std::string* error)
{
    std::error_code ec;
    if (e.directory) {
        fs::create_directories(target, ec);
        return ec ? mod_fail(error, "cannot create archive directory: " + ec.message()) : true;
    }
    const uint64_t size = zip.size();
    if (e.local_offset + kLocalBytes > size || le32(&zip[e.local_offset]) != kLocalSignature) {
        return mod_fail(error, "ZIP local entry is invalid");
    }
    const uint8_t* local = &zip[e.local_offset];
    // The local header has its own name and extra lengths, and its extra field may differ from the
    // central one, so both are read again. Offset 0 with a 13-byte name and no extra field gives
    // 30 + 13 = 43.
    const uint64_t data_start = e.local_offset + kLocalBytes + le16(local + 26) + le16(local + 28);
    if (data_start + e.compressed_size > size) {
        return mod_fail(error, "ZIP entry payload is invalid");
    }
    const uint8_t* data = zip.data() + data_start;
    std::vector<uint8_t> inflated;
    if (e.method == 0) {
        // The checksum and the write below use the uncompressed size on the archive's own bytes,
        // while only the compressed size was checked against its end.
        if (e.compressed_size != e.uncompressed_size) {
            return mod_fail(error, "stored ZIP entry has inconsistent size");
        }
    } else {
        if (!inflate_deflate(data, e.compressed_size, e.uncompressed_size, inflated)) {
            return mod_fail(error, "cannot inflate ZIP entry: " + e.name);
        }
        data = inflated.data();
    }
    const size_t length = size_t(e.uncompressed_size);
    if (crc32_compute(data, length) != e.crc) {
        return mod_fail(error, "ZIP entry checksum failed: " + e.name);
    }
    // An archive may list a file before its folder, or never list the folder.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return mod_fail(error, "cannot create archive parent directory: " + ec.message());
    }
    if (!write_whole(target, data, length)) {
        return mod_fail(error, "cannot extract archive entry: " + e.name);
    }
    return true;
}

// The staging folder is removed on every way out except a published package.
class StagingFolder {
public:
    ~StagingFolder()
    {
        // An empty path means nothing is owned: either no folder was created or it has been
        // published.
        if (!path.empty()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
    fs::path path;
};

// A fresh folder per install: one left by an install that died, or by another running at the
// same time, never mixes into this one.
bool create_staging(const fs::path& staging_root, uint32_t crc, StagingFolder& staging, std::string* error)
{
    // Separates installs within one process; the process id in the name separates processes.
    static std::atomic<uint32_t> serial{0};
    char name[64];
    for (int attempt = 0; attempt < 64; ++attempt) {
        snprintf(name, sizeof name, "install-%08x-%ld-%u", crc, long(::getpid()), serial.fetch_add(1));
        const fs::path candidate = staging_root / name;
        std::error_code ec;
        // False without an error means the folder already exists, so the next serial is tried. The
        // path is stored only after a successful creation, so the destructor never deletes a
        // folder this install did not make.
        if (fs::create_directory(candidate, ec)) {
            staging.path = candidate;
            return true;
        }
        if (ec) {
            return mod_fail(error, "cannot create staging directory: " + ec.message());
        }
    }
    return mod_fail(error, "install staging path already exists; remove " + (staging_root / name).string());
}

// The same file inside `to` as `path` names inside `from`.
fs::path rerooted(const fs::path& path, const fs::path& from, const fs::path& to)
{
    // With `from` as S and `to` as T, S/art/a.png becomes T/art/a.png. An empty path stays empty
    // instead of turning into the folder itself.
    return path.empty() ? path : to / path.lexically_relative(from);
}

}  // namespace

// Checks, extracts, reads the manifest, then publishes. The target folder comes from the
// manifest's id and version, so it is known only after extraction. Any failure before the rename
// leaves `packages` unchanged and lets StagingFolder remove the extracted files.
bool ModPackageManager::install_archive(const fs::path& archive, std::string* id, std::string* version,
                                        std::string* error)
{
    std::vector<uint8_t> zip;
    if (!read_file(archive, zip, error)) {
        return false;
    }
    std::vector<ZipEntry> entries;
    if (!read_central_directory(zip, entries, error)) {
        return false;
    }
    std::error_code ec;
    const fs::path staging_root = root / ".staging";
    fs::create_directories(staging_root, ec);
    if (ec) {
        return mod_fail(error, "cannot create install staging root: " + ec.message());
    }
    StagingFolder staging;
    if (!create_staging(staging_root, crc32_compute(zip.data(), zip.size()), staging, error)) {
        return false;
    }
    for (const ZipEntry& e : entries) {
        if (!extract_entry(zip, e, staging.path / e.name, error)) {
            return false;
        }
    }
    zip = {};   // the archive's memory is not needed while publishing

    ModPackage package;
    if (!read_manifest(staging.path / "manifest.toml", package, error)) {
        return false;
    }
    // The manifest reader already holds ids and versions to this; the publish step must never
    // depend on that staying true.
    for (const std::string* name : {&package.id, &package.version}) {
        if (!safe_folder_name(*name)) {
            return mod_fail(error, "unsafe package folder name: " + *name);
        }
    }
    const fs::path target = root / "packages" / package.id / package.version;
    // The link itself is examined, so even a dangling one counts as occupied. If the lookup fails
    // for another reason, the type is not not_found either, and ec selects the message.
    const fs::file_status found = fs::symlink_status(target, ec);
    if (found.type() != fs::file_type::not_found) {
        return mod_fail(error, ec ? "cannot publish installed package: " + ec.message()
                                  : "package version is already installed");
    }
    ec.clear();
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return mod_fail(error, "cannot create package directory: " + ec.message());
    }
    // Never over an existing folder, not even an empty one that plain rename would replace.
    if (::renameat2(AT_FDCWD, staging.path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved at once, before another call can change errno.
        const int failure = errno;
        // Another install may have published the same version since the lookup above.
        if (failure == EEXIST || failure == ENOTEMPTY) {
            return mod_fail(error, "package version is already installed");
        }
        return mod_fail(error, "cannot publish installed package: " + std::system_category().message(failure));
    }
    // The old prefix is kept for the rerooting below; clearing the member then ends the
    // destructor's claim on the moved folder.
    const fs::path staged = staging.path;
    staging.path.clear();

    package.directory = target;
    // The manifest was read in staging, so its file paths still point to the folder that has just
    // moved.
    for (ModOverlay& overlay : package.overlays) {
        overlay.file = rerooted(overlay.file, staged, target);
    }
    for (ModDerivedDisc& disc : package.derived_discs) {
        disc.patch = rerooted(disc.patch, staged, target);
    }
    packages[package.id][package.version] = package;
    if (id) {
        *id = package.id;
    }
    if (version) {
        *version = package.version;
    }
    return true;
}

}  // namespace KestravinV4
