/*
 * Saves the machine as an image of header, sections and trailer, and loads such an image back as a
 * whole or not at all. Saving runs save_to over a Sink, which passes the bytes to a file or a heap
 * buffer and sums their checksum. Loading checks the header and checksum, stages and inflates the
 * sections, asks the caller's accept function, backs up what will be overwritten and then applies;
 * when a section is refused, those applied before it are rolled back. The path functions wrap the
 * buffer loader. A capture path armed in advance is used up by one trigger.
 */
#include "runtime/recompiled/boot_state.h"

#include <zlib.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/file_io.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/boot_state_sections.h"

namespace {

constexpr uint32_t kEncodingStored = 0;
constexpr uint32_t kEncodingZlib = 1;
constexpr uint64_t kCompressFrom = 256;  // smaller sections are stored
constexpr uint64_t kBufferInitial = 2ull << 20;
constexpr uint64_t kBufferInitialRaw = 5ull << 20;
// First size tried for a Sink that has no buffer yet; put doubles from here.
constexpr uint64_t kBufferGrowFrom = 256ull << 10;
constexpr uint64_t kReasonsBytes = 256;
constexpr size_t kCapturePathMax = 511;
const char* const kPrefix = "boot_state: ";
const char* const kTimingPrefix = "savestate: ";

// -1 means the environment has not been read yet.
int s_perf_diag = -1;   // PSX_RUNTIME_PERF_DIAG, read once

// An empty string means that no capture is armed.
char s_capture_path[kCapturePathMax + 1];
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

// The monotonic clock keeps a change of the system time out of the measured durations.
double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Either a file being replaced or a growing heap buffer; keeps the checksum of what it took.
struct Sink {
    // When set, the bytes go to this file and the heap fields below stay unused.
    AtomicFileWriter* file = nullptr;
    uint8_t* data = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;
    // zlib returns its starting value for a null buffer, so the sum can be carried on from one put
    // to the next.
    uLong crc = crc32_z(0, nullptr, 0);
    BsWhy why;

    // Takes the next n bytes of the image. On false, `why` holds the reason and the image must be
    // given up, since the checksum already counts the bytes that failed.
    bool put(const void* bytes, uint64_t n)
    {
        crc = crc32_z(crc, static_cast<const Bytef*>(bytes), static_cast<size_t>(n));
        if (file != nullptr) {
            if (!file->write(bytes, n)) {
                why.set("%s", std::strerror(file->error()));
                return false;
            }
            return true;
        }
        // Compares with the room left instead of adding n to used, so a large n cannot overflow
        // the test.
        if (n > capacity - used) {
            uint64_t want = capacity != 0 ? capacity : kBufferGrowFrom;
            // Doubles until the bytes fit: with 2 MB of capacity, 1.5 MB used and 3 MB to add, 4
            // MB leaves too little room, so 8 MB is asked for.
            while (want - used < n) {
                want *= 2;
            }
            // Kept apart from `data`, because a failed realloc leaves the old block allocated and
            // save_buffer still has to free it.
            void* grown = std::realloc(data, want);
            if (grown == nullptr) {
                why.set("out of memory");
                return false;
            }
            data = static_cast<uint8_t*>(grown);
            capacity = want;
        }
        std::memcpy(data + used, bytes, n);
        used += n;
        return true;
    }
};

// The length is that of the payload as stored, so a reader can step over a section without
// inflating it.
bool put_section_header(Sink& sink, uint32_t id, uint32_t encoding, uint64_t len)
{
    uint8_t h[BOOT_STATE_SECTION_HEADER_BYTES];
    bs_put_u32(h, id);
    bs_put_u32(h + 4, encoding);
    bs_put_u64(h + 8, len);
    return sink.put(h, sizeof h);
}

// Writes one section, compressed when that is allowed and the section is large enough. The
// compressed payload starts with a 4-byte word giving the inflated length, which the loader needs
// to size its buffer.
bool put_section(Sink& sink, uint32_t id, const uint8_t* data, uint64_t len, bool raw)
{
    if (!raw && len >= kCompressFrom) {
        BsBuffer stream;
        // compressBound gives the worst case, so the stream fits whatever the data is. Level 1 is
        // zlib's fastest.
        uLongf stream_len = compressBound(static_cast<uLong>(len));
        if (stream.allocate(stream_len) &&
            compress2(stream.data, &stream_len, data, static_cast<uLong>(len), 1) == Z_OK) {
            uint8_t word[4];
            bs_put_u32(word, static_cast<uint32_t>(len));
            // The header waits for the compression because it states the result's length: a stream
            // of 1000 bytes is written as 1004, with the length word.
            return put_section_header(sink, id, kEncodingZlib, uint64_t(stream_len) + 4) && sink.put(word, 4) &&
                   sink.put(stream.data, stream_len);
        }
        // Without memory for the stream the section is simply stored.
    }
    // A failed compression arrives here before anything went to the sink, so no half-written
    // section precedes the stored one.
    return put_section_header(sink, id, kEncodingStored, len) && sink.put(data, len);
}

// Returns 1 once the header, the sections and the trailer are all in the sink. On 0 the sink holds
// a partial image that the caller must discard, and sink.why says what failed.
int save_to(Sink& sink, CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, bool raw)
{
    if (ctx == nullptr) {
        sink.why.set("no CPU context");
        return 0;
    }
    // First, so that no section is taken at an earlier instant than the ones after it.
    bs_machine_to_now();

    uint32_t ids[BS_ID_LIMIT];
    const uint32_t count = bs_section_order(ids);
    uint8_t header[BOOT_STATE_HEADER_BYTES];
    // Word i lands at byte 4 * i, which fixes the offsets boot_state_check_buffer reads. The
    // section count is word 7, so stage_sections finds it at byte 28.
    const uint32_t fields[9] = {BOOT_STATE_MAGIC, BOOT_STATE_VERSION, bios_checksum, entry_pc, PSX_CODEGEN_HASH,
                                uint32_t(PSX_ABI_TAG), PSX_CODEGEN_VERSION, count, 0};
    for (int i = 0; i < 9; ++i) {
        bs_put_u32(header + 4 * i, fields[i]);
    }
    if (!sink.put(header, sizeof header)) {
        return 0;
    }
    const BsGather mode = raw ? BsGather::SaveRaw : BsGather::Save;
    for (uint32_t i = 0; i < count; ++i) {
        BsBuffer owned;
        const uint8_t* data = nullptr;
        uint64_t len = 0;
        BsWhy why;
        if (!bs_section_gather(ids[i], ctx, mode, &owned, &data, &len, &why)) {
            // Gathering reports into its own `why`, so the section is named here; when put_section
            // fails, the sink already has its reason.
            sink.why.set("section %u (%s): %s", ids[i], bs_section_name(ids[i]), why.text);
            return 0;
        }
        if (!put_section(sink, ids[i], data, len, raw)) {
            return 0;
        }
    }
    uint8_t trailer[BOOT_STATE_TRAILER_BYTES];
    // The checksum is read before the trailer itself passes through put, so it covers the header
    // and sections only. sealed_image_whole sums the same range.
    bs_put_u32(trailer, BOOT_STATE_END_MAGIC);
    bs_put_u32(trailer + 4, static_cast<uint32_t>(sink.crc));
    return sink.put(trailer, sizeof trailer) ? 1 : 0;
}

// On success the caller owns the malloc'd buffer and its used length. On failure the outputs are
// null and 0, and the buffer is freed here.
int save_buffer(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data, uint64_t* out_size,
                bool raw)
{
    if (out_data == nullptr || out_size == nullptr) {
        return 0;
    }
    *out_data = nullptr;
    *out_size = 0;
    Sink sink;
    // A raw image skips compression and so starts with more room; either kind can still grow in
    // Sink::put.
    sink.capacity = raw ? kBufferInitialRaw : kBufferInitial;
    sink.data = static_cast<uint8_t*>(std::malloc(sink.capacity));
    if (sink.data == nullptr) {
        sink.why.set("out of memory");
    }
    if (sink.data == nullptr || !save_to(sink, ctx, bios_checksum, entry_pc, raw)) {
        psx_log_line(stderr, kPrefix, "cannot save an image in memory — %s", sink.why.text);
        std::free(sink.data);
        return 0;
    }
    *out_data = sink.data;
    *out_size = sink.used;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Checking

struct Reasons {
    // The caller's buffer, filled with a comma-separated list. A null buffer or one without room
    // drops further reasons without failing the check.
    char* text;
    uint64_t size;
    uint64_t used = 0;

    void add(const char* format, ...) PSX_PRINTF_LIKE(2, 3)
    {
        if (text == nullptr || used + 1 >= size) {
            return;
        }
        if (used != 0) {
            text[used++] = ',';
            // The string is ended again after the comma, because the next test may return before
            // anything else is written.
            text[used] = '\0';
            if (used + 1 >= size) {
                return;
            }
        }
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text + used, size - used, format, args);
        va_end(args);
        if (n > 0) {
            // vsnprintf returns the length it wanted, not what fitted. With 200 of 256 bytes used
            // and a text of 80, `used` moves by 55 to 255, the terminator's place, and later calls
            // return at once.
            used += uint64_t(n) < size - used ? uint64_t(n) : size - used - 1;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadTimes {
    double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;

    // Returns a reference, so the caller can add the time of one section straight to its bucket.
    double& apply_bucket(uint32_t id)
    {
        switch (id) {
        case BOOT_STATE_RAM: return ram;
        case BOOT_STATE_VRAM: return vram;
        case BOOT_STATE_SPU_RAM: return spuram;
        default: return other;
        }
    }
};

// A section checked and, when it was compressed, inflated; not yet in the machine.
struct Staged {
    // Points into the image for a stored section and into `inflated` for a compressed one, so the
    // image must stay in memory until the load is over.
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    BsBuffer inflated;
    bool present = false;
};

// Gives a 64-bit value the exact type %llu expects, as uint64_t may be a different type of the
// same width.
unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Where the sections of an image end: at its trailer when it has one.
uint64_t sections_end(const uint8_t* image, uint64_t size)
{
    // The subtraction cannot wrap: boot_state_check_buffer has already refused a sealed image too
    // small for both header and trailer.
    return bs_get_u32(image + 4) >= BOOT_STATE_FIRST_SEALED_VERSION ? size - BOOT_STATE_TRAILER_BYTES : size;
}

// Reads every section into `staged` without touching the machine. Bounds each size field before
// anything is allocated, and the sum of everything inflated by the image bound.
bool stage_sections(const uint8_t* image, uint64_t size, Staged* staged, uint32_t* seen, LoadTimes& times,
                    BsWhy& why)
{
    const uint32_t count = bs_get_u32(image + 28);
    const uint64_t end = sections_end(image, size);
    uint64_t at = BOOT_STATE_HEADER_BYTES;
    uint64_t inflated_total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // `at` never passes `end`, so the difference cannot wrap. The length test below keeps that
        // true for the next round.
        if (end - at < BOOT_STATE_SECTION_HEADER_BYTES) {
            why.set("the image ends after %u of its %u sections (cut short)", i, count);
            return false;
        }
        const uint32_t id = bs_get_u32(image + at);
        const uint32_t encoding = bs_get_u32(image + at + 4);
        const uint64_t len = bs_get_u64(image + at + 8);
        const char* name = bs_section_name(id);
        at += BOOT_STATE_SECTION_HEADER_BYTES;
        if (len > BOOT_STATE_MAX_BYTES) {
            why.set("section %u (%s): a payload of %llu bytes, above the %llu-byte bound", id, name, ull(len),
                    ull(BOOT_STATE_MAX_BYTES));
            return false;
        }
        // Tested against the bytes left; adding the length to `at` first would need its own
        // overflow check.
        if (len > end - at) {
            why.set("section %u (%s): its %llu-byte payload runs past the end of the image (cut short)", id, name,
                    ull(len));
            return false;
        }
        const uint8_t* payload = image + at;
        at += len;

        const uint8_t* data = payload;
        uint64_t data_len = len;
        BsBuffer inflated;
        if (encoding == kEncodingZlib) {
            if (len < 4) {
                why.set("section %u (%s): a compressed payload of %llu bytes, too short for its length word", id,
                        name, ull(len));
                return false;
            }
            // From here the length is the inflated one, taken from the word before the stream.
            data_len = bs_get_u32(payload);
            // Asked before allocating, so a length impossible for this section costs no memory.
            if (data_len == 0 || data_len > BOOT_STATE_MAX_BYTES || bs_section_fit(id, data_len) == BsFit::Bad) {
                why.set("section %u (%s): an inflated length of %llu bytes, which it cannot have", id, name,
                        ull(data_len));
                return false;
            }
            // inflated_total never exceeds the bound, so the subtraction holds. Many small
            // compressed sections are stopped here although each is within the limit alone.
            if (data_len > BOOT_STATE_MAX_BYTES - inflated_total) {
                why.set("section %u (%s): the sections inflate to more than %llu bytes", id, name,
                        ull(BOOT_STATE_MAX_BYTES));
                return false;
            }
            inflated_total += data_len;
            const double t0 = now_ms();
            if (!inflated.allocate(data_len)) {
                why.set("section %u (%s): out of memory for %llu bytes", id, name, ull(data_len));
                return false;
            }
            // Goes in as the buffer's capacity and comes back as the number of bytes written.
            uLongf out_len = static_cast<uLongf>(data_len);
            const int rc = uncompress(inflated.data, &out_len, payload + 4, static_cast<uLong>(len - 4));
            // A full buffer together with this error means the stream goes on past its stated
            // length; other errors are reported as damage below.
            if (rc == Z_BUF_ERROR && out_len == data_len) {
                why.set("section %u (%s): the compressed data holds more than the %llu bytes it states", id, name,
                        ull(data_len));
                return false;
            }
            if (rc != Z_OK) {
                why.set("section %u (%s): the compressed data is damaged (zlib: %s)", id, name, zError(rc));
                return false;
            }
            // zlib also reports success for a stream that ends early, which would leave the tail
            // of the buffer unfilled.
            if (out_len != data_len) {
                why.set("section %u (%s): the compressed data inflates to %llu bytes, not the %llu it states", id,
                        name, ull(out_len), ull(data_len));
                return false;
            }
            times.inflate += now_ms() - t0;
            data = inflated.data;
        } else if (encoding != kEncodingStored) {
            why.set("section %u (%s): unknown encoding %u", id, name, encoding);
            return false;
        }

        // The id comes from the image, and shifting a 32-bit value by 32 or more is undefined, so
        // larger ids are left out of the mask.
        if (id < 32) {
            *seen |= 1u << id;
        }
        switch (bs_section_fit(id, data_len)) {
        case BsFit::Bad:
            why.set("section %u (%s): a length of %llu bytes, which it cannot have", id, name, ull(data_len));
            return false;
        // The payload has already been stepped over, so an ignored section does not disturb the
        // ones after it.
        case BsFit::Ignore:
            break;
        case BsFit::Ok: {
            // A repeated section replaces the earlier one, as applying both in turn would.
            Staged& s = staged[id];
            s.inflated.release();
            s.data = data;
            s.len = data_len;
            if (inflated.data != nullptr) {
                // Hands the buffer over: s.data still points at the same memory, and emptying
                // `inflated` leaves the staged section as its one owner.
                s.inflated.data = inflated.data;
                s.inflated.size = inflated.size;
                inflated.data = nullptr;
                inflated.size = 0;
            }
            s.present = true;
            break;
        }
        }
    }
    // The writer ends the last section at the trailer; anything between them is not its image.
    if (end != size && at != end) {
        why.set("%llu bytes between the last section and the end marker", ull(end - at));
        return false;
    }
    return true;
}

// "no section 5 (root counters), no section 8 (VRAM)": every required section the image lacks.
void name_missing(uint32_t missing, BsWhy& why)
{
    size_t used = 0;
    why.text[0] = '\0';
    for (uint32_t id = 0; id < 32 && used + 1 < sizeof why.text; ++id) {
        if (missing >> id & 1) {
            // snprintf returns the full length it wanted, so `used` may pass the buffer's size;
            // the loop condition then ends the list.
            const int n = std::snprintf(why.text + used, sizeof why.text - used, "%sno section %u (%s)",
                                        used != 0 ? ", " : "", id, bs_section_name(id));
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }
}

// Puts back, byte for byte, the sections that were applied before a device refused its block.
void roll_back(const uint32_t* ids, uint32_t applied, Staged* backup, CPUState* ctx)
{
    // `applied` is a count, so the section that was refused is not among those put back. A failure
    // here is logged and the rest are still restored.
    for (uint32_t i = 0; i < applied; ++i) {
        const Staged& b = backup[ids[i]];
        if (!bs_section_apply(ids[i], b.data, b.len, ctx, BsApply::Restore)) {
            psx_log_line(stderr, kPrefix, "ERROR: section %u (%s) refused its own state while undoing a load", ids[i],
                         bs_section_name(ids[i]));
        }
    }
}

// Whether an image that carries a trailer is whole: the end marker in place and the checksum of
// everything before it the one that was written.
bool sealed_image_whole(const uint8_t* image, uint64_t size, Reasons& r)
{
    // The size test comes first, so the marker is read inside the buffer and the subtractions
    // below cannot wrap.
    if (size < BOOT_STATE_HEADER_BYTES + BOOT_STATE_TRAILER_BYTES ||
        bs_get_u32(image + size - BOOT_STATE_TRAILER_BYTES) != BOOT_STATE_END_MAGIC) {
        r.add("cut_short(no end marker)");
        return false;
    }
    const uint32_t stored = bs_get_u32(image + size - 4);
    const uint32_t computed =
        static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), image, static_cast<size_t>(size - BOOT_STATE_TRAILER_BYTES)));
    if (stored != computed) {
        r.add("damaged(checksum %08X, written %08X)", computed, stored);
        return false;
    }
    return true;
}

}  // namespace

// Returns 1 only after the commit. A failure while writing aborts the file, so a partial image is
// not put in place under `path`.
int boot_state_save(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    AtomicFileWriter file;
    if (!file.open(path)) {
        psx_log_line(stderr, kPrefix, "cannot save %s — %s", path, std::strerror(file.error()));
        return 0;
    }
    Sink sink;
    sink.file = &file;
    if (!save_to(sink, ctx, bios_checksum, entry_pc, false)) {
        psx_log_line(stderr, kPrefix, "cannot save %s — %s", path, sink.why.text);
        file.abort();
        return 0;
    }
    if (!file.commit()) {
        psx_log_line(stderr, kPrefix, "cannot save %s — %s", path, std::strerror(file.error()));
        file.abort();
        return 0;
    }
    return 1;
}

int boot_state_save_buffer(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data,
                           uint64_t* out_size)
{
    return save_buffer(ctx, bios_checksum, entry_pc, out_data, out_size, false);
}

// Stores the sections uncompressed, trading size for the time zlib takes. The same loader reads
// the result, since the encoding is stated per section.
int boot_state_save_buffer_raw(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data,
                               uint64_t* out_size)
{
    return save_buffer(ctx, bios_checksum, entry_pc, out_data, out_size, true);
}

// Returns 1 if the image may be loaded here. It looks at the header and the checksum; the sections
// are checked later by stage_sections.
int boot_state_check_buffer(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                            char* reasons, uint64_t reasons_size)
{
    Reasons r{reasons, reasons_size};
    if (reasons != nullptr && reasons_size != 0) {
        reasons[0] = '\0';
    }
    if (data == nullptr || size < BOOT_STATE_HEADER_BYTES) {
        r.add("missing_or_truncated");
        return 0;
    }
    if (size > BOOT_STATE_MAX_BYTES) {
        r.add("too_large");
        return 0;
    }
    const uint8_t* h = static_cast<const uint8_t*>(data);
    const uint32_t magic = bs_get_u32(h), version = bs_get_u32(h + 4), bios = bs_get_u32(h + 8), entry = bs_get_u32(h + 12);
    const uint32_t hash = bs_get_u32(h + 16), codegen = bs_get_u32(h + 24);
    const int32_t abi = static_cast<int32_t>(bs_get_u32(h + 20));
    // A damaged image is refused for its damage alone: any field may be the one that changed.
    if (magic == BOOT_STATE_MAGIC && version >= BOOT_STATE_FIRST_SEALED_VERSION && version <= BOOT_STATE_VERSION &&
        !sealed_image_whole(h, size, r)) {
        return 0;
    }
    // The fields are all compared without stopping at the first mismatch, so one message names
    // every difference that fits.
    bool ok = true;
    if (magic != BOOT_STATE_MAGIC) {
        r.add("magic=%08X(want %08X)", magic, BOOT_STATE_MAGIC);
        ok = false;
    }
    if (version < BOOT_STATE_VERSION_OLDEST || version > BOOT_STATE_VERSION) {
        r.add("version=%u(want %u..%u)", version, BOOT_STATE_VERSION_OLDEST, BOOT_STATE_VERSION);
        ok = false;
    }
    if (bios != want_bios) {
        r.add("bios=%08X(want %08X)", bios, want_bios);
        ok = false;
    }
    if (entry != want_entry) {
        r.add("entry=%08X(want %08X)", entry, want_entry);
        ok = false;
    }
    if (hash != PSX_CODEGEN_HASH) {
        r.add("codegen_hash=%08X(want %08X)", hash, PSX_CODEGEN_HASH);
        ok = false;
    }
    if (abi != PSX_ABI_TAG) {
        r.add("abi_tag=%d(want %d)", abi, PSX_ABI_TAG);
        ok = false;
    }
    if (codegen != PSX_CODEGEN_VERSION) {
        r.add("codegen_ver=%u(want %u)", codegen, PSX_CODEGEN_VERSION);
        ok = false;
    }
    return ok ? 1 : 0;
}

int boot_state_load_buffer(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                           CPUState* ctx)
{
    return boot_state_load_buffer_checked(data, size, want_bios, want_entry, ctx, nullptr);
}

// The machine stays untouched until the apply loop, so any earlier return leaves it as it was. A
// null `accept` means the caller does not want to be asked.
int boot_state_load_buffer_checked(const void* data, uint64_t size, uint32_t want_bios, uint32_t want_entry,
                                   CPUState* ctx, BootStateAccept accept)
{
    const double t_start = now_ms();
    char reasons[kReasonsBytes];
    if (!boot_state_check_buffer(data, size, want_bios, want_entry, reasons, sizeof reasons)) {
        psx_log_line(stderr, kPrefix, "reject — %s", reasons[0] != '\0' ? reasons : "unknown");
        return 0;
    }
    if (ctx == nullptr) {
        psx_log_line(stderr, kPrefix, "reject — no CPU context to load into");
        return 0;
    }
    LoadTimes times;
    Staged staged[BS_ID_LIMIT];
    uint32_t seen = 0;
    BsWhy why;
    const uint8_t* image = static_cast<const uint8_t*>(data);
    if (!stage_sections(image, size, staged, &seen, times, why)) {
        psx_log_line(stderr, kPrefix, "reject — %s", why.text);
        return 0;
    }
    const uint32_t required = bs_required_mask();
    if ((seen & required) != required) {
        // Required bits 0111 with 0101 seen leave 0010, so section 1 is named as missing.
        name_missing(required & ~seen, why);
        psx_log_line(stderr, kPrefix, "reject — %s", why.text);
        return 0;
    }
    if (accept != nullptr) {
        // Starts as a copy of the live context, so fields outside the machine state keep their
        // present values. `accept` judges this copy, and its refusal is not logged here.
        CPUState restored = *ctx;
        const Staged& cpu = staged[BOOT_STATE_CPU];
        std::memcpy(&restored, cpu.data, PSX_CPU_MACHINE_STATE_BYTES);
        if (!accept(&restored)) {
            return 0;
        }
    }

    // A device may still refuse its block; keep what the applied sections overwrite.
    uint32_t ids[BS_ID_LIMIT];
    // Sections are applied in this fixed order, whatever order the image has them in.
    const uint32_t order_count = bs_section_order(ids);
    uint32_t apply[BS_ID_LIMIT];
    uint32_t apply_count = 0;
    Staged backup[BS_ID_LIMIT];
    for (uint32_t i = 0; i < order_count; ++i) {
        const uint32_t id = ids[i];
        // An optional section the image lacks is neither backed up nor applied, so that part of
        // the machine keeps its state.
        if (!staged[id].present) {
            continue;
        }
        Staged& b = backup[id];
        // All backups are taken before the first section is applied, so running out of memory here
        // needs no undoing.
        if (!bs_section_gather(id, ctx, BsGather::Backup, &b.inflated, &b.data, &b.len, &why)) {
            psx_log_line(stderr, kPrefix, "reject — cannot keep section %u (%s) to undo a failed load: %s", id,
                         bs_section_name(id), why.text);
            return 0;
        }
        apply[apply_count++] = id;
    }

    for (uint32_t i = 0; i < apply_count; ++i) {
        const uint32_t id = apply[i];
        const double t0 = now_ms();
        if (!bs_section_apply(id, staged[id].data, staged[id].len, ctx)) {
            psx_log_line(stderr, kPrefix, "reject — section %u (%s) refused by its device", id, bs_section_name(id));
            // Passing i restores the sections at 0 to i - 1: if the third is refused, i is 2 and
            // the first two go back.
            roll_back(apply, i, backup, ctx);
            return 0;
        }
        times.apply_bucket(id) += now_ms() - t0;
    }

    // Reached only when all the sections went in; a load that was rolled back has returned by now.
    overlay_watch_invalidate_after_ram_restore();
    // A performance diagnostic: on every load it would flood logs and benchmark output.
    if (psx_env_switch(&s_perf_diag, "PSX_RUNTIME_PERF_DIAG")) {
        // The read time is fixed at 0.0 because the image is already in memory. The total also
        // includes checking, `accept` and the backups, so it can exceed the sum of the other
        // figures.
        psx_log_line(stderr, kTimingPrefix,
                     "load_timing read=0.0 inflate=%.1f apply_ram=%.1f apply_vram=%.1f apply_spuram=%.1f "
                     "apply_other=%.1f total=%.1f ms (file=%zu)",
                     times.inflate, times.ram, times.vram, times.spuram, times.other, now_ms() - t_start,
                     static_cast<size_t>(size));
    }
    return 1;
}

int boot_state_load(const char* path, uint32_t want_bios, uint32_t want_entry, CPUState* ctx)
{
    return boot_state_load_checked(path, want_bios, want_entry, ctx, nullptr);
}

int boot_state_load_checked(const char* path, uint32_t want_bios, uint32_t want_entry, CPUState* ctx,
                            BootStateAccept accept)
{
    if (path == nullptr) {
        psx_log_line(stderr, kPrefix, "reject — missing (null)");
        return 0;
    }
    // Holds the image until the load returns, as staged sections may point into it.
    std::string image;
    std::string why;
    int error = 0;
    const FileReadResult read = file_io_read_regular(path, BOOT_STATE_MAX_BYTES, image, &why, &error);
    if (read == FileReadResult::NotFound) {
        psx_log_line(stderr, kPrefix, "reject — missing %s", path);
        return 0;
    }
    if (read != FileReadResult::Ok && error == EFBIG) {
        // The size is asked for again just for the message, and shown as -1 when it cannot be had.
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        psx_log_line(stderr, kPrefix, "reject — bad size %ld for %s", ec ? -1L : static_cast<long>(size), path);
        return 0;
    }
    if (read != FileReadResult::Ok) {
        psx_log_line(stderr, kPrefix, "reject — cannot read %s (%s)", path, why.c_str());
        return 0;
    }
    // The buffer check would refuse this too, but here the message can name the file.
    if (image.size() < BOOT_STATE_HEADER_BYTES) {
        psx_log_line(stderr, kPrefix, "reject — bad size %ld for %s", static_cast<long>(image.size()), path);
        return 0;
    }
    return boot_state_load_buffer_checked(image.data(), image.size(), want_bios, want_entry, ctx, accept);
}

void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    // Cleared first, so each early return below leaves no capture armed. A null or empty path is
    // thus the way to disarm.
    s_capture_path[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    // A shortened path would name another file.
    if (std::strlen(path) > kCapturePathMax) {
        psx_log_line(stderr, kPrefix, "capture path longer than %zu characters, not armed", kCapturePathMax);
        return;
    }
    // Copied with its terminator, so the caller's string need not outlive this call.
    std::memcpy(s_capture_path, path, std::strlen(path) + 1);
    s_capture_checksum = bios_checksum;
    s_capture_entry_pc = entry_pc;
}

void boot_state_trigger_capture(CPUState* ctx)
{
    if (s_capture_path[0] == '\0') {
        return;
    }
    if (!boot_state_save(ctx, s_capture_checksum, s_capture_entry_pc, s_capture_path)) {
        psx_log_line(stderr, kPrefix, "capture to %s failed", s_capture_path);
    }
    // Disarmed after a failed save as well, so later triggers do not try again.
    s_capture_path[0] = '\0';
}

void boot_state_reset_for_test()
{
    // Marked unread, so the next load looks at the environment anew.
    s_perf_diag = -1;
    s_capture_path[0] = '\0';
    s_capture_checksum = 0;
    s_capture_entry_pc = 0;
    boot_state_vram_mirror_reset();
}
