// Debug commands over the DMA controller, the root counters, the interrupt controller, the BIOS
// image and the BIOS's event control blocks.
#include <cstdlib>
#include <memory>
#include <new>

#include "cdrom/cdrom.h"
#include "debug/debug_device_reply.h"
#include "debug/debug_handlers.h"
#include "debug/debug_server.h"
#include "gpu/gpu.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/timers.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "sio/sio.h"

namespace {

// The kind is held as a character code, so 'S' is 0x53. Other values, such as 0, give "unknown"
// rather than a null pointer, because the result goes straight to a %s.
const char* dma_kind_name(uint32_t kind)
{
    switch (kind) {
    case 'S': return "start";
    case 'W': return "write";
    case 'C': return "complete";
    default: return "unknown";
    }
}

// `count` words as an array of hex8 strings (at most 16).
void add_word_array(DebugReplyText& text, const uint32_t* words, uint32_t count)
{
    // The clamp bounds the sample however long the transfer was: 512 moved words print 16 strings,
    // 3 print 3, and 0 prints "[]".
    count = count < 16 ? count : 16;
    text.add("[");
    for (uint32_t i = 0; i < count; ++i) {
        text.add("%s\"0x%08X\"", i == 0 ? "" : ",", words[i]);
    }
    text.add("]");
}

// A ring copied whole out of its device, on the heap.
template <typename Record>
std::unique_ptr<Record[]> ring_copy(uint32_t capacity)
{
    // The nothrow form yields null when memory runs out, which the callers answer with "oom".
    // Elements of a plain record type start out unset, so the ring must be filled before it is
    // read, and `capacity` must match what the device copies out.
    return std::unique_ptr<Record[]>(new (std::nothrow) Record[capacity]);
}

// The BIOS's event control blocks: a table of 28-byte blocks whose base and size in bytes the
// kernel keeps at RAM 0x120 and 0x124.
constexpr uint32_t kEvcbBlockBytes = 28;
// Bounds both the entries listed by handle_evcb_snapshot and the size of its reply buffer, so the
// two grow together if this is raised.
constexpr uint32_t kEvcbShownMax = 32;
// Sizes no storage: it is reported as ring_cap and caps the count argument of
// handle_evcb_walk_dump.
constexpr uint32_t kEvcbRingCapacity = 4096;

}  // namespace

// --- DMA. ---

void handle_dma_state(int32_t id, const char*)
{
    DmaDebugState s{};
    dma_debug_get_state(&s);
    DebugReplyText text;
    if (!text.open(2048)) {
        debug_reply_error(id, "oom");
        return;
    }
    text.add("{\"id\":%d,\"ok\":true,\"dpcr\":\"0x%08X\",\"dicr\":\"0x%08X\",\"channels\":[", id, s.dpcr, s.dicr);
    // A channel is begun only while at least 193 of the 2048 bytes are free (2048 - 1855). The
    // widest channel object takes under 150, so the closing brackets still fit after it.
    for (int ch = 0; ch < DMA_CHANNELS && text.size() <= 1855; ++ch) {
        const DmaDebugChannel& c = s.channels[ch];
        text.add("%s{\"ch\":%d,\"madr\":\"0x%08X\",\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"active\":%u,"
                 "\"remaining_words\":%u,\"cycles_accum\":%u}",
                 ch == 0 ? "" : ",", ch, c.madr, c.bcr, c.chcr, c.active, c.remaining_words, c.cycles_accum);
    }
    text.add("]}");
    text.send();
}

void handle_dma_trace_dump(int32_t id, const char* line)
{
    // Without a count the request gets 256 records; a given count is held between 1 and the ring's
    // capacity, so the later cast to unsigned cannot see a negative number.
    const int32_t count = device_arg_clamped(line, "count", 256, 1, int32_t(DMA_TRACE_CAPACITY));
    auto ring = ring_copy<DmaTraceEntry>(DMA_TRACE_CAPACITY);
    if (ring == nullptr) {
        debug_reply_error(id, "oom");
        return;
    }
    // This call both fills the copy and returns the running total, so it has to come before the
    // window is worked out from that total.
    const uint64_t total = dma_debug_get_trace(ring.get());
    // The filter accepts each record, so the window alone decides what is listed.
    seq_ring_dump(
        id, ring.get(), total, DMA_TRACE_CAPACITY, count, false,
        window_a_first(total, DMA_TRACE_CAPACITY, uint64_t(count)), 512, 256, [](const DmaTraceEntry&) { return true; },
        [](DebugReplyText& text, const char* sep, const DmaTraceEntry& r) {
            // The before and after pairs show what one event did to the interrupt registers:
            // i_stat going from 0x00000000 to 0x00000008 means the DMA interrupt, bit 3, was
            // raised.
            text.add("%s{\"seq\":%llu,\"frame\":%u,\"kind\":\"%s\",\"ch\":%d,\"words\":%u,\"madr\":\"0x%08X\","
                     "\"bcr\":\"0x%08X\",\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_before\":\"0x%08X\","
                     "\"dicr_after\":\"0x%08X\",\"i_stat_before\":\"0x%08X\",\"i_stat_after\":\"0x%08X\","
                     "\"func\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                     sep, (unsigned long long)r.seq, r.frame, dma_kind_name(r.kind), int32_t(r.ch), r.words, r.madr,
                     r.bcr, r.chcr, r.dpcr, r.dicr_before, r.dicr_after, r.i_stat_before, r.i_stat_after, r.func, r.pc);
        });
}

// Same copy-then-format path as handle_dma_trace_dump, with a frame filter added and a choice of
// which end of the ring the listing starts from.
void handle_dma_cdrom_history(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 256, 1, int32_t(CDROM_DMA_HISTORY_CAPACITY));
    const DeviceBounds frames = device_bounds(line, "frame_lo", "frame_hi");
    const bool newest = json_get_int(line, "newest", 0) != 0;
    auto ring = ring_copy<CdromDmaCapture>(CDROM_DMA_HISTORY_CAPACITY);
    if (ring == nullptr) {
        debug_reply_error(id, "oom");
        return;
    }
    const uint64_t total = dma_debug_get_cdrom_history(ring.get());
    // Sequence number of the oldest record still held. While the ring is not yet full that is 0;
    // once the total is 10 past the capacity, records 0 to 9 have been overwritten and it is 10.
    const uint64_t oldest = total < CDROM_DMA_HISTORY_CAPACITY ? 0 : total - CDROM_DMA_HISTORY_CAPACITY;
    // By default the dump starts at the oldest record held; with newest set it starts from the
    // window computed for the last `count` records. The filter tests the frame a transfer started
    // in, so one that began before the range and ended inside it is judged by its start.
    seq_ring_dump(
        id, ring.get(), total, CDROM_DMA_HISTORY_CAPACITY, count, false,
        newest ? window_a_first(total, CDROM_DMA_HISTORY_CAPACITY, uint64_t(count)) : oldest, 1152, 896,
        [&](const CdromDmaCapture& r) { return frames.holds(r.frame_start); },
        [](DebugReplyText& text, const char* sep, const CdromDmaCapture& r) {
            text.add("%s{\"seq\":%llu,\"frame_start\":%u,\"frame_end\":%u,\"start_addr\":\"0x%08X\","
                     "\"final_addr\":\"0x%08X\",\"requested_words\":%u,\"moved_words\":%u,\"bcr\":\"0x%08X\","
                     "\"chcr\":\"0x%08X\",\"dpcr\":\"0x%08X\",\"dicr_start\":\"0x%08X\",\"dicr_end\":\"0x%08X\","
                     "\"i_stat_start\":\"0x%08X\",\"i_stat_end\":\"0x%08X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\","
                     "\"lba\":%d,\"sector_size\":%d,\"sector_read_pos_start\":%d,\"sector_read_pos_end\":%d,"
                     "\"mode\":\"0x%02X\",\"sector_available_start\":%u,\"sector_available_end\":%u,"
                     "\"completed\":%u,\"first_words\":",
                     sep, (unsigned long long)r.seq, r.frame_start, r.frame_end, r.start_addr, r.final_addr,
                     r.requested_words, r.moved_words, r.bcr, r.chcr, r.dpcr, r.dicr_start, r.dicr_end, r.i_stat_start,
                     r.i_stat_end, r.func, r.pc, r.cd_lba, int32_t(r.cd_sector_size),
                     int32_t(r.cd_sector_read_pos_start), int32_t(r.cd_sector_read_pos_end), r.cd_mode & 0xFFu,
                     r.cd_sector_available_start, r.cd_sector_available_end, r.completed);
            // The moved count, not the requested one, sets the length, so a transfer that stopped
            // after 5 words lists 5 and not stale slots behind them.
            add_word_array(text, r.first_words, r.moved_words);
            text.add(",\"last_words\":");
            add_word_array(text, r.last_words, r.moved_words);
            text.add("}");
        });
}

void handle_dma_trace_clear(int32_t id, const char*)
{
    dma_debug_clear_trace();
    debug_reply_ok(id);
}

// --- Root counters and interrupts. ---

void handle_timers_state(int32_t id, const char*)
{
    uint16_t counters[TIMER_COUNT];
    uint32_t modes[TIMER_COUNT];
    uint16_t targets[TIMER_COUNT];
    uint32_t toggles[TIMER_COUNT];
    uint32_t remainders[TIMER_COUNT];
    timers_get_snapshot(counters, modes, targets, toggles, remainders);
    // The reply goes out in pieces straight to the server instead of through a DebugReplyText, so
    // there is no buffer to allocate and no "oom" path. The pieces must stay in this order to form
    // one JSON object.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"timers\":[", id);
    for (int n = 0; n < TIMER_COUNT; ++n) {
        // The mode is kept in 32 bits but shown as its low 16, the width of the hardware register.
        // The toggle is sent as irq_line and the remainder as frac.
        debug_server_send_fmt("%s{\"ch\":%d,\"counter\":%u,\"mode\":\"0x%04X\",\"target\":%u,\"irq_line\":%d,"
                              "\"frac\":%u}",
                              n == 0 ? "" : ",", n, counters[n], modes[n] & 0xFFFFu, targets[n], int32_t(toggles[n]),
                              remainders[n]);
    }
    debug_server_send_line("]}");
}

void handle_cycles_to_next_event(int32_t id, const char*)
{
    // The mask is read once so that the four device queries below answer for the same set of
    // enabled interrupts. cycles_to_next_event takes no mask, and its result is shown beside the
    // others for comparison.
    const uint32_t mask = i_mask;
    const uint32_t next = cycles_to_next_event();
    const uint32_t timers = timers_cycles_to_irq(mask);
    const uint32_t cdrom = cdrom_cycles_to_irq(mask);
    const uint32_t dma = dma_cycles_to_irq(mask);
    const uint32_t sio = sio_cycles_to_irq(mask);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\","
                          "\"cycles_to_next_event\":%u,\"timers\":%u,\"cdrom\":%u,\"dma\":%u,\"sio\":%u}",
                          id, i_stat, i_mask, next, timers, cdrom, dma, sio);
}

void handle_vblank_rate(int32_t id, const char*)
{
    // These are stored values, not a rate: nothing is divided or reset here, so a client gets a
    // rate by taking the difference between two replies.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cycle_paced_raise\":%llu,\"delivered\":%llu,\"pollhack_raise\":%llu,"
                          "\"doff_min\":%d,\"doff_max\":%d,\"doff_cnt\":%u}",
                          id, (unsigned long long)g_vblank_raise_count, (unsigned long long)g_vblank_deliver_count,
                          (unsigned long long)g_pollhack_vblank_count, g_doff_min_last, g_doff_max_last,
                          g_doff_cnt_last);
}

void handle_irq_state(int32_t id, const char*)
{
    // With no CPU attached the status register reads as 0, so IEc, IM2 and BEV all show 0; a
    // client cannot tell that from a real zero register.
    const uint32_t sr = debug_cpu_ptr != nullptr ? debug_cpu_ptr->cop0[PSX_COP0_SR] : 0;
    // The pending member keeps the requests that are also enabled: i_stat 0x5 with i_mask 0x1
    // gives 0x1. IEc is bit 0, IM2 bit 10 and BEV bit 22 of the status register, so 0x40000401
    // reports 1, 1 and 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pending\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"IEc\":%u,\"IM2\":%u,\"BEV\":%u,\"dpcr\":\"0x%08X\","
                          "\"dicr\":\"0x%08X\"}",
                          id, i_stat, i_mask, i_stat & i_mask, sr, sr & 1u, (sr >> 10) & 1u, (sr >> 22) & 1u,
                          dma_get_dpcr(), dma_get_dicr());
}

void handle_imask_trace(int32_t id, const char* line)
{
    const int32_t count = device_arg_clamped(line, "count", 64, 1, int32_t(PSX_IMASK_TRACE_RECORDS));
    const bool only_b7c = json_get_int(line, "only_b7c", 0) != 0;
    int32_t head = 0;
    uint32_t total = 0;
    const PsxImaskTraceRecord* ring = memory_get_imask_trace(&head, &total);
    // A null ring is passed on as a total of 0, so that the window comes out empty and the loop
    // below does not index the pointer.
    const HeadWindow window = head_window(uint64_t(count), ring != nullptr ? total : 0, PSX_IMASK_TRACE_RECORDS,
                                          uint32_t(head));
    DebugReplyText text;
    // Allows 160 bytes for each requested record and 256 for the header: the default of 64 records
    // opens 10496 bytes. The size follows the requested count, not the number found.
    if (!text.open(size_t(count) * 160 + 256)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The count member is the size of the window before filtering, so with only_b7c set the
    // entries array may be shorter than it says.
    text.add("{\"id\":%d,\"ok\":true,\"bit7_sets\":%u,\"bit7_clears\":%u,\"total\":%u,\"count\":%u,\"entries\":[", id,
             memory_get_imask_bit7_set_count(), memory_get_imask_bit7_clear_count(), total, window.shown);
    const char* sep = "";
    for (uint32_t k = 0; k < window.shown; ++k) {
        const PsxImaskTraceRecord& r = ring[window.slot(k)];
        if (only_b7c && r.bit7_cleared == 0) {
            continue;
        }
        text.add("%s{\"old\":\"0x%03X\",\"new\":\"0x%03X\",\"func\":\"0x%08X\",\"pc\":\"0x%08X\",\"w\":%u,\"b7s\":%u,"
                 "\"b7c\":%u,\"exc\":%u}",
                 sep, r.old_mask, r.new_mask, r.func, r.store_pc, r.width, r.bit7_set, r.bit7_cleared, r.in_exception);
        // The separator changes only after a record has been written. Testing k == 0 instead would
        // put a comma first whenever the filter skipped the first record.
        sep = ",";
    }
    text.add("]}\n");
    text.send();
}

// --- The BIOS. ---

void handle_bios_info(int32_t id, const char*)
{
    const PsxBiosImage& image = psx_bios_image;
    char image_id[kJsonEscapeBytes];
    char sha256[kJsonEscapeBytes];
    json_escape_string(image_id, image.image_id);
    json_escape_string(sha256, image.sha256);
    // This sum is asked of the memory module, while the other values come from the registry entry.
    // The match member is 1 when the two word sums agree; sha256 and crc32 are printed as stored
    // and not recomputed.
    const uint32_t loaded = memory_get_bios_checksum();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"image_id\":\"%s\",\"sha256\":\"%s\",\"crc32\":\"%08X\",\"size\":%u,"
                          "\"bundled\":%u,\"kbless_ram_lo\":\"0x%X\",\"kbless_ram_hi\":\"0x%X\",\"kbless_rom_off\":\"0x%X\","
                          "\"shell_entry_phys\":\"0x%X\",\"deliver_event_ret\":\"0x%X\",\"image_wordsum\":\"%08X\","
                          "\"loaded_wordsum\":\"%08X\",\"match\":%d}\n",
                          id, image_id, sha256, image.crc32, image.size, image.bundled, image.kbless_ram_lo,
                          image.kbless_ram_hi, image.kbless_rom_off, image.shell_entry_phys, image.deliver_event_ret,
                          image.image_wordsum, loaded, image.image_wordsum == loaded ? 1 : 0);
}

// The table as the guest's kernel has it now. Read with the debugger's peeks, which see RAM as
// the bus does without touching any watcher.
void handle_evcb_snapshot(int32_t id, const char*)
{
    const CPUState* cpu = debug_cpu_ptr;
    if (cpu == nullptr) {
        debug_reply_error(id, "no cpu ptr");
        return;
    }
    const uint32_t base = debug_guest_peek_word(0x120);
    const uint32_t total_bytes = debug_guest_peek_word(0x124);
    // Division drops a partial block at the end: 0x1C0 is 448 bytes, or 16 blocks. The guest can
    // hold any value here, so the next line caps the count at 32 before it drives the loop.
    const uint32_t blocks = total_bytes / kEvcbBlockBytes;
    const uint32_t entry_count = blocks < kEvcbShownMax ? blocks : kEvcbShownMax;
    DebugReplyText text;
    if (!text.open(kEvcbShownMax * 160 + 1024)) {
        debug_reply_error(id, "oom");
        return;
    }
    // The two sequence members are fixed at the largest 64-bit value and the tag at "entry",
    // because this snapshot is taken on request and has no sequence number of its own. Registers
    // 4, 5 and 2 are a0, a1 and v0 in the MIPS convention.
    text.add("{\"id\":%d,\"ok\":true,\"snapshot\":{\"seq\":18446744073709551615,\"fn_entry_seq\":18446744073709551615,"
             "\"tag\":\"entry\",\"evcb_base\":\"0x%08X\",\"evcb_total_bytes\":%u,\"entry_count\":%u,\"a0\":\"0x%08X\","
             "\"a1\":\"0x%08X\",\"v0\":\"0x%08X\",\"counter_7514\":%u,\"flag_755A\":\"0x%08X\","
             "\"flag_75C0\":\"0x%08X\",\"frame\":%u,\"entries\":[",
             id, base, total_bytes, entry_count, cpu->gpr[4], cpu->gpr[5], cpu->gpr[2], debug_guest_peek_word(0x7514),
             uint32_t(debug_guest_peek_byte(0x755A)), debug_guest_peek_word(0x75C0), uint32_t(s_frame_count));
    // Dropping the upper bits turns a segment address into a RAM offset within 2 MB: 0xA000E028
    // becomes 0xE028.
    const uint32_t table = base & 0x1FFFFFu;
    for (uint32_t i = 0; i < entry_count; ++i) {
        uint32_t words[5] = {};
        const uint32_t at = table + i * kEvcbBlockBytes;
        // A block that would run past the end of RAM is still listed, with its words left at 0, so
        // `i` keeps matching the position in the table. The sum is widened to 64 bits so that it
        // cannot wrap.
        if (uint64_t(at) + kEvcbBlockBytes <= PSX_RAM_BYTES) {
            // Five of the block's seven words are read; the last 8 bytes are not shown.
            for (uint32_t w = 0; w < 5; ++w) {
                words[w] = debug_guest_peek_word(at + 4 * w);
            }
        }
        text.add("%s{\"i\":%u,\"class\":\"0x%08X\",\"status\":\"0x%08X\",\"spec\":\"0x%08X\",\"mode\":\"0x%08X\","
                 "\"fhandler\":\"0x%08X\"}",
                 i == 0 ? "" : ",", i, words[0], words[1], words[2], words[3], words[4]);
    }
    text.add("]}}\n");
    text.send();
}

// Nothing records event-callback walks in this program: the counters stay 0 and the ring empty.
void handle_evcb_walk_stats(int32_t id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
                          "\"pending_active\":0,\"ring_cap\":%u,\"max_entries\":%u}\n",
                          id, kEvcbRingCapacity, kEvcbShownMax);
}

// The count is parsed and then dropped, so the same empty list comes back whatever the request
// asks for.
void handle_evcb_walk_dump(int32_t id, const char* line)
{
    (void)device_arg_clamped(line, "count", 8, 1, int32_t(kEvcbRingCapacity));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"shown\":0,"
                          "\"snapshots\":[]}\n",
                          id);
}
