// The save-state store: where slot files live, their names, thumbnails, whole-file reads and
// writes, and the one-time move of files from the older layout without BIOS folders.
#include "savestate/savestate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "gpu/gpu.h"
#include "platform/file_io.h"
#include "runtime/core/psx_log.h"
#include "runtime/recompiled/boot_state.h"

namespace {

namespace fs = std::filesystem;

const char* const kPrefix = "savestate: ";
// Fits the largest int: "_disc2147483647" has 15 characters.
constexpr size_t kDiscTokenMax = 15;
constexpr size_t kWriteChunk = 1u << 20;
const char* const kMarkerName = ".pst_bios_isolated";

int s_configured = 0;
uint32_t s_bios_checksum = 0;
uint32_t s_entry_pc = 0;
uint32_t s_openbios_wordsum = 0;
char s_bios_token[SAVESTATE_TOKEN_MAX + 1];
// Set only when a BIOS token is given, without trailing separators. With a root but no token, only
// s_dir is filled.
char s_root[SAVESTATE_PATH_MAX + 1];
char s_dir[SAVESTATE_PATH_MAX + 1];
// savestate_configure leaves this alone, which is why the disc can be set before it.
char s_disc_token[kDiscTokenMax + 1];

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Copies text that fits whole; a shortened path would name another place.
bool copy_whole(char* dst, size_t cap, const char* src)
{
    const size_t n = std::strlen(src);
    // The terminator needs a byte too: a 512-byte buffer takes at most 511 characters.
    if (n >= cap) {
        return false;
    }
    std::memcpy(dst, src, n + 1);
    return true;
}

void strip_trailing_separators(char* path)
{
    size_t n = std::strlen(path);
    // The first character is always kept, so "/" stays the root, while "/a//" becomes "/a".
    while (n > 1 && is_sep(path[n - 1])) {
        path[--n] = '\0';
    }
}

// Every missing element of the path; a drive prefix ("C:") is not a directory to make. Errors
// are left for the later open to report.
void make_dirs(const char* dir)
{
    char path[SAVESTATE_PATH_MAX + 1];
    if (!copy_whole(path, sizeof path, dir)) {
        return;
    }
    strip_trailing_separators(path);
    const size_t n = std::strlen(path);
    // Cuts the path at each separator in turn: "/a/b" makes "/a" in the loop and "/a/b" after it.
    // Starting at 1 avoids an empty path for the leading separator.
    for (size_t i = 1; i < n; ++i) {
        if (!is_sep(path[i]) || (i == 2 && path[1] == ':')) {
            continue;
        }
        const char saved = path[i];
        path[i] = '\0';
        ::mkdir(path, 0777);
        path[i] = saved;
    }
    if (n != 0) {
        ::mkdir(path, 0777);
    }
}

bool slot_ok(int slot) { return static_cast<unsigned>(slot) < unsigned(SAVESTATE_SLOT_COUNT); }

// Builds names such as "state_80010000_disc2_slot03.pst" under the state directory, or a bare
// relative name when that is empty. snprintf returns the length it needed, so a shortened name is
// reported as a failure. The slot is not checked here; callers do that first.
bool build_name(int slot, const char* ext, char* buf, size_t size)
{
    const int n = std::snprintf(buf, size, "%s%sstate_%08X%s_slot%02d.%s", s_dir, s_dir[0] != '\0' ? "/" : "",
                                s_entry_pc, s_disc_token, slot, ext);
    return n > 0 && size_t(n) < size;
}

// "state_", 1-8 hex digits, "_slot", two digits, ".pst": the unscoped name of the older layout.
bool is_unscoped_state_name(const std::string& name)
{
    const std::string head = "state_";
    if (name.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t i = head.size();
    size_t digits = 0;
    while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i]))) {
        ++i;
        ++digits;
    }
    // Nine or more digits fail as well, since the loop above takes every hex digit it meets.
    if (digits < 1 || digits > 8) {
        return false;
    }
    const std::string rest = name.substr(i);
    // Exactly 11 characters may follow the digits: 5 for "_slot", 2 digits and 4 for ".pst". A
    // name with a disc token fails, because "_disc2_slot03.pst" has 17.
    return rest.size() == 11 && rest.compare(0, 5, "_slot") == 0 && std::isdigit(static_cast<unsigned char>(rest[5])) &&
           std::isdigit(static_cast<unsigned char>(rest[6])) && rest.compare(7, 4, ".pst") == 0;
}

// Regular files of dir whose names match, sorted by name.
std::vector<fs::path> unscoped_files(const char* dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code, so that trouble with one entry does not end the walk.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) {
            continue;
        }
        if (is_unscoped_state_name(it->path().filename().string())) {
            out.push_back(it->path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Decides from the first three words of the image: magic, version, and the word compared with the
// build's own BIOS sum. A file that cannot be read or matched counts as taken under the other
// BIOS.
bool taken_under_openbios(const fs::path& file)
{
    uint8_t h[12];
    FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    const size_t got = std::fread(h, 1, sizeof h, f);
    std::fclose(f);
    // Words are little-endian: bytes 01 02 00 00 give 0x201.
    auto word = [&](int i) {
        return uint32_t(h[4 * i]) | uint32_t(h[4 * i + 1]) << 8 | uint32_t(h[4 * i + 2]) << 16 |
               uint32_t(h[4 * i + 3]) << 24;
    };
    // The length test must stay first, as it stops the others from reading bytes that were never
    // filled. A sum of 0 means none was given, so it matches no file.
    return got == sizeof h && word(0) == BOOT_STATE_MAGIC && word(1) >= BOOT_STATE_VERSION_OLDEST &&
           word(1) <= BOOT_STATE_VERSION && s_openbios_wordsum != 0 &&
           word(2) == s_openbios_wordsum;
}

// Moves without ever replacing a file that is already there.
bool move_no_replace(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // These two codes mean that the kernel or file system does not support the flag, and only then
    // is the plain rename below tried. Other errors, such as an existing target, end the move.
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    std::error_code ec;
    // If the test itself fails, the target counts as taken and the file stays where it is.
    if (fs::exists(to, ec) || ec) {
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void write_marker(int moved, int skipped)
{
    char text[128];
    std::snprintf(text, sizeof text, "kestravin-pst-bios-isolated-v1\nmoved=%d\nskipped=%d\n", moved, skipped);
    // Later runs look only at whether the marker exists; the counts are for a human reader. If it
    // cannot be written, the next configuration scans the root again.
    file_io_write_atomic(fs::path(s_root) / kMarkerName, text);
}

// Sorts unscoped files of the root into one folder per BIOS. It needs s_root and
// s_openbios_wordsum to be set already. A file whose target name is taken stays in the root and is
// counted as skipped.
void legacy_move()
{
    if (s_root[0] == '\0') {
        return;
    }
    std::error_code ec;
    if (fs::exists(fs::path(s_root) / kMarkerName, ec)) {
        return;
    }
    make_dirs(s_root);
    int moved = 0;
    int skipped = 0;
    for (const fs::path& file : unscoped_files(s_root)) {
        const char* folder = taken_under_openbios(file) ? "openbios" : "scph1001";
        const fs::path dir = fs::path(s_root) / folder;
        make_dirs(dir.c_str());
        if (move_no_replace(file, dir / file.filename())) {
            ++moved;
        } else {
            ++skipped;
        }
    }
    // Written after the moves, even when there were none, so an interrupted run starts again and
    // picks up the files that are left.
    write_marker(moved, skipped);
    if (moved > 0 || skipped > 0) {
        std::printf("kestravin: savestate BIOS isolate — migrated %d legacy .pst (skipped %d) under %s\n", moved,
                    skipped, s_root);
        std::fflush(stdout);
    }
}

void count_unscoped_in_state_dir()
{
    const size_t n = unscoped_files(s_dir).size();
    if (n > 0) {
        std::printf("kestravin: %zu savestate(s) in %s predate per-disc naming and are not listed; nothing in them says "
                    "which disc they were taken on, so rename with the disc token to use one.\n",
                    n, s_dir);
        std::fflush(stdout);
    }
}

bool stat_slot(int slot, struct stat* st)
{
    char path[SAVESTATE_PATH_MAX + 64];
    if (!s_configured || !slot_ok(slot) || !build_name(slot, "pst", path, sizeof path)) {
        return false;
    }
    // An empty file does not count as a state, so such a slot is shown as free.
    return ::stat(path, st) == 0 && S_ISREG(st->st_mode) && st->st_size > 0;
}

// Writes the low byte first whatever the host's order, so the magic 0x48545350 lies in the file as
// the letters PSTH.
void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

uint32_t get_u32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// A thumbnail that shows an earlier state than the slot now holds is removed rather than left to
// stand for it. "" when there was none (or it is gone), else why it could not be removed.
std::string remove_stale_thumb(const char* path)
{
    // A file that was not there is as good as a removed one: either way no old picture remains.
    if (::unlink(path) == 0 || errno == ENOENT) {
        return "";
    }
    return std::strerror(errno);
}

}  // namespace

void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum)
{
    // Switched off and cleared first, so the refusals below leave no part of an earlier
    // configuration in use. The checks compare whole lengths because copy_whole would otherwise
    // leave the buffers empty.
    s_configured = 0;
    s_root[0] = s_dir[0] = s_bios_token[0] = '\0';
    s_openbios_wordsum = 0;
    if (root != nullptr && std::strlen(root) > SAVESTATE_PATH_MAX) {
        psx_log_line(stderr, kPrefix, "state directory longer than %zu characters, save states are off",
                     SAVESTATE_PATH_MAX);
        return;
    }
    if (bios_token != nullptr && std::strlen(bios_token) > SAVESTATE_TOKEN_MAX) {
        psx_log_line(stderr, kPrefix, "BIOS token longer than %zu characters, save states are off",
                     SAVESTATE_TOKEN_MAX);
        return;
    }
    s_configured = 1;
    s_bios_checksum = bios_checksum;
    s_entry_pc = entry_pc;
    // Without a root the store is still configured: the state directory stays empty and slot names
    // are relative to the working directory.
    if (root == nullptr || root[0] == '\0') {
        return;
    }
    if (bios_token == nullptr || bios_token[0] == '\0') {
        copy_whole(s_dir, sizeof s_dir, root);
        make_dirs(s_dir);
        return;
    }
    copy_whole(s_root, sizeof s_root, root);
    strip_trailing_separators(s_root);
    copy_whole(s_bios_token, sizeof s_bios_token, bios_token);
    s_openbios_wordsum = openbios_wordsum;

    // Comes after the root and BIOS sum it reads, and before the state directory is used, so that
    // files moved there are found at the first look.
    legacy_move();

    const int n = std::snprintf(s_dir, sizeof s_dir, "%s/%s", s_root, s_bios_token);
    // For example, a root of 505 characters with "/openbios" needs 514, more than the 511 that
    // fit, so the root alone is used in place of the shortened text.
    if (n < 0 || size_t(n) >= sizeof s_dir) {
        copy_whole(s_dir, sizeof s_dir, s_root);
    }
    make_dirs(s_dir);
    // Without a disc token the unscoped names are the ones build_name makes, so those files are
    // listed as usual and need no notice.
    if (s_disc_token[0] != '\0') {
        count_unscoped_in_state_dir();
    }
}

void savestate_set_disc_scope(int disc)
{
    if (disc > 0) {
        std::snprintf(s_disc_token, sizeof s_disc_token, "_disc%d", disc);
    } else {
        s_disc_token[0] = '\0';
    }
}

int savestate_slot_exists(int slot)
{
    struct stat st;
    return stat_slot(slot, &st) ? 1 : 0;
}

int savestate_slot_mtime(int slot, int64_t* out)
{
    struct stat st;
    const bool ok = stat_slot(slot, &st);
    // The time is set to 0 on failure, so the caller never reads a stale value.
    if (out != nullptr) {
        *out = ok ? int64_t(st.st_mtime) : 0;
    }
    return ok ? 1 : 0;
}

int savestate_capture_thumb(int slot)
{
    char path[SAVESTATE_PATH_MAX + 64];
    if (!s_configured || !slot_ok(slot) || !build_name(slot, "thumb", path, sizeof path)) {
        return 0;
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // A display size of 0 would sample one pixel for the whole picture; 320 x 240 stands in for
    // it.
    const int w = info.width != 0 ? info.width : 320;
    const int h = info.height != 0 ? info.height : 240;
    std::vector<uint8_t> file(SAVESTATE_THUMB_FILE_BYTES);
    put_u32(file.data(), SAVESTATE_THUMB_MAGIC);
    put_u32(file.data() + 4, SAVESTATE_THUMB_WIDTH);
    put_u32(file.data() + 8, SAVESTATE_THUMB_HEIGHT);
    uint8_t* px = file.data() + 12;
    for (int y = 0; y < SAVESTATE_THUMB_HEIGHT; ++y) {
        for (int x = 0; x < SAVESTATE_THUMB_WIDTH; ++x, px += 4) {
            // Opaque black is the result for a disabled display, which is not sampled at all.
            uint32_t argb = 0xFF000000u;
            if (!info.disabled) {
                // Nearest-pixel sampling; the shift divides by the width of 128. For 320 x 240 the
                // last column reads (127 * 320) >> 7 = 317 and the last row 95 * 240 / 96 = 237,
                // both inside the picture.
                argb = gpu_display_pixel_argb(&info, (x * w) >> 7, (y * h) / SAVESTATE_THUMB_HEIGHT) | 0xFF000000u;
            }
            put_u32(px, argb);
        }
    }
    make_dirs(s_dir);
    int error = 0;
    if (file_io_write_atomic(path, std::string_view(reinterpret_cast<const char*>(file.data()), file.size()),
                             &error)) {
        return 1;
    }
    // The new state is already in the slot, so a picture left from before would show the wrong
    // scene; no thumbnail is better than that one.
    const std::string left = remove_stale_thumb(path);
    psx_log_line(stderr, kPrefix, "thumbnail of slot %d not written to %s (%s)%s%s", slot, path,
                 std::strerror(error), left.empty() ? "" : "; the earlier thumbnail could not be removed either: ",
                 left.c_str());
    return 0;
}

int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height)
{
    char path[SAVESTATE_PATH_MAX + 64];
    // The size must be exactly that of the file, as nothing is scaled here. All checks come before
    // the first pixel is written, so a failed read leaves the caller's buffer as it was.
    if (width != SAVESTATE_THUMB_WIDTH || height != SAVESTATE_THUMB_HEIGHT || pixels == nullptr || !s_configured ||
        !slot_ok(slot) || !build_name(slot, "thumb", path, sizeof path)) {
        return 0;
    }
    std::string data;
    // The limit turns away longer files; the size test then catches shorter ones, which would be
    // read past their end below.
    if (file_io_read_regular(path, SAVESTATE_THUMB_FILE_BYTES, data) != FileReadResult::Ok ||
        data.size() != SAVESTATE_THUMB_FILE_BYTES) {
        return 0;
    }
    const uint8_t* b = reinterpret_cast<const uint8_t*>(data.data());
    if (get_u32(b) != SAVESTATE_THUMB_MAGIC || get_u32(b + 4) != uint32_t(SAVESTATE_THUMB_WIDTH) ||
        get_u32(b + 8) != uint32_t(SAVESTATE_THUMB_HEIGHT)) {
        return 0;
    }
    for (int i = 0; i < SAVESTATE_THUMB_WIDTH * SAVESTATE_THUMB_HEIGHT; ++i) {
        pixels[i] = get_u32(b + 12 + 4 * i);
    }
    return 1;
}

int savestate_slot_path(int slot, char* buf, size_t size)
{
    if (!s_configured || buf == nullptr || size == 0 || !slot_ok(slot)) {
        return 0;
    }
    if (!build_name(slot, "pst", buf, size)) {
        // The shortened name is wiped, so a caller that ignores the result cannot open some other
        // file.
        buf[0] = '\0';
        return 0;
    }
    return 1;
}

int savestate_read_slot(int slot, uint8_t** out_data, uint64_t* out_size)
{
    if (out_data == nullptr || out_size == nullptr) {
        return 0;
    }
    *out_data = nullptr;
    *out_size = 0;
    char path[SAVESTATE_PATH_MAX + 64];
    if (!s_configured || !slot_ok(slot) || !build_name(slot, "pst", path, sizeof path)) {
        return 0;
    }
    // The same bound as a load, so that no loadable state looks missing here.
    std::string data;
    if (file_io_read_regular(path, BOOT_STATE_MAX_BYTES, data) != FileReadResult::Ok || data.empty()) {
        return 0;
    }
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(data.size()));
    if (copy == nullptr) {
        return 0;
    }
    std::memcpy(copy, data.data(), data.size());
    *out_data = copy;
    *out_size = data.size();
    return 1;
}

int savestate_write_slot(int slot, const void* data, uint64_t size)
{
    if (data == nullptr || size == 0) {
        return 0;
    }
    char path[SAVESTATE_PATH_MAX + 64];
    if (!s_configured || !slot_ok(slot) || !build_name(slot, "pst", path, sizeof path)) {
        std::fprintf(stderr, "savestate: write_slot=%d failed (not configured / bad slot) dir='%s' configured=%d\n", slot,
                     s_dir, s_configured);
        return 0;
    }
    make_dirs(s_dir);
    // Written beside the slot and renamed over it: a failed save keeps the previous state.
    AtomicFileWriter file;
    if (!file.open(path)) {
        std::fprintf(stderr, "savestate: write_slot fopen('%s') failed: %s\n", path, std::strerror(file.error()));
        return 0;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint64_t written = 0;
    // Writes at most 1 MiB at a time, so 2.5 MiB goes out as 1, 1 and 0.5. The count in the
    // failure message is therefore exact to the chunk.
    while (written < size) {
        const uint64_t n = std::min<uint64_t>(kWriteChunk, size - written);
        if (!file.write(bytes + written, n)) {
            std::fprintf(stderr, "savestate: write_slot fwrite('%s') %zu/%zu failed: %s\n", path, size_t(written),
                         size_t(size), std::strerror(file.error()));
            file.abort();
            return 0;
        }
        written += n;
    }
    // The new state counts as saved only after this succeeds, so the old thumbnail is not touched
    // before it.
    if (!file.commit()) {
        std::fprintf(stderr, "savestate: write_slot flush/close('%s') failed: %s\n", path, std::strerror(file.error()));
        file.abort();
        return 0;
    }
    char thumb[SAVESTATE_PATH_MAX + 64];
    if (build_name(slot, "thumb", thumb, sizeof thumb)) {
        // The data comes from the caller, not from the picture now on screen, so no new thumbnail
        // is made. Failing to remove the old one is logged, but the slot itself is written and the
        // call succeeds.
        const std::string left = remove_stale_thumb(thumb);
        if (!left.empty()) {
            psx_log_line(stderr, kPrefix, "the thumbnail %s of an earlier state could not be removed (%s)", thumb,
                         left.c_str());
        }
    }
    return 1;
}

int savestate_slot_compatible(int slot, char* reason, size_t size)
{
    auto say = [&](const char* text) {
        if (reason != nullptr && size != 0) {
            std::snprintf(reason, size, "%s", text);
        }
    };
    // Gives the caller a valid empty string before any path that might not write a reason.
    say("");
    if (!s_configured) {
        say("not_configured");
        return 0;
    }
    uint8_t* image = nullptr;
    uint64_t len = 0;
    if (!savestate_read_slot(slot, &image, &len)) {
        say("missing");
        return 0;
    }
    // With a null reason the size is passed as 0 too, so the two always agree. The image is a copy
    // owned here and is freed whatever the verdict.
    const int ok = boot_state_check_buffer(image, len, s_bios_checksum, s_entry_pc, reason, reason != nullptr ? size : 0);
    std::free(image);
    return ok;
}

// These return the module's own buffers, whose text changes with the next savestate_configure;
// copy it to keep it.
const char* savestate_dir() { return s_dir; }
const char* savestate_root_dir() { return s_root; }
const char* savestate_bios_token() { return s_bios_token; }
uint32_t savestate_openbios_wordsum() { return s_openbios_wordsum; }

void savestate_get_integrity(uint32_t* out_bios_checksum, uint32_t* out_entry_pc)
{
    if (out_bios_checksum != nullptr) {
        *out_bios_checksum = s_bios_checksum;
    }
    if (out_entry_pc != nullptr) {
        *out_entry_pc = s_entry_pc;
    }
}

int savestate_is_configured() { return s_configured; }

void savestate_store_reset_for_test()
{
    s_configured = 0;
    s_bios_checksum = s_entry_pc = s_openbios_wordsum = 0;
    // The disc token is cleared here as well, which savestate_configure does not do.
    s_bios_token[0] = s_root[0] = s_dir[0] = s_disc_token[0] = '\0';
}
