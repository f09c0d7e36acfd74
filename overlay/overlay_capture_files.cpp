// Capture files: the JSON the overlay toolchain reads, the additive store of every distinct capture,
// the latest file and the durable history. Each file is written under a temporary name, synced and
// renamed into place, and the folder synced, so a crash leaves the old file or the new one.
#include "overlay/overlay_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <mutex>
#include <string>

#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"

namespace {

// Turns RAM and its bitmaps into a JSON array of windows and commits that file to several places.
// The JSON goes to a temporary beside the latest path; its hash then names a copy in the ".d"
// folder unless the same bytes are already there, the temporary is renamed onto the latest path if
// no newer capture got there first, and a history line is appended. s_commit_mutex covers
// everything from the store to the history, s_path_mutex only the path text; where both are
// needed, the commit mutex is taken first. The capture path must be set before the history is
// configured, which derives its folder from it.
constexpr char DEFAULT_PATH[] = "overlay_captures.json";
constexpr uint64_t FNV_BASIS = 0x14650FB0739D0383ull;
constexpr uint64_t FNV_PRIME = 0x100000001B3ull;
constexpr size_t IO_BLOCK = 65536;
constexpr uint32_t PAGES = CAPTURE_RAM_BYTES / 4096;
// Suffixes tried for one signature before the store counts as unwritable.
constexpr unsigned STORE_SUFFIX_MAX = 65536;

std::mutex s_path_mutex;
char s_path[CAPTURE_PATH_MAX + 1] = "overlay_captures.json";

// Serialises the store, the latest file and the history: the writers and the main thread commit.
std::mutex s_commit_mutex;
// Highest sequence that reached the latest file; guarded by s_commit_mutex.
uint64_t s_latest_seq = 0;

// Guarded by s_commit_mutex. `written` tells whether last_signature holds a recorded capture yet,
// and `sequence` counts attempts, so a failed one leaves a gap in the numbers.
struct History {
    bool enabled = false;
    std::string game;
    std::string session;
    std::string addendum;
    std::string persist;
    uint32_t sequence = 0;
    uint64_t last_signature = 0;
    bool written = false;
};
History s_history;

std::string format(const char* fmt, ...) PSX_PRINTF_LIKE(1, 2);
// Formats into the stack buffer first and goes to the heap only when the text does not fit: 1023
// characters fit with their terminator, 1024 do not. A formatting error gives an empty string.
std::string format(const char* fmt, ...)
{
    char small[1024];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first pass uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, args);
    va_end(args);
    std::string out;
    if (n >= 0 && size_t(n) < sizeof small) {
        out.assign(small, size_t(n));
    } else if (n >= 0) {
        // One byte more for the terminator that vsnprintf writes; the second resize cuts it off
        // again.
        out.resize(size_t(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, again);
        out.resize(size_t(n));
    }
    va_end(again);
    return out;
}

// Returns a copy, so callers can use the path after the lock is gone.
std::string capture_path()
{
    std::lock_guard<std::mutex> lock(s_path_mutex);
    return s_path;
}

unsigned long pid()
{
    return static_cast<unsigned long>(::getpid());
}

bool exists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a dangling link also counts as a taken name.
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder entry of a rename is durable only once the folder itself is synced.
void sync_parent_dir(const std::string& path)
{
    const size_t slash = path.rfind('/');
    // "a.json" gives ".", "/a.json" gives "/" and "x/a.json" gives "x". A failed sync is not
    // reported, since the rename itself has already happened.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The two names must be on one filesystem for rename to work, which is why temporaries are made
// beside their targets. On failure `to` is left as it was and `from` is the caller's to remove.
bool replace_file(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    sync_parent_dir(to);
    return true;
}

// Created fresh; a link planted at a temporary name is not followed.
FILE* create_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return nullptr;
    }
    // On success the stream owns the descriptor; on failure it must be closed by hand.
    FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
    }
    return f;
}

// Flush, sync and close; false when any of them, or an earlier write, failed.
bool finish_file(FILE* f)
{
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    // The call stands before `&& ok`, here and in the close, so that the file is synced and closed
    // even after an earlier failure. The flush must come first, because fsync does not see bytes
    // still in the stream's buffer.
    ok = ::fsync(::fileno(f)) == 0 && ok;
    return std::fclose(f) == 0 && ok;
}

void put(FILE* f, const char* text)
{
    // The result is not checked here: a write error stays set on the stream and finish_file
    // reports it.
    std::fputs(text, f);
}

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void put_base64(FILE* f, const uint8_t* bytes, size_t n)
{
    char out[4096];
    size_t used = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | uint32_t(bytes[i + 1]) << 8 | bytes[i + 2];
        out[used++] = B64[v >> 18];
        out[used++] = B64[(v >> 12) & 63];
        out[used++] = B64[(v >> 6) & 63];
        out[used++] = B64[v & 63];
        // The buffer size is a multiple of 4, so whole groups fill it exactly. After the loop at
        // most 4092 bytes are in use, which leaves room for the padded group.
        if (used == sizeof out) {
            std::fwrite(out, 1, used, f);
            used = 0;
        }
    }
    // One or two bytes are left over. The single byte 0x4D gives v 0x4D0000 and indexes 19 and 16,
    // so "TQ=="; a one-page window of 4100 bytes leaves two bytes and ends in one "=".
    if (i < n) {
        const uint32_t v = uint32_t(bytes[i]) << 16 | (i + 1 < n ? uint32_t(bytes[i + 1]) << 8 : 0);
        out[used++] = B64[v >> 18];
        out[used++] = B64[(v >> 12) & 63];
        out[used++] = i + 1 < n ? B64[(v >> 6) & 63] : '=';
        out[used++] = '=';
    }
    std::fwrite(out, 1, used, f);
}

// Blocks of file work live on the heap: the writer threads keep small stacks, and thread-local
// blocks would be reserved in every thread of the program.
struct IoBlock {
    // A failed allocation leaves null instead of throwing; users test the block and report
    // failure.
    std::unique_ptr<char[]> data{new (std::nothrow) char[IO_BLOCK]};
    explicit operator bool() const { return data != nullptr; }
    char* get() const { return data.get(); }
};

bool bit_set(const uint8_t* bitmap, uint32_t addr)
{
    // One bit per word, 32 bytes of RAM per bitmap byte: address 0x10024 is bit 1 of byte 0x801.
    return (bitmap[addr >> 5] >> ((addr >> 2) & 7)) & 1;
}

void put_list(FILE* f, const uint8_t* bitmap, uint32_t start, uint32_t end)
{
    bool first = true;
    for (uint32_t a = start; a < end; a += 4) {
        if (bit_set(bitmap, a)) {
            // Bitmaps hold physical offsets, while the file has addresses with the top bit set:
            // 0x10024 is written as "0x80010024".
            std::fprintf(f, "%s\"0x%08X\"", first ? "" : ", ", a | 0x80000000u);
            first = false;
        }
    }
}

bool page_set(const uint32_t* pages, uint32_t words, uint32_t page)
{
    return page / 32 < words && ((pages[page / 32] >> (page & 31)) & 1) != 0;
}

// Writes one window for each run of adjacent marked pages in [first, end). first_window is shared
// by successive calls, so commas come out right across all ranges.
void write_json_window(FILE* f, uint32_t first, uint32_t end, bool* first_window, uint32_t words,
                       const uint32_t* pages, const uint8_t* dispatch, const uint8_t* exec, const uint8_t* ram)
{
    uint32_t p = first;
    while (p < end) {
        if (!page_set(pages, words, p)) {
            p++;
            continue;
        }
        uint32_t q = p;
        while (q < end && page_set(pages, words, q)) {
            q++;
        }
        const uint32_t start = p * 4096;
        uint32_t size = (q - p) * 4096;
        uint32_t stop = q * 4096;
        // Advanced before the empty-run check below, whose `continue` would otherwise loop on the
        // same run for ever.
        p = q;
        // The word after the run rides along: a delay slot or a fall-through may sit there.
        if (start <= CAPTURE_RAM_BYTES && size <= CAPTURE_RAM_BYTES - start && stop < CAPTURE_RAM_BYTES) {
            // Pages 0x12 and 0x13 give start 0x12000, stop 0x14004 and size 0x2004. A run that
            // ends at the top of RAM gets no extra word, as that would read past the buffer.
            stop += 4;
            size += 4;
        }
        // A marked run without a single executed or dispatched word is left out, and first_window
        // stays as it was, so no stray comma appears.
        bool any = false;
        for (uint32_t a = start; a < stop && !any; a += 4) {
            any = bit_set(exec, a) || bit_set(dispatch, a);
        }
        if (!any) {
            continue;
        }
        if (!*first_window) {
            put(f, ",\n");
        }
        *first_window = false;
        put(f, "  {\n    \"schema\": \"kestravin overlay capture v2\",\n");
        std::fprintf(f, "    \"load_addr\": \"0x%08X\",\n    \"size\": %u,\n    \"bytes_b64\": \"", start | 0x80000000u,
                     size);
        put_base64(f, ram + start, size);
        put(f, "\",\n    \"executed_pcs\": [");
        put_list(f, exec, start, start + size);
        put(f, "],\n    \"dispatch_entry_pcs\": [");
        put_list(f, dispatch, start, start + size);
        put(f, "],\n    \"function_entry_pcs\": [],\n    \"seeds\": [");
        put_list(f, dispatch, start, start + size);
        put(f, "]\n  }");
    }
}

// Copies src into an already created dst, synced; false on any failure.
bool copy_into(const char* src, FILE* dst)
{
    FILE* in = std::fopen(src, "rb");
    if (!in) {
        return false;
    }
    const IoBlock block;
    bool ok = static_cast<bool>(block);
    while (ok) {
        const size_t n = std::fread(block.get(), 1, IO_BLOCK, in);
        if (n > 0 && std::fwrite(block.get(), 1, n, dst) != n) {
            ok = false;
            break;
        }
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly one block takes a second, empty read to end.
        if (n < IO_BLOCK) {
            ok = !std::ferror(in);
            break;
        }
    }
    std::fclose(in);
    return ok;
}

std::string json_escape(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and pass for control
        // characters; as unsigned they go through unchanged, which keeps UTF-8 text intact.
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20) {
            out += format("\\u%04X", u);
        } else {
            if (c == '"' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
    }
    return out;
}

// Removes whitespace outside JSON strings; strings and their escapes pass unchanged.
struct JsonCompactor {
    // The state outlives each feed call, so a string or an escape split between two blocks is
    // carried on correctly.
    bool in_string = false;
    bool escaped = false;
    void feed(const char* in, size_t n, std::string& out)
    {
        for (size_t i = 0; i < n; ++i) {
            const char c = in[i];
            if (in_string) {
                out += c;
                // The character after a backslash is passed without being looked at, so an escaped
                // quote does not end the string.
                if (escaped) {
                    escaped = false;
                } else if (c == '\\') {
                    escaped = true;
                } else if (c == '"') {
                    in_string = false;
                }
            } else if (c == '"') {
                in_string = true;
                out += c;
            } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
                out += c;
            }
        }
    }
};

// One addendum line: a torn last line is closed first; `embed`, when given, is the compacted
// content of that file between prefix and suffix.
bool append_history_line(const std::string& addendum, const std::string& prefix, const char* embed,
                         const char* suffix)
{
    // Append mode puts every write at the end; read access is needed to look at the last byte.
    const int fd = ::open(addendum.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    // Continues after short writes and interruptions, and counts a write of zero bytes as failure
    // so it cannot spin. Once ok is false it does nothing, so later calls need no check of their
    // own.
    auto write_all = [&](const std::string& s) {
        size_t done = 0;
        while (ok && done < s.size()) {
            const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += n > 0 ? size_t(n) : 0;
        }
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ok = false;
    } else if (st.st_size > 0) {
        char last = '\n';
        ok = ::pread(fd, &last, 1, st.st_size - 1) == 1;
        // Without this newline the new record would be joined to the torn one and both would be
        // unreadable.
        if (ok && last != '\n') {
            write_all("\n");
        }
    }
    write_all(prefix);
    if (ok && embed) {
        FILE* in = std::fopen(embed, "rb");
        ok = in != nullptr;
        // Capture files contain newlines, but the history has one record per line, so the
        // whitespace must go before the content is embedded.
        JsonCompactor compact;
        std::string out;
        const IoBlock block;
        ok = ok && block;
        while (ok) {
            const size_t n = std::fread(block.get(), 1, IO_BLOCK, in);
            out.clear();
            compact.feed(block.get(), n, out);
            write_all(out);
            if (n < IO_BLOCK) {
                ok = ok && !std::ferror(in);
                break;
            }
        }
        if (in) {
            std::fclose(in);
        }
    }
    write_all(suffix);
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// Steps after the store: one addendum line per new capture, with an immutable copy when a persist
// folder is set. Caller holds the commit mutex.
void record_history(const std::string& entry, const char* reason, uint64_t sig)
{
    History& h = s_history;
    // Only a repeat of the last recorded capture is skipped: A, A, B, A gives three lines.
    if (!h.enabled || (h.written && sig == h.last_signature)) {
        return;
    }
    const uint32_t n = ++h.sequence;
    // The game name was reduced to plain characters and the session is built here from a time and
    // a number, so neither needs JSON escaping.
    const std::string head = format("\"game\":\"%s\",\"session\":\"%s\",\"sequence\":%u,\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
                                    h.game.c_str(), h.session.c_str(), n, reason, static_cast<unsigned long long>(sig));
    bool recorded = true;
    if (!h.persist.empty()) {
        const std::string copy = format("%s/%s_%s_%04u_%016llX.json", h.persist.c_str(), h.game.c_str(),
                                        h.session.c_str(), n, static_cast<unsigned long long>(sig));
        if (copy_file_atomic(entry.c_str(), copy.c_str())) {
            // With an immutable copy the line only names that file; without one, the line below
            // carries the whole capture.
            const std::string line = "{\"schema\":\"kestravin overlay capture addendum v2\"," + head + "\"snapshot\":\"" +
                                     json_escape(copy) + "\"";
            if (append_history_line(h.addendum, line, nullptr, "}\n")) {
                // Remembered only after the line is on disk, so the same capture is tried again
                // after a failure.
                h.last_signature = sig;
                h.written = true;
            } else {
                psx_log_err("failed to append overlay capture history %s", h.addendum.c_str());
            }
            return;
        }
        psx_log_err("failed to persist overlay capture snapshot %s", copy.c_str());
        // The capture is then embedded in the line instead, but its signature is not remembered:
        // the next commit of the same bytes tries the immutable copy again.
        recorded = false;
    }
    const std::string line = "{\"schema\":\"kestravin overlay capture addendum v1\"," + head + "\"captures\":";
    if (append_history_line(h.addendum, line, entry.c_str(), "}\n")) {
        if (recorded) {
            h.last_signature = sig;
            h.written = true;
        }
    } else {
        psx_log_err("failed to append overlay capture history %s", h.addendum.c_str());
    }
}

void set_path_locked(const char* path)
{
    // The function takes the lock itself, so callers must not hold it. They also check the length
    // first, since snprintf would cut a longer path.
    std::lock_guard<std::mutex> lock(s_path_mutex);
    std::snprintf(s_path, sizeof s_path, "%s", path && *path ? path : DEFAULT_PATH);
}

}  // namespace

int overlay_capture_set_path(const char* path)
{
    const size_t n = path ? std::strlen(path) : 0;
    if (n > CAPTURE_PATH_MAX) {
        psx_log_err("overlay capture path is too long (%zu bytes)", n);
        return 0;
    }
    set_path_locked(path);
    preserve_writer_start();
    return 1;
}

const char* overlay_capture_path()
{
    // Points at the shared buffer, so the text behind it changes with the next path that is set.
    return s_path;
}

void overlay_capture_set_out_dir(const char* dir)
{
    // A path that turns out too long is ignored without a message and the old one stays.
    const std::string path = format("%s/%s", dir ? dir : ".", DEFAULT_PATH);
    if (path.size() <= CAPTURE_PATH_MAX) {
        set_path_locked(path.c_str());
    }
    preserve_writer_start();
}

void overlay_capture_init(const char* dir)
{
    overlay_capture_set_out_dir(dir);
}

void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id)
{
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    History& h = s_history;
    // Starts over completely: numbering begins at 1 again and the last signature is forgotten.
    h = History{};
    h.enabled = enabled != 0;
    h.game = game_id && *game_id ? game_id : "UNKNOWN";
    // The name becomes part of a file name and of JSON text, so all else, slashes and quotes
    // included, turns into "_": "AB 12/3" becomes "AB_12_3".
    for (char& c : h.game) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        c = keep ? c : '_';
    }
    h.game.resize(std::min<size_t>(h.game.size(), 63));
    if (persist_dir && *persist_dir) {
        h.persist = persist_dir;
    }
    const std::string path = capture_path();
    const size_t slash = path.rfind('/');
    // For a path directly under the root this is empty, and appending the slash below still gives
    // the right file.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, std::min<size_t>(slash, 511));
    h.addendum = dir + "/overlay_captures.addendum.jsonl";
    char stamp[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (::gmtime_r(&now, &utc)) {
        std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    }
    // The process number separates runs that start within the same second.
    h.session = format("%s-p%d", stamp, static_cast<int>(::getpid()));
    if (h.enabled) {
        psx_log("durable overlay capture history enabled (%s%s%s)", h.addendum.c_str(),
                h.persist.empty() ? "" : "; immutable dir=", h.persist.c_str());
    }
}

int write_json_snapshot(const char* path, uint32_t page_words, const uint32_t* page_bitmap,
                        const uint8_t* dispatch_bitmap, const uint8_t* exec_bitmap, const uint8_t* ram)
{
    FILE* f = create_file(path);
    if (!f) {
        return 0;
    }
    std::setvbuf(f, nullptr, _IOFBF, IO_BLOCK);
    uint32_t floor_page = g_overlay_region_floor >> 12;
    // Windows are cut at page 16 and at the floor, so a run that crosses either becomes two. A
    // floor of 0x18000 gives pages 0-15, 16-23 and 24-511; a floor below 0x10000 is raised to page
    // 16, which leaves the middle range empty.
    floor_page = floor_page < 16 ? 16 : floor_page > PAGES ? PAGES : floor_page;
    const uint32_t top = std::min<uint32_t>(page_words * 32, PAGES);
    bool first = true;
    put(f, "[\n");
    write_json_window(f, 0, 16, &first, page_words, page_bitmap, dispatch_bitmap, exec_bitmap, ram);
    write_json_window(f, 16, floor_page, &first, page_words, page_bitmap, dispatch_bitmap, exec_bitmap, ram);
    write_json_window(f, floor_page, top, &first, page_words, page_bitmap, dispatch_bitmap, exec_bitmap, ram);
    // With no windows written, the file is still a valid, empty array.
    put(f, "\n]\n");
    return finish_file(f) ? 1 : 0;
}

uint64_t write_and_commit_snapshot(uint32_t page_words, const uint32_t* page_bitmap, const uint8_t* dispatch_bitmap,
                                   const uint8_t* exec_bitmap, const uint8_t* ram, const char* reason,
                                   uint64_t sequence)
{
    // The process and sequence numbers keep the writer thread, the main thread and other processes
    // from sharing a temporary.
    const std::string tmp =
        format("%s.%lu.%llu.tmp", capture_path().c_str(), pid(), static_cast<unsigned long long>(sequence));
    if (!write_json_snapshot(tmp.c_str(), page_words, page_bitmap, dispatch_bitmap, exec_bitmap, ram)) {
        // A half-written temporary is never read by anyone; leaving it would only fill the disk.
        ::unlink(tmp.c_str());
        return 0;
    }
    return capture_commit_temp(tmp.c_str(), reason, sequence);
}

// Takes over tmp: on every path it is either renamed onto the latest file or removed. The hash is
// computed before the lock, since no one else uses that file.
uint64_t capture_commit_temp(const char* tmp, const char* reason, uint64_t sequence)
{
    const uint64_t sig = capture_file_sig(tmp);
    if (sig == 0) {
        ::unlink(tmp);
        return 0;
    }
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    const std::string path = capture_path();
    const std::string store = path + ".d";
    ::mkdir(store.c_str(), 0755);
    std::string entry;
    bool identical = false;
    bool store_ok = false;
    // The plain signature is tried first, then "-1", "-2" and so on while a file with different
    // bytes has the name. Comparing contents keeps two captures with equal hashes apart.
    for (unsigned n = 0; n < STORE_SUFFIX_MAX; ++n) {
        entry = n == 0 ? format("%s/%016llX.json", store.c_str(), static_cast<unsigned long long>(sig))
                       : format("%s/%016llX-%u.json", store.c_str(), static_cast<unsigned long long>(sig), n);
        if (!exists(entry)) {
            store_ok = true;
            break;
        }
        if (capture_files_equal(entry.c_str(), tmp)) {
            identical = store_ok = true;
            break;
        }
    }
    if (store_ok && !identical) {
        // The store gets its own copy because tmp itself becomes the latest file.
        const std::string copy =
            format("%s.%lu.%llu.tmp", entry.c_str(), pid(), static_cast<unsigned long long>(sequence));
        store_ok = capture_copy_file(tmp, copy.c_str()) && replace_file(copy, entry);
        if (!store_ok) {
            ::unlink(copy.c_str());
        }
    }
    if (!store_ok) {
        psx_log_err("ERROR: additive capture history write failed: %s", entry.c_str());
    }
    // A retried snapshot can arrive late: if 6 was committed while 5 was failing, 5 still enters
    // the store but must not replace the newer latest file.
    if (sequence < s_latest_seq) {
        ::unlink(tmp);
    } else if (replace_file(tmp, path)) {
        s_latest_seq = sequence;
    } else {
        ::unlink(tmp);
        psx_log_err("ERROR: latest capture write failed: %s", path.c_str());
    }
    // The store alone decides the result, and 0 makes the preserve writer try again. A failed
    // latest file or history line is only logged.
    if (!store_ok) {
        return 0;
    }
    record_history(entry, reason, sig);
    return sig;
}

uint64_t capture_file_sig(const char* path)
{
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        return 0;
    }
    const IoBlock block;
    uint64_t h = FNV_BASIS;
    bool ok = static_cast<bool>(block);
    while (ok) {
        const size_t n = std::fread(block.get(), 1, IO_BLOCK, f);
        for (size_t i = 0; i < n; ++i) {
            // The cast keeps bytes from 0x80 up from being sign-extended into the upper bits of
            // the hash.
            h = (h ^ static_cast<unsigned char>(block.get()[i])) * FNV_PRIME;
        }
        if (n < IO_BLOCK) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    return ok ? h : 0;
}

int capture_files_equal(const char* a, const char* b)
{
    FILE* fa = std::fopen(a, "rb");
    FILE* fb = fa ? std::fopen(b, "rb") : nullptr;
    const IoBlock ba;
    const IoBlock bb;
    bool equal = fa && fb && ba && bb;
    while (equal) {
        const size_t na = std::fread(ba.get(), 1, IO_BLOCK, fa);
        const size_t nb = std::fread(bb.get(), 1, IO_BLOCK, fb);
        // Equal blocks must also be equally long, so files of different size differ at the latest
        // in the block where the shorter one ends.
        equal = na == nb && std::memcmp(ba.get(), bb.get(), na) == 0 && !std::ferror(fa) && !std::ferror(fb);
        if (na < IO_BLOCK) {
            break;
        }
    }
    if (fa) {
        std::fclose(fa);
    }
    if (fb) {
        std::fclose(fb);
    }
    return equal ? 1 : 0;
}

int capture_copy_file(const char* src, const char* dst)
{
    FILE* out = create_file(dst);
    if (!out) {
        return 0;
    }
    const bool copied = copy_into(src, out);
    // finish_file comes first so that the stream is closed even when the copy failed.
    if (!finish_file(out) || !copied) {
        ::unlink(dst);
        return 0;
    }
    return 1;
}

int copy_file_atomic(const char* src, const char* dst)
{
    // The name has no sequence number, so two threads must not copy to one dst at once;
    // record_history runs under the commit mutex.
    const std::string tmp = format("%s.tmp-p%d", dst, static_cast<int>(::getpid()));
    if (!capture_copy_file(src, tmp.c_str())) {
        return 0;
    }
    if (!replace_file(tmp, dst)) {
        ::unlink(tmp.c_str());
        return 0;
    }
    return 1;
}

void overlay_capture_files_reset_for_test()
{
    std::lock_guard<std::mutex> lock(s_commit_mutex);
    set_path_locked(nullptr);
    s_latest_seq = 0;
    s_history = History{};
}
