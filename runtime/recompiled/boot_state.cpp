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
constexpr uint64_t kBufferGrowFrom = 256ull << 10;
constexpr uint64_t kReasonsBytes = 256;
constexpr size_t kCapturePathMax = 511;
const char* const kPrefix = "boot_state: ";
const char* const kTimingPrefix = "savestate: ";

int s_perf_diag = -1;   // PSX_RUNTIME_PERF_DIAG, read once

char s_capture_path[kCapturePathMax + 1];
uint32_t s_capture_checksum = 0;
uint32_t s_capture_entry_pc = 0;

double now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Either a file being replaced or a growing heap buffer.
struct Sink {
    AtomicFileWriter* file = nullptr;
    uint8_t* data = nullptr;
    uint64_t used = 0;
    uint64_t capacity = 0;

    bool put(const void* bytes, uint64_t n)
    {
        if (file != nullptr) {
            return file->write(bytes, n);
        }
        if (n > capacity - used) {
            uint64_t want = capacity != 0 ? capacity : kBufferGrowFrom;
            while (want - used < n) {
                want *= 2;
            }
            void* grown = std::realloc(data, want);
            if (grown == nullptr) {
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

bool put_section_header(Sink& sink, uint32_t id, uint32_t encoding, uint64_t len)
{
    uint8_t h[BOOT_STATE_SECTION_HEADER_BYTES];
    bs_put_u32(h, id);
    bs_put_u32(h + 4, encoding);
    bs_put_u64(h + 8, len);
    return sink.put(h, sizeof h);
}

bool put_section(Sink& sink, uint32_t id, const uint8_t* data, uint64_t len, bool raw)
{
    if (!raw && len >= kCompressFrom) {
        BsBuffer stream;
        uLongf stream_len = compressBound(static_cast<uLong>(len));
        if (stream.allocate(stream_len) &&
            compress2(stream.data, &stream_len, data, static_cast<uLong>(len), 1) == Z_OK) {
            uint8_t word[4];
            bs_put_u32(word, static_cast<uint32_t>(len));
            return put_section_header(sink, id, kEncodingZlib, uint64_t(stream_len) + 4) && sink.put(word, 4) &&
                   sink.put(stream.data, stream_len);
        }
        // Without memory for the stream the section is simply stored.
    }
    return put_section_header(sink, id, kEncodingStored, len) && sink.put(data, len);
}

int save_to(Sink& sink, CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, bool raw)
{
    if (ctx == nullptr) {
        return 0;
    }
    // First, so that no section is taken at an earlier instant than the ones after it.
    bs_machine_to_now();

    uint32_t ids[BS_ID_LIMIT];
    const uint32_t count = bs_section_order(ids);
    uint8_t header[BOOT_STATE_HEADER_BYTES];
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
        if (!bs_section_gather(ids[i], ctx, mode, &owned, &data, &len) || !put_section(sink, ids[i], data, len, raw)) {
            return 0;
        }
    }
    return 1;
}

int save_buffer(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data, uint64_t* out_size,
                bool raw)
{
    if (out_data == nullptr || out_size == nullptr) {
        return 0;
    }
    *out_data = nullptr;
    *out_size = 0;
    Sink sink;
    sink.capacity = raw ? kBufferInitialRaw : kBufferInitial;
    sink.data = static_cast<uint8_t*>(std::malloc(sink.capacity));
    if (sink.data == nullptr) {
        return 0;
    }
    if (!save_to(sink, ctx, bios_checksum, entry_pc, raw)) {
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
            used += uint64_t(n) < size - used ? uint64_t(n) : size - used - 1;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadTimes {
    double inflate = 0, ram = 0, vram = 0, spuram = 0, other = 0;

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
    const uint8_t* data = nullptr;
    uint64_t len = 0;
    BsBuffer inflated;
    bool present = false;
};

// Reads every section into `staged` without touching the machine. Bounds each size field before
// anything is allocated, and the sum of everything inflated by the image bound.
bool stage_sections(const uint8_t* image, uint64_t size, Staged* staged, uint32_t* seen, LoadTimes& times)
{
    const uint32_t count = bs_get_u32(image + 28);
    uint64_t at = BOOT_STATE_HEADER_BYTES;
    uint64_t inflated_total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (size - at < BOOT_STATE_SECTION_HEADER_BYTES) {
            return false;
        }
        const uint32_t id = bs_get_u32(image + at);
        const uint32_t encoding = bs_get_u32(image + at + 4);
        const uint64_t len = bs_get_u64(image + at + 8);
        at += BOOT_STATE_SECTION_HEADER_BYTES;
        if (len > BOOT_STATE_MAX_BYTES || len > size - at) {
            return false;
        }
        const uint8_t* payload = image + at;
        at += len;

        const uint8_t* data = payload;
        uint64_t data_len = len;
        BsBuffer inflated;
        if (encoding == kEncodingZlib) {
            if (len < 4) {
                return false;
            }
            data_len = bs_get_u32(payload);
            if (data_len == 0 || data_len > BOOT_STATE_MAX_BYTES || bs_section_fit(id, data_len) == BsFit::Bad ||
                data_len > BOOT_STATE_MAX_BYTES - inflated_total) {
                return false;
            }
            inflated_total += data_len;
            const double t0 = now_ms();
            uLongf out_len = static_cast<uLongf>(data_len);
            if (!inflated.allocate(data_len) ||
                uncompress(inflated.data, &out_len, payload + 4, static_cast<uLong>(len - 4)) != Z_OK ||
                out_len != data_len) {
                return false;
            }
            times.inflate += now_ms() - t0;
            data = inflated.data;
        } else if (encoding != kEncodingStored) {
            return false;
        }

        if (id < 32) {
            *seen |= 1u << id;
        }
        switch (bs_section_fit(id, data_len)) {
        case BsFit::Bad:
            return false;
        case BsFit::Ignore:
            break;
        case BsFit::Ok: {
            // A repeated section replaces the earlier one, as applying both in turn would.
            Staged& s = staged[id];
            s.inflated.release();
            s.data = data;
            s.len = data_len;
            if (inflated.data != nullptr) {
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
    return true;
}

// Puts back the sections that were applied before a device refused its block.
void roll_back(const uint32_t* ids, uint32_t applied, Staged* backup, CPUState* ctx)
{
    for (uint32_t i = 0; i < applied; ++i) {
        const Staged& b = backup[ids[i]];
        if (!bs_section_apply(ids[i], b.data, b.len, ctx)) {
            psx_log_line(stderr, kPrefix, "ERROR: section %u refused its own state while undoing a load", ids[i]);
        }
    }
}

}  // namespace

int boot_state_save(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, const char* path)
{
    if (path == nullptr || path[0] == '\0') {
        return 0;
    }
    AtomicFileWriter file;
    if (!file.open(path)) {
        return 0;
    }
    Sink sink;
    sink.file = &file;
    if (!save_to(sink, ctx, bios_checksum, entry_pc, false) || !file.commit()) {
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

int boot_state_save_buffer_raw(CPUState* ctx, uint32_t bios_checksum, uint32_t entry_pc, void** out_data,
                               uint64_t* out_size)
{
    return save_buffer(ctx, bios_checksum, entry_pc, out_data, out_size, true);
}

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
    bool ok = true;
    if (magic != BOOT_STATE_MAGIC) {
        r.add("magic=%08X(want %08X)", magic, BOOT_STATE_MAGIC);
        ok = false;
    }
    if (version != BOOT_STATE_VERSION) {
        r.add("version=%u(want %u..%u)", version, BOOT_STATE_VERSION, BOOT_STATE_VERSION);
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
    const double t_start = now_ms();
    char reasons[kReasonsBytes];
    if (!boot_state_check_buffer(data, size, want_bios, want_entry, reasons, sizeof reasons)) {
        psx_log_line(stderr, kPrefix, "reject — %s", reasons[0] != '\0' ? reasons : "unknown");
        return 0;
    }
    if (ctx == nullptr) {
        return 0;
    }
    LoadTimes times;
    Staged staged[BS_ID_LIMIT];
    uint32_t seen = 0;
    const uint8_t* image = static_cast<const uint8_t*>(data);
    if (!stage_sections(image, size, staged, &seen, times)) {
        return 0;
    }
    const uint32_t required = bs_required_mask();
    if ((seen & required) != required) {
        return 0;
    }

    // A device may still refuse its block; keep what the applied sections overwrite.
    uint32_t ids[BS_ID_LIMIT];
    const uint32_t order_count = bs_section_order(ids);
    uint32_t apply[BS_ID_LIMIT];
    uint32_t apply_count = 0;
    Staged backup[BS_ID_LIMIT];
    for (uint32_t i = 0; i < order_count; ++i) {
        const uint32_t id = ids[i];
        if (!staged[id].present) {
            continue;
        }
        Staged& b = backup[id];
        if (!bs_section_gather(id, ctx, BsGather::Backup, &b.inflated, &b.data, &b.len)) {
            return 0;
        }
        apply[apply_count++] = id;
    }

    for (uint32_t i = 0; i < apply_count; ++i) {
        const uint32_t id = apply[i];
        const double t0 = now_ms();
        if (!bs_section_apply(id, staged[id].data, staged[id].len, ctx)) {
            psx_log_line(stderr, kPrefix, "reject — section %u refused by its device", id);
            roll_back(apply, i, backup, ctx);
            return 0;
        }
        times.apply_bucket(id) += now_ms() - t0;
    }

    overlay_watch_invalidate_after_ram_restore();
    // A performance diagnostic: on every load it would flood logs and benchmark output.
    if (psx_env_switch(&s_perf_diag, "PSX_RUNTIME_PERF_DIAG")) {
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
    if (path == nullptr) {
        psx_log_line(stderr, kPrefix, "reject — missing (null)");
        return 0;
    }
    std::string image;
    int error = 0;
    const FileReadResult read = file_io_read_regular(path, BOOT_STATE_MAX_BYTES, image, nullptr, &error);
    if (read == FileReadResult::NotFound) {
        psx_log_line(stderr, kPrefix, "reject — missing %s", path);
        return 0;
    }
    if (read != FileReadResult::Ok && error == EFBIG) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(path, ec);
        psx_log_line(stderr, kPrefix, "reject — bad size %ld for %s", ec ? -1L : static_cast<long>(size), path);
        return 0;
    }
    if (read != FileReadResult::Ok) {
        return 0;
    }
    if (image.size() < BOOT_STATE_HEADER_BYTES) {
        psx_log_line(stderr, kPrefix, "reject — bad size %ld for %s", static_cast<long>(image.size()), path);
        return 0;
    }
    return boot_state_load_buffer(image.data(), image.size(), want_bios, want_entry, ctx);
}

void boot_state_set_capture(const char* path, uint32_t bios_checksum, uint32_t entry_pc)
{
    s_capture_path[0] = '\0';
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    // A shortened path would name another file.
    if (std::strlen(path) > kCapturePathMax) {
        psx_log_line(stderr, kPrefix, "capture path longer than %zu characters, not armed", kCapturePathMax);
        return;
    }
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
    s_capture_path[0] = '\0';
}
