// Debug commands over the overlay loader, its capture store and the compile job (listings,
// switches, probes, the dirty-RAM region dump) and over the guest event ring.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cdrom/crc32.h"
#include "debug/debug_handlers_ovl.h"
#include "debug/debug_output_file.h"
#include "debug/debug_reply_text.h"
#include "debug/debug_trace_state.h"
#include "overlay/autocompile.h"
#include "overlay/code_provider.h"
#include "overlay/overlay_autocapture.h"
#include "overlay/overlay_capture.h"
#include "overlay/overlay_dispatch.h"
#include "overlay/overlay_image_warm.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"

namespace {

using ull = unsigned long long;

// One bit of the dirty bitmap stands for one page of this size, so page numbers times this give
// byte offsets into RAM.
constexpr uint32_t kPageBytes = 4096;
constexpr uint32_t kDefaultDumpPage = 152;  // 0x98000: below it lies the game's resident code

// `in` escaped for a JSON string (quote, backslash, control characters), cut before the escape
// that would take the text past `max_chars`.
std::string json_escaped(const char* in, size_t max_chars)
{
    // A null input skips the loop and gives an empty string, so callers may pass names that are
    // not set.
    std::string out;
    for (const char* p = in; p != nullptr && *p != '\0'; ++p) {
        // Made unsigned so that bytes from 0x80 up are not negative where char is signed; they
        // would then pass the control-character test below. As it is, they are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        char piece[8];
        if (c == '"' || c == '\\') {
            piece[0] = '\\';
            piece[1] = char(c);
            piece[2] = '\0';
        } else if (c < 0x20) {
            std::snprintf(piece, sizeof piece, "\\u%04X", unsigned(c));
        } else {
            piece[0] = char(c);
            piece[1] = '\0';
        }
        // Tested for the whole piece, so an escape is never split. With a limit of 3, the input
        // ab"c gives just ab, because the escaped quote would make the length 4.
        if (out.size() + std::strlen(piece) > max_chars) {
            break;
        }
        out += piece;
    }
    return out;
}

// A listing written by another subsystem into a static buffer, embedded as the member `key`.
template <size_t N>
void send_listing(int32_t id, const char* key, char (&buf)[N], int length)
{
    // A negative length counts as empty and a length of N or more is cut to N - 1, so the
    // terminator always lands inside the buffer: for N 8192, a length of 9000 becomes 8191. N is
    // deduced from the argument, which must therefore be a real array and not a pointer.
    const size_t n = length < 0 ? 0 : (size_t(length) < N ? size_t(length) : N - 1);
    buf[n] = '\0';
    // The listing goes in unquoted and unescaped, so it must be JSON already. An empty one is
    // replaced by null, as the member would otherwise have no value.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, key, n == 0 ? "null" : buf);
}

}  // namespace

// --- Overlay loader, capture and compile job. ---

void handle_overlay_rescan(int32_t id, const char*)
{
    overlay_loader_rescan();
    debug_reply_ok(id);
}

void handle_overlay_capture_dump(int32_t id, const char*)
{
    overlay_capture_write_json();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capture_entries\":%d}", id, int(overlay_capture_count()));
}

void handle_autocompile_run(int32_t id, const char*)
{
    const CodeProviderOps* provider = code_provider_active();
    // A provider may come without a request function; the reply then says started 0 and still
    // names the backend.
    const int started = provider->request != nullptr ? provider->request() : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"started\":%d,\"backend\":\"%s\"}", id, started,
                          json_escaped(provider->name, 64).c_str());
}

void handle_autocompile_status(int32_t id, const char*)
{
    uint32_t enabled = 0;
    uint32_t triggers = 0;
    uint64_t last_pressure = 0;
    overlay_autocapture_get_status(&enabled, &triggers, &last_pressure);
    int32_t backoff = 0;
    int32_t futile = 0;
    overlay_autocapture_get_futility(&backoff, &futile);
    int capture_active = 0;
    int write_state = 0;
    int job_pending = 0;
    uint32_t job_attempts = 0;
    int provider_pending = 0;
    uint32_t provider_attempts = 0;
    overlay_autocapture_get_gates(&capture_active, &write_state, &job_pending, &job_attempts, &provider_pending,
                                  &provider_attempts);
    const uint64_t since = overlay_autocapture_ms_since_sample();
    // Static, so the buffer is shared between calls and must not be used by two at once.
    static char compile[4096];
    const int n = autocompile_status_json(compile, sizeof compile);
    // Keeps the compile member valid when no status text was produced, since the buffer is
    // embedded as raw JSON.
    if (n <= 0) {
        std::strcpy(compile, "null");
    }
    // Only an enabled autocapture can be called wedged, and only once more than 30000 ms have
    // passed since its last sample; exactly 30000 is still fine.
    const int wedged = enabled != 0 && since > 30000 ? 1 : 0;
    // The strings made by json_escaped are temporaries that live until this whole call ends, so
    // their c_str pointers are valid here but must not be kept in a variable for later.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"autocapture_enabled\":%d,\"triggers\":%u,\"futile_skips\":%u,\"backoff_mult\":%u,"
        "\"last_pressure\":%llu,\"last_insns_pressure\":%llu,\"autocapture\":{\"wedged\":%d,\"gate\":\"%s\","
        "\"ms_since_sample\":%llu,\"capture_active\":%d,\"write_state\":%d,\"write_job_pending\":%d,"
        "\"write_job_attempts\":%u,\"provider_pending\":%d,\"provider_attempts\":%u},\"compile\":%s}",
        id, int(enabled), triggers, uint32_t(futile), uint32_t(backoff), ull(last_pressure),
        ull(overlay_autocapture_last_insns_delta()), wedged,
        json_escaped(overlay_autocapture_gate_name(), 128).c_str(), ull(since), capture_active, write_state,
        job_pending, job_attempts, provider_pending, provider_attempts, compile);
}

// Builds one JSON object in steps from several loader and interrupt queries. The first add opens
// the object and later ones start with a comma; only the final add closes it, so new members
// belong before that one. The limits given to json_escaped keep long paths and messages from
// filling the fixed reply buffer.
void handle_overlay_loader_status(int32_t id, const char*)
{
    char cache_dir[1024] = "";
    char game_id[64] = "";
    uint32_t checked[8] = {};
    const OverlayLoaderStatus st =
        overlay_loader_get_status(cache_dir, sizeof cache_dir, game_id, sizeof game_id, checked, 8);
    DebugReplyText text;
    if (!text.open(4096)) {
        debug_reply_error(id, "oom");
        return;
    }
    // Paths and messages are escaped whole (quotes too), so the reply stays JSON whatever they hold.
    text.add("{\"id\":%d,\"ok\":true,\"active\":%d,\"registered\":%d,\"regions_checked\":%d,\"last_crc\":\"0x%08X\","
             "\"file_found\":%d,\"cache_dir\":\"%s\",\"game_id\":\"%s\",\"last_msg\":\"%s\"",
             id, st.active, st.valid, st.checked_regions, st.last_crc, st.last_file_found,
             json_escaped(cache_dir, 766).c_str(), json_escaped(game_id, 126).c_str(),
             json_escaped(overlay_loader_last_msg(), 510).c_str());
    // Never reads past the eight entries of the local array, whatever count the loader reports.
    // With nothing copied, the checked member is left out altogether.
    const int copied = st.checked_copied < 8 ? st.checked_copied : 8;
    if (copied > 0) {
        text.add(",\"checked\":[");
        for (int i = 0; i < copied; ++i) {
            text.add("%s\"0x%08X\"", i == 0 ? "" : ",", checked[i]);
        }
        text.add("]");
    }
    const OverlayLoaderCounters c = overlay_loader_get_counters();
    text.add(",\"regions\":%d,\"loads\":%u,\"invalidations\":%u,\"revalidations\":%u,\"unregistered_funcs\":%u,"
             "\"dispatch_native\":%llu,\"dispatch_interp_fallback\":%llu,\"stale_blocked\":%llu,"
             "\"last_write_pc\":\"0x%08X\",\"last_write_addr\":\"0x%08X\",\"last_write_size\":%u",
             c.owners, uint32_t(c.owners), uint32_t(c.invalidations), uint32_t(c.revalidations),
             uint32_t(c.no_manifest), ull(c.native_dispatches), ull(c.interp_dispatches), ull(c.stale_blocked),
             c.selfmod_pc, c.selfmod_addr, c.selfmod_size);
    const OverlayReloadDebug r = overlay_loader_get_reload_debug();
    text.add(",\"r0_valid\":%d,\"r0_writes_since_invalid\":%u,\"r0_fn_lo\":\"0x%08X\",\"r0_fn_hi\":\"0x%08X\","
             "\"r0_crc_live\":\"0x%08X\",\"reval_attempts\":%u,\"reval_crc_miss\":%u,\"last_reval_crc\":\"0x%08X\","
             "\"gen_fastpath\":%llu,\"range_links\":%d,\"range_index_overflow\":%d,\"lazy_manifests\":%d,"
             "\"lazy_manifest_overflow\":%d,\"candidate_overflow\":%llu,\"pair_aliases\":%llu",
             r.valid, uint32_t(r.selfmod_blacklisted), uint32_t(r.candidates), uint32_t(r.owners), r.last_crc,
             uint32_t(r.rehashes), uint32_t(r.rehash_misses), r.last_crc_again, ull(overlay_loader_gen_fastpath()),
             overlay_loader_range_link_count(), overlay_loader_range_index_overflow(),
             overlay_loader_lazy_manifest_count(), overlay_loader_lazy_manifest_overflow(),
             ull(overlay_loader_candidate_overflow()), ull(overlay_loader_pair_aliases()));
    uint64_t d[6] = {};
    // The six counters are filled by position and printed below in the same order, so the
    // arguments, the array indices and the key names have to change together.
    psx_interrupt_delivery_diag(&d[0], &d[1], &d[2], &d[3], &d[4], &d[5]);
    text.add(",\"irq_need_defer\":%llu,\"irq_need_delivery\":%llu,\"irq_skip_none\":%llu,\"irq_skip_sr\":%llu,"
             "\"irq_skip_cooldown\":%llu,\"irq_skip_nested\":%llu",
             ull(d[0]), ull(d[1]), ull(d[2]), ull(d[3]), ull(d[4]), ull(d[5]));
    // The two values are loaded one after the other, so they are not a single snapshot. This add
    // also supplies the closing brace of the object.
    text.add(",\"image_warm_loaded\":%ld,\"image_warm_pending\":%ld}", long(g_overlay_image_warm_loaded.load()),
             long(g_overlay_image_warm_pending.load()));
    text.send();
}

void handle_overlay_candidates(int32_t id, const char* line)
{
    static char buf[65536];
    uint32_t pc = 0;
    int n = 0;
    // Presence of pc picks the listing, not its value, so pc 0 is still a query for one address.
    // Without pc, everything is listed and lazy has no effect.
    if (!trace_arg_addr(line, "pc", &pc)) {
        n = overlay_loader_dump_candidates(buf, int(sizeof buf));
    } else if (json_get_int(line, "lazy", 0) != 0) {
        n = overlay_loader_dump_lazy_at(pc, buf, int(sizeof buf));
    } else {
        n = overlay_loader_dump_candidates_at(pc, buf, int(sizeof buf));
    }
    send_listing(id, "candidates", buf, n);
}

void handle_overlay_cps_probe(int32_t id, const char* line)
{
    uint32_t addr = 0;
    // The probe is changed only when addr is given, so a request without it just reads the current
    // result. The read comes after the change, so the reply shows the probe as newly set.
    if (trace_arg_addr(line, "addr", &addr)) {
        overlay_loader_cps_probe_set(addr);
    }
    const OverlayCpsProbe p = overlay_loader_cps_probe_get();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"probe_pc\":\"0x%08X\",\"count\":%llu,\"chosen_addr\":\"0x%08X\","
                          "\"ci\":%d,\"chosen_nranges\":%d,\"cands_in_range\":%d,\"crc_matched\":%d,\"outcome\":%d}",
                          id, p.pc, ull(p.count), p.found, p.ci, p.nrange, p.ncand_inrange, p.matched, p.outcome);
}

void handle_overlay_native_block(int32_t id, const char* line)
{
    // Clearing comes before adding, so one request with both clear and addr leaves a list holding
    // just that address. With neither, the command only reports the list.
    if (json_get_int(line, "clear", 0) != 0) {
        overlay_loader_native_block_clear();
    }
    uint32_t addr = 0;
    if (trace_arg_addr(line, "addr", &addr)) {
        overlay_loader_native_block_add(addr);  // a 65th address is refused by the loader
    }
    uint32_t list[64] = {};
    const int count = overlay_loader_native_block_list(list, 64);
    DebugReplyText text;
    // Each listed address takes at most 13 characters with its comma, so 64 of them need 832 and
    // the rest is left for the header and counters.
    if (!text.open(1200)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"count\":%d,\"hits\":%llu,\"blocked\":[", id, count,
             ull(overlay_loader_native_block_hits()));
    // The second bound protects the local array should the reported count exceed its 64 entries.
    for (int i = 0; i < count && i < 64; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", list[i]);
    }
    text.add("]}");
    text.send();
}

void handle_overlay_native_on(int32_t id, const char*)
{
    overlay_loader_set_native_exec(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":1}", id);
}

void handle_overlay_native_off(int32_t id, const char*)
{
    overlay_loader_set_native_exec(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_exec\":0}", id);
}

void handle_overlay_diff_on(int32_t id, const char*)
{
    overlay_loader_set_diff_mode(1);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":1}", id);
}

void handle_overlay_diff_off(int32_t id, const char*)
{
    overlay_loader_set_diff_mode(0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"diff_mode\":0}", id);
}

void handle_overlay_irq_suppress_on(int32_t id, const char*)
{
    // The second argument is 0 here, while handle_overlay_irq_ratelimit passes a value of at least
    // 1 in the same place.
    overlay_loader_set_irq_suppress(1, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1}", id);
}

void handle_overlay_irq_ratelimit(int32_t id, const char* line)
{
    int32_t n = json_get_int(line, "n", 1);
    // Raised to 1 because 0 is what plain suppression passes, and a negative number would become
    // huge in the unsigned cast below.
    if (n <= 0) {
        n = 1;
    }
    overlay_loader_set_irq_suppress(1, uint32_t(n));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":%d}", id, n);
}

void handle_overlay_irq_suppress_off(int32_t id, const char*)
{
    uint64_t suppressed = 0;
    // Read before suppression is switched off, so the reply gives the count as it stood while the
    // setting was still in force.
    overlay_loader_get_irq_suppress(nullptr, nullptr, &suppressed);
    overlay_loader_set_irq_suppress(0, 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"irq_suppress\":0,\"was_suppressed\":%llu}", id, ull(suppressed));
}

void handle_overlay_native_ring(int32_t id, const char*)
{
    // Two megabytes, which is too much to place on a typical thread stack, so the buffer is static
    // and calls must not overlap.
    static char ring[2097152];
    const int n = overlay_loader_dump_native_ring(ring, int(sizeof ring));
    const size_t len = n < 0 ? 0 : (size_t(n) < sizeof ring ? size_t(n) : sizeof ring - 1);
    ring[len] = '\0';
    DebugReplyText text;
    // Sized from the text actually dumped, so the ring must be written and its length settled
    // first. The extra 128 bytes hold the wrapper around it.
    if (!text.open(len + 128)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, len == 0 ? "null" : ring);
    text.send();
}

void handle_overlay_shadow_dump(int32_t id, const char*)
{
    static char buf[262144];
    send_listing(id, "shadow", buf, overlay_loader_dump_shadow(buf, int(sizeof buf)));
}

void handle_overlay_shadow_detail(int32_t id, const char*)
{
    static char buf[8192];
    send_listing(id, "detail", buf, overlay_loader_dump_shadow_detail(buf, int(sizeof buf)));
}

void handle_overlay_fp_dump(int32_t id, const char* line)
{
    char name[512] = "overlay_fp.json";
    // The result is not checked: the default name is meant to stand when the request has no path.
    json_get_str(line, "path", name);
    // The loader opens the file itself, so it gets a checked path inside the diagnostics folder.
    std::string path;
    const char* error = nullptr;
    if (!debug_output_path(name, &path, &error)) {
        debug_reply_error(id, error);
        return;
    }
    const uint32_t n = overlay_loader_write_fp_file(path.c_str());
    // The reply repeats the requested name and not the resolved path. The loader's 0xFFFFFFFF
    // result is shown as -1 entries.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id,
                          json_escaped(name, 1000).c_str(), n == 0xFFFFFFFFu ? -1 : int(n));
}

void handle_overlay_native_event_granularity(int32_t id, const char* line)
{
    char mode[32];
    if (json_get_str(line, "mode", mode) == nullptr) {
        debug_reply_error(id, "missing mode (conservative|normal)");
        return;
    }
    // Only the exact word conservative selects that mode; any other text selects normal. The reply
    // names the mode that was set, not the text received.
    const bool conservative = std::strcmp(mode, "conservative") == 0;
    g_event_step_conservative = conservative ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"event_granularity\":\"%s\"}", id,
                          conservative ? "conservative" : "normal");
}

// Walks the dirty-page bitmap upwards, joins neighbouring dirty pages into regions, and writes
// each region to a file named after its CRC. Regions with the same contents therefore share one
// file name, and the reply is what ties each file to its address.
void handle_overlay_dump(int32_t id, const char* line)
{
    uint32_t first = kDefaultDumpPage;
    char lo_text[32];
    if (json_get_str(line, "lo", lo_text) != nullptr && lo_text[0] != '\0') {
        const unsigned long long lo = std::strtoull(lo_text, nullptr, 0);
        // The clamp is done in 64 bits before narrowing, so a very large lo cannot wrap round to a
        // low page. It rounds down to a page: 0x98FFF gives page 152. At the clamp value, the scan
        // below finds nothing.
        first = lo / kPageBytes > PSX_RAM_PAGES ? PSX_RAM_PAGES : uint32_t(lo / kPageBytes);
    }
    char dir[512] = "overlays";
    json_get_str(line, "dir", dir);
    std::string dir_path;
    const char* error = nullptr;
    if (!debug_output_path(dir, &dir_path, &error)) {
        debug_reply_error(id, error);
        return;
    }
    const uint8_t* ram = memory_get_ram_ptr();
    DebugReplyText text;
    // Opened before the scan, so running out of memory here leaves no folder or files behind.
    if (!text.open(65536)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"regions\":[", id);
    bool made_dir = false;
    int regions = 0;
    // Each bitmap word covers 32 pages: page 152 is bit 24 of word 4. The shift binds tighter than
    // the mask, so the wanted bit is moved down first and then isolated.
    auto page_dirty = [](uint32_t p) { return (dirty_ram_get_bitmap_word(p / 32) >> (p % 32) & 1u) != 0; };
    // The page number is advanced in the body, by one for a clean page or past the whole region
    // for a dirty one. Without a RAM pointer the loop is skipped and the reply holds an empty
    // list.
    for (uint32_t p = first; p < PSX_RAM_PAGES && ram != nullptr;) {
        if (!page_dirty(p)) {
            ++p;
            continue;
        }
        uint32_t end = p;
        // end stops at the first clean page or at the end of RAM, so it is exclusive. With pages
        // 152 to 154 dirty it ends at 155, giving address 0x98000 and size 0x3000.
        while (end < PSX_RAM_PAGES && page_dirty(end)) {
            ++end;
        }
        const uint32_t addr = p * kPageBytes;
        const uint32_t size = (end - p) * kPageBytes;
        const uint32_t crc = crc32_compute(ram + addr, size);
        // Eight hex digits, the .bin suffix and the terminator need 13 bytes.
        char file_name[16];
        std::snprintf(file_name, sizeof file_name, "%08X.bin", crc);
        // The folder is created once, and only when there is a region to write, so a dump with no
        // dirty pages creates nothing.
        if (!made_dir) {
            std::error_code ec;
            std::filesystem::create_directories(dir_path, ec);  // an existing folder, or a failure, is no error
            made_dir = true;
        }
        // A file that cannot be written is skipped; the region is still listed.
        const std::string rel = std::string(dir) + "/" + file_name;
        DebugOutputFile file;
        const char* file_error = nullptr;
        // The file is committed only after the whole region has been written. It is opened by the
        // requested folder name, not by dir_path, which serves only to create the folder.
        if (file.open(rel.c_str(), &file_error) && file.write(ram + addr, size)) {
            file.commit();
        }
        text.add("%s{\"addr\":\"0x%08X\",\"size\":%u,\"crc32\":\"0x%08X\",\"file\":\"%s\"}", regions == 0 ? "" : ",",
                 addr, size, crc, file_name);
        ++regions;
        p = end;
    }
    text.add("]}");
    text.send();
}

// --- Event ring. ---

void handle_event_ring_dump(int32_t id, const char* line)
{
    char name[256] = "event_ring.json";
    json_get_str(line, "path", name);
    std::string path;
    const char* error = nullptr;
    if (!debug_output_path(name, &path, &error)) {
        debug_reply_error(id, error);
        return;
    }
    const int n = event_ring_dump_file(path.c_str());
    // A negative result is the failure case; an empty ring with 0 entries is still a good reply.
    if (n < 0) {
        debug_reply_error(id, "event_ring file open failed");
        return;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":\"%s\",\"entries\":%d}", id, json_escaped(name, 512).c_str(),
                          n);
}

void handle_event_ring_tail(int32_t id, const char* line)
{
    int32_t n = json_get_int(line, "n", 64);
    // Clamped before the size is computed, which keeps the allocation bounded: 4000 events ask for
    // 4002 * 256 bytes, about one megabyte.
    n = n < 1 ? 1 : (n > 4000 ? 4000 : n);
    // Allows 256 bytes per event plus two spare units for the wrapper; the default of 64 events
    // gives 16896 bytes.
    const size_t cap = size_t(n + 2) * 256;
    char* buf = static_cast<char*>(std::malloc(cap));
    if (buf == nullptr) {
        debug_reply_error(id, "alloc failed");
        return;
    }
    int len = std::snprintf(buf, cap, "{\"id\":%d,\"ok\":true,\"ring\":", id);
    // Starts on the terminator left by snprintf, so the ring text continues the header. Two bytes
    // are held back for the closing brace and the new terminator written below.
    const int body = event_ring_dump_json(buf + len, cap - size_t(len) - 2, n);
    // An error result adds nothing, so a negative value cannot move the write position back into
    // the header.
    len += body > 0 ? body : 0;
    buf[len++] = '}';
    buf[len] = '\0';
    debug_server_send_line(buf);
    // Freed only after the line has been handed over; the error path above returns before there is
    // anything to free.
    std::free(buf);
}

void handle_event_ring_clear(int32_t id, const char*)
{
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}
