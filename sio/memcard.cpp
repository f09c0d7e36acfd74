// The two memory-card images and the files they are bound to.
//
// A card file is the raw 131,072-byte image. Only a file that does not exist is ever created (and
// formatted); a file that exists but cannot be read whole leaves its port without a card and is
// never written. Every write-back goes through a temporary file that is flushed to disk and
// renamed over the card, so a failed write (disk full, file-size limit, I/O error) leaves the
// previous card as it was and the image stays dirty for the next attempt.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "runtime/core/psx_log.h"
#include "sio/sio.h"

namespace {

namespace fs = std::filesystem;

constexpr int kPorts = 2;
constexpr uint32_t kFrame = MEMCARD_SECTOR_BYTES;

struct Card {
    uint8_t image[MEMCARD_IMAGE_BYTES];
    char path[MEMCARD_PATH_MAX];
    int32_t present;
    int32_t dirty;
    int32_t flush_failing;  // the last write-back failed (reported once until one succeeds)
};

Card s_cards[kPorts];

bool valid_port(int port) { return port >= 0 && port < kPorts; }

// Copies a path into a record; a path that does not fit is refused, never cut.
bool set_path(Card& c, const std::string& path, int port)
{
    if (path.size() >= MEMCARD_PATH_MAX) {
        psx_log_err("memory card %d: the path is longer than %u characters; port %d has no card: %s", port + 1,
                    MEMCARD_PATH_MAX - 1, port + 1, path.c_str());
        c.path[0] = '\0';
        return false;
    }
    std::memcpy(c.path, path.c_str(), path.size() + 1);
    return true;
}

std::string default_path(const char* dir, int port)
{
    std::string p = dir;
    p += '/';
    p += "card";
    p += static_cast<char>('1' + port);
    p += ".mcd";
    return p;
}

// The directory, created with its parents; creation failures show later when a file cannot be
// made there. False for a directory name too long to take.
bool make_directory(const char* dir)
{
    std::string d = dir;
    if (d.size() >= MEMCARD_PATH_MAX) {
        psx_log_err("memory-card folder is longer than %u characters; it is not used: %s", MEMCARD_PATH_MAX - 1,
                    dir);
        return false;
    }
    while (d.size() > 1 && (d.back() == '/' || d.back() == '\\')) {
        d.pop_back();
    }
    std::error_code ec;
    fs::create_directories(d, ec);
    return true;
}

// Writes the whole image to path through a temporary file. errno-style code on failure, 0 on
// success.
int write_image(const char* path, const uint8_t* image)
{
    try {
        AtomicFileWriter w;
        if (w.open(path) && w.write(image, MEMCARD_IMAGE_BYTES) && w.commit()) {
            return 0;
        }
        return w.error() != 0 ? w.error() : EIO;
    } catch (...) {
        return ENOMEM;
    }
}

enum class Load { Ok, Missing, Refused };

// Reads a bound file into the image. Missing only when nothing is at the path.
Load read_image(const char* path, uint8_t* image, int port, bool quiet_missing, uint32_t* bytes_read = nullptr)
{
    std::string data;
    std::string why;
    FileReadResult r = FileReadResult::Error;
    try {
        r = file_io_read_regular(path, MEMCARD_IMAGE_BYTES, data, &why);
    } catch (...) {
        why = "out of memory";
    }
    if (bytes_read != nullptr) {
        *bytes_read = static_cast<uint32_t>(std::min<size_t>(data.size(), MEMCARD_IMAGE_BYTES));
    }
    // A link whose file is gone names a card that is elsewhere (an unmounted drive, a moved
    // folder): it is no place to make a blank card, and the link is the user's to mend.
    struct stat st {};
    if (r == FileReadResult::NotFound && ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        why = "it is a symbolic link to " + (ec ? std::string("a file") : target.string()) + ", which does not exist";
        r = FileReadResult::Error;
    }
    if (r == FileReadResult::NotFound) {
        if (!quiet_missing) {
            psx_log_err("memory card %d: %s: %s; port %d has no card", port + 1, path, why.c_str(), port + 1);
        }
        return Load::Missing;
    }
    if (r == FileReadResult::Ok && data.size() != MEMCARD_IMAGE_BYTES) {
        why = "it holds " + std::to_string(data.size()) + " bytes, not " + std::to_string(MEMCARD_IMAGE_BYTES);
        r = FileReadResult::Error;
    }
    if (r != FileReadResult::Ok) {
        psx_log_err("memory card %d: cannot use %s (%s); port %d has no card and the file is left as it is",
                    port + 1, path, why.c_str(), port + 1);
        return Load::Refused;
    }
    std::memcpy(image, data.data(), MEMCARD_IMAGE_BYTES);
    return Load::Ok;
}

// Binds a port to path: loads the card, or creates a formatted one when nothing is there.
void bind_and_load(int port, const std::string& path)
{
    Card& c = s_cards[port];
    if (!set_path(c, path, port)) {
        return;
    }
    switch (read_image(c.path, c.image, port, true)) {
    case Load::Ok:
        c.present = 1;
        return;
    case Load::Refused:
        return;
    case Load::Missing:
        break;
    }
    memcard_format_image(c.image);
    const int err = write_image(c.path, c.image);
    if (err != 0) {
        psx_log_err("memory card %d: cannot create %s (%s); port %d has no card", port + 1, c.path,
                    std::strerror(err), port + 1);
        return;
    }
    psx_log("memory card %d: created a formatted card %s", port + 1, c.path);
    c.present = 1;
}

int flush_card(int port)
{
    Card& c = s_cards[port];
    if (!c.dirty || c.path[0] == '\0') {
        return 0;
    }
    const int err = write_image(c.path, c.image);
    if (err != 0) {
        if (!c.flush_failing) {
            psx_log_err("memory card %d: cannot save to %s (%s); the file keeps its previous card and the "
                        "write is tried again",
                        port + 1, c.path, std::strerror(err));
        }
        c.flush_failing = 1;
        return -1;
    }
    if (c.flush_failing) {
        psx_log("memory card %d: saved to %s again", port + 1, c.path);
    }
    c.flush_failing = 0;
    c.dirty = 0;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void memcard_format_image(uint8_t* image)
{
    std::memset(image, 0, MEMCARD_IMAGE_BYTES);
    image[0] = 'M';
    image[1] = 'C';
    image[kFrame - 1] = 0x0E;
    for (uint32_t f = 1; f <= 15; ++f) {
        uint8_t* e = image + f * kFrame;
        e[0] = 0xA0;
        e[8] = 0xFF;
        e[9] = 0xFF;
        e[kFrame - 1] = 0xA0;
    }
    for (uint32_t f = 16; f <= 35; ++f) {
        uint8_t* e = image + f * kFrame;
        std::memset(e, 0xFF, 4);
        e[8] = 0xFF;
        e[9] = 0xFF;
    }
    std::memcpy(image + 63 * kFrame, image, kFrame);
    std::memset(image + 64 * kFrame, 0xFF, MEMCARD_IMAGE_BYTES - 64 * kFrame);
}

void memcard_init_slots(const char* dir, const MemcardSlotConfig* slot1, const MemcardSlotConfig* slot2)
{
    std::memset(s_cards, 0, sizeof s_cards);
    const bool have_dir = dir != nullptr && dir[0] != '\0' && make_directory(dir);
    const MemcardSlotConfig* configs[kPorts] = {slot1, slot2};
    for (int port = 0; port < kPorts; ++port) {
        const MemcardSlotConfig* cfg = configs[port];
        if (cfg != nullptr && !cfg->enabled) {
            continue;
        }
        if (cfg != nullptr && cfg->path != nullptr && cfg->path[0] != '\0') {
            bind_and_load(port, cfg->path);
        } else if (have_dir) {
            bind_and_load(port, default_path(dir, port));
        }
    }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr, nullptr); }

int memcard_is_present(int port) { return valid_port(port) ? s_cards[port].present : 0; }

int memcard_read_sector(int port, uint32_t sector, uint8_t* out)
{
    if (!valid_port(port) || !s_cards[port].present || sector >= MEMCARD_SECTORS || out == nullptr) {
        return -1;
    }
    std::memcpy(out, s_cards[port].image + sector * MEMCARD_SECTOR_BYTES, MEMCARD_SECTOR_BYTES);
    return 0;
}

int memcard_write_sector(int port, uint32_t sector, const uint8_t* data)
{
    if (!valid_port(port) || !s_cards[port].present || sector >= MEMCARD_SECTORS || data == nullptr) {
        return -1;
    }
    std::memcpy(s_cards[port].image + sector * MEMCARD_SECTOR_BYTES, data, MEMCARD_SECTOR_BYTES);
    s_cards[port].dirty = 1;
    return 0;
}

int memcard_flush(int port) { return valid_port(port) ? flush_card(port) : -1; }

void memcard_flush_all()
{
    for (int port = 0; port < kPorts; ++port) {
        flush_card(port);
    }
}

// ---------------------------------------------------------------------------------------------
// Tool operations.

int memcard_format_file(const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return -1;
    }
    static uint8_t s_image[MEMCARD_IMAGE_BYTES];
    memcard_format_image(s_image);
    return write_image(path, s_image) == 0 ? 0 : -1;
}

int memcard_export_raw(int port, uint8_t* out)
{
    if (!valid_port(port) || !s_cards[port].present || out == nullptr) {
        return -1;
    }
    std::memcpy(out, s_cards[port].image, MEMCARD_IMAGE_BYTES);
    return 0;
}

int memcard_import_raw(int port, const uint8_t* data)
{
    if (!valid_port(port) || data == nullptr || s_cards[port].path[0] == '\0') {
        return -1;
    }
    Card& c = s_cards[port];
    std::memcpy(c.image, data, MEMCARD_IMAGE_BYTES);
    c.present = 1;
    c.dirty = 1;
    flush_card(port);
    return 0;
}

int memcard_rebind_dir(const char* dir)
{
    if (dir == nullptr || dir[0] == '\0' || !make_directory(dir)) {
        return -1;
    }
    for (int port = 0; port < kPorts; ++port) {
        Card& c = s_cards[port];
        if (!c.present && c.path[0] == '\0') {
            continue;
        }
        if (!set_path(c, default_path(dir, port), port)) {
            c.present = 0;
            continue;
        }
        // A port whose file was refused has no image worth writing anywhere.
        if (c.present) {
            c.dirty = 1;
            flush_card(port);
        }
    }
    return 0;
}

void memcard_rebind_paths(const char* path1, const char* path2)
{
    const char* paths[kPorts] = {path1, path2};
    for (int port = 0; port < kPorts; ++port) {
        if (paths[port] != nullptr && paths[port][0] != '\0') {
            set_path(s_cards[port], paths[port], port);
        }
    }
}

void memcard_reload_bound()
{
    for (int port = 0; port < kPorts; ++port) {
        Card& c = s_cards[port];
        c.dirty = 0;
        if (c.path[0] == '\0') {
            c.present = 0;
            continue;
        }
        c.present = read_image(c.path, c.image, port, false) == Load::Ok ? 1 : 0;
    }
}

int memcard_summary_path(const char* path, MemcardSummary* out)
{
    if (path == nullptr || out == nullptr) {
        return -1;
    }
    *out = MemcardSummary{};
    out->total_frames = 15;
    struct stat st {};
    if (::stat(path, &st) != 0) {
        return 0;
    }
    out->exists = 1;
    out->mtime = static_cast<int64_t>(st.st_mtime);
    static uint8_t s_image[MEMCARD_IMAGE_BYTES];
    uint32_t got = 0;
    std::string data;
    try {
        if (file_io_read_regular(path, MEMCARD_IMAGE_BYTES, data) == FileReadResult::Ok) {
            got = static_cast<uint32_t>(data.size());
            std::memcpy(s_image, data.data(), got);
        }
    } catch (...) {
        got = 0;
    }
    out->bytes_read = got;
    out->valid = got == MEMCARD_IMAGE_BYTES && s_image[0] == 'M' && s_image[1] == 'C';
    if (!out->valid) {
        return 0;
    }
    for (uint32_t f = 1; f <= 15; ++f) {
        if ((s_image[f * kFrame] & 0xF0) == 0x50) {
            out->used_mask |= 1u << (f - 1);
            ++out->used_frames;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Debug server.

int memcard_debug_info(int port, char* path_out, uint32_t path_size, uint8_t first_bytes[2], int32_t* present,
                       int32_t* dirty)
{
    if (!valid_port(port)) {
        return -1;
    }
    const Card& c = s_cards[port];
    if (path_out != nullptr && path_size > 0) {
        std::snprintf(path_out, path_size, "%s", c.path);
    }
    if (first_bytes != nullptr) {
        first_bytes[0] = c.image[0];
        first_bytes[1] = c.image[1];
    }
    if (present != nullptr) {
        *present = c.present;
    }
    if (dirty != nullptr) {
        *dirty = c.dirty;
    }
    return 0;
}

uint32_t memcard_debug_read_buffer(int port, uint32_t offset, uint32_t length, uint8_t* out)
{
    if (!valid_port(port) || !s_cards[port].present || out == nullptr || offset >= MEMCARD_IMAGE_BYTES) {
        return 0;
    }
    const uint32_t n = std::min(length, MEMCARD_IMAGE_BYTES - offset);
    std::memcpy(out, s_cards[port].image + offset, n);
    return n;
}
