/*
 * Streams disc and file bytes through one SHA-256 context per call, a sector or block at a time,
 * so memory use does not grow with the image. sha256_file resolves the path first, then hashes a
 * CHD sector by sector or the data file from front to back. sha256_disc_range hands its context to
 * chd_range or file_range, which turn the target's offsets into sector positions and only add
 * bytes to it. The two public hash functions initialise the context before that and finish it
 * after the last byte, so a pass that fails midway yields no digest.
 */
#include "mods/mod_disc_hash.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "cdrom/psx_sha256.h"
#include "mods/mod_files.h"
#include "mods/mod_resolution.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

constexpr size_t kWholeFileBlock = 1048576;
constexpr uint64_t kRawSector = PS1::ISOReader::kRawSectorSize;
constexpr uint64_t kUserSector = PS1::ISOReader::kUserSectorSize;
constexpr uint64_t kUserDataInRaw = 24;   // Mode 2 Form 1: after sync, header and subheader

// Finalising uses the context up: it has to be initialised again before it can hash anything else.
std::string finish_hex(psx_sha256_ctx& ctx)
{
    uint8_t digest[32];
    psx_sha256_final(&ctx, digest);
    return hex_bytes(std::vector<uint8_t>(digest, digest + 32));
}

// An open regular file. Opened without waiting, so a FIFO under the name cannot hang the launch;
// FIFOs, devices and folders are refused.
class RegularFile {
public:
    explicit RegularFile(const fs::path& path)
    {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        struct stat st{};
        // The type is checked on the open descriptor rather than the path, so it holds for the
        // very file that is read later. A refused file leaves is_open() false, which callers must
        // test before reading.
        if (fd_ >= 0 && (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
            close_fd();
        }
        if (fd_ >= 0) {
            size_ = static_cast<uint64_t>(st.st_size);
            // Non-blocking mode was wanted for the open alone; the other status flags are kept.
            fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        }
    }
    ~RegularFile() { close_fd(); }
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    bool is_open() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }

    // Bytes read, 0 at the end of the file, -1 on an error.
    ssize_t read_some(uint8_t* buffer, size_t size)
    {
        // A read interrupted by a signal is tried again; a short count goes to the caller as it
        // is, since it does not mean the end of the file.
        while (true) {
            const ssize_t n = ::read(fd_, buffer, size);
            if (n >= 0 || errno != EINTR) {
                return n;
            }
        }
    }

    // Loops over short reads and leaves the descriptor's own position alone. Reaching the end of
    // the file before `size` bytes counts as failure, so a file that shrank after opening is not
    // hashed as if whole.
    bool read_exactly_at(uint64_t offset, uint8_t* buffer, size_t size)
    {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(fd_, buffer + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return true;
    }

private:
    void close_fd()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    int fd_ = -1;
    uint64_t size_ = 0;
};

// Walks the range one sector at a time, hashing only the part of each decoded sector that falls
// inside it. For disc_user with offset 5000 and length 3000, the first step is sector 2 from byte
// 904 for 1144 bytes, the second is sector 3 from byte 0 for 1856. A zero length still opens the
// image and adds nothing to the hash.
bool chd_range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length, psx_sha256_ctx& ctx,
               std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(image.string())) {
        return mod_fail(error, "cannot open stock CHD range: " + image.string());
    }
    const bool raw = target == ModPatchTarget::disc_raw;
    const uint64_t unit = raw ? kRawSector : kUserSector;
    uint8_t sector[kRawSector];
    uint64_t position = offset;
    uint64_t remaining = length;
    while (remaining > 0) {
        const uint64_t index = position / unit;
        const uint64_t start = position % unit;
        // Compared while still 64 bits wide, so a huge offset cannot be narrowed to a valid sector
        // number below.
        if (index >= reader.GetSectorCount()) {
            return mod_fail(error, "overlay expected range exceeds stock CHD");
        }
        const uint32_t lba = static_cast<uint32_t>(index);
        if (!(raw ? reader.ReadRawSector(lba, sector) : reader.ReadSector(lba, sector))) {
            return mod_fail(error, "cannot decode stock CHD overlay range");
        }
        const uint64_t step = std::min(unit - start, remaining);
        psx_sha256_update(&ctx, sector + start, static_cast<size_t>(step));
        position += step;
        remaining -= step;
    }
    return true;
}

bool file_range(const fs::path& image, ModPatchTarget target, uint64_t offset, uint64_t length, psx_sha256_ctx& ctx,
                std::string* error)
{
    const fs::path data = raw_image_path(image, error);
    if (data.empty()) {
        return false;
    }
    RegularFile file(data);
    if (!file.is_open()) {
        return mod_fail(error, "cannot open stock image range: " + data.string());
    }
    const uint64_t size = file.size();
    // User-data offsets need translating only when the file size is a whole number of raw sectors;
    // otherwise, and for disc_raw, the offset is used directly as a file position.
    const bool user_in_raw = target == ModPatchTarget::disc_user && size != 0 && size % kRawSector == 0;
    // One user-data area is enough, because both ways of computing `step` cap it at that size.
    uint8_t buffer[kUserSector];
    uint64_t position = offset;
    uint64_t remaining = length;
    while (remaining > 0) {
        uint64_t file_offset = position;
        uint64_t step = std::min(kUserSector, remaining);
        if (user_in_raw) {
            const uint64_t index = position / kUserSector;
            const uint64_t start = position % kUserSector;
            // Checked before multiplying: a far offset must not wrap round into the file.
            if (index >= size / kRawSector) {
                return mod_fail(error, "overlay expected range exceeds stock image");
            }
            // User offset 5000 is byte 904 of sector 2, so it lies at 2 * 2352 + 24 + 904 = 5632
            // in the file. The step then stops at the end of that user-data area, as the bytes
            // after it are not user data.
            file_offset = index * kRawSector + kUserDataInRaw + start;
            step = std::min(kUserSector - start, remaining);
        }
        // The first test keeps the subtraction from wrapping, and comparing the remainder avoids a
        // sum that could overflow.
        if (file_offset > size || size - file_offset < step) {
            return mod_fail(error, "overlay expected range exceeds stock image");
        }
        if (!file.read_exactly_at(file_offset, buffer, static_cast<size_t>(step))) {
            return mod_fail(error, "cannot read stock image overlay range");
        }
        psx_sha256_update(&ctx, buffer, static_cast<size_t>(step));
        position += step;
        remaining -= step;
    }
    return true;
}

} // namespace

bool sha256_file(const fs::path& image, std::string& digest, std::string* error)
{
    digest.clear();
    if (image.empty()) {
        return true;
    }
    const DiscPathResolution where = resolve_disc_path(image);
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);

    // The resolved mount path decides, not the name passed in, so a path that resolves to a CHD is
    // decoded instead of being hashed in its compressed form.
    if (path_has_extension_ci(where.mount_path, ".chd")) {
        PS1::ISOReader reader;
        if (!reader.Open(where.mount_path.string())) {
            return mod_fail(error, "cannot decode image fingerprint: " + where.mount_path.string());
        }
        uint8_t sector[kRawSector];
        const uint32_t count = reader.GetSectorCount();
        for (uint32_t lba = 0; lba < count; ++lba) {
            if (!reader.ReadRawSector(lba, sector)) {
                return mod_fail(error, "cannot finish decoding image fingerprint: " + where.mount_path.string());
            }
            psx_sha256_update(&ctx, sector, sizeof(sector));
        }
        digest = finish_hex(ctx);
        return true;
    }

    // A sheet that resolution could not turn into a data file (refused, or naming nothing usable)
    // is still the data path: its own text is no disc and is not fingerprinted.
    if (path_has_extension_ci(where.data_path, ".cue")) {
        return mod_fail(error, "cannot fingerprint image: " + where.data_path.string());
    }
    RegularFile file(where.data_path);
    if (!file.is_open()) {
        return mod_fail(error, "cannot fingerprint image: " + where.data_path.string());
    }
    std::vector<uint8_t> block(kWholeFileBlock);
    while (true) {
        // The end of the file ends the loop, not the size noted at opening; short reads are fine
        // because the hash does not depend on how the bytes are split.
        const ssize_t n = file.read_some(block.data(), block.size());
        if (n == 0) {
            break;
        }
        if (n < 0) {
            return mod_fail(error, "cannot finish fingerprinting image: " + where.data_path.string());
        }
        psx_sha256_update(&ctx, block.data(), static_cast<size_t>(n));
    }
    digest = finish_hex(ctx);
    return true;
}

bool sha256_disc_range(const fs::path& stock_image, ModPatchTarget target, uint64_t offset, uint64_t length,
                       std::string& digest, std::string* error)
{
    psx_sha256_ctx ctx;
    psx_sha256_init(&ctx);
    // The extension of the given path decides here, without disc path resolution; a cue sheet goes
    // to file_range, which finds its data file through raw_image_path.
    const bool ok = path_has_extension_ci(stock_image, ".chd")
                        ? chd_range(stock_image, target, offset, length, ctx, error)
                        : file_range(stock_image, target, offset, length, ctx, error);
    if (!ok) {
        return false;
    }
    digest = finish_hex(ctx);
    return true;
}

fs::path raw_image_path(const fs::path& image, std::string* error)
{
    if (!path_has_extension_ci(image, ".cue")) {
        return image;
    }
    const CueSheet sheet = parse_cue_sheet(image);
    if (!sheet.ok) {
        mod_fail(error, "cannot open disc CUE: " + image.string());
        return {};
    }
    if (sheet.files.empty()) {
        mod_fail(error, "disc CUE has no source file: " + image.string());
        return {};
    }
    // The file goes to the decoder as its source: a sheet may not point it elsewhere.
    if (sheet.files.front().escapes) {
        mod_fail(error, "disc CUE names a file outside its folder: " + image.string());
        return {};
    }
    // Dot components are folded in the text alone, without looking at the disk, so a missing file
    // shows up only when the caller opens it.
    return sheet.files.front().path.lexically_normal();
}

} // namespace KestravinV4
