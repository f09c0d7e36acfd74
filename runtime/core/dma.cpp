/*
 * Models the DMA controller. A CHCR write that sets a channel's busy bit runs try_execute, which
 * either moves the data at once or sets up a transfer that dma_advance carries on as cycles
 * arrive. GPU and SPU copies move at once but finish later, through a countdown in
 * delayed_complete. Transfers that reach their end meet in complete_transfer, which clears the
 * busy bit, latches the DICR flag and raises the interrupt. Registers and running transfers sit in
 * one record, s_dma, which snapshots save and replace whole; devices are reached through
 * registered ports.
 */
#include "runtime/core/dma.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_capture.h"
#include "runtime/core/clock_devices.h"
#include "runtime/core/event_ring.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/boot_state_sections.h"
#include "runtime/recompiled/psx_cps.h"
#include "runtime/recompiled/psx_dispatch.h"
#include "spu/audio_trace.h"

// A channel of -1 means that no transfer is published. publish and unpublish change the first four
// values together; the depth counts nested runs of DMA code and is above zero inside the dispatch
// of try_execute and inside dma_advance.
int32_t g_dma_cur_ch = -1;
uint32_t g_dma_cur_madr = 0;
uint32_t g_dma_cur_bcr = 0;
uint32_t g_dma_initiator_pc = 0;
int32_t g_dma_exec_depth = 0;

namespace {

// Wraps an address into the 2 MiB of RAM and drops its low two bits: 0x80010006 becomes
// 0x00010004.
constexpr uint32_t RAM_MASK = 0x1FFFFCu;
constexpr uint32_t RAM_BYTES = 0x200000u;
constexpr uint32_t DICR_PLAIN_BITS = 0x00FF807Fu;  // 0..6, 15 (force), 16..22 enables, 23 master
constexpr uint32_t DICR_FLAGS = 0x7F000000u;
// Counted in words: 0x80000 words are 2 MiB, the whole of RAM, so a longer transfer has to pass
// over some address twice.
constexpr uint32_t INSANE_WORDS = 0x80000u;
constexpr uint32_t LL_BUDGET = 0x40000u;
// A word count times this is the delay before completion: 16 words finish after 768 cycles.
constexpr uint32_t SPU_CYCLES_PER_WORD = 48u;
constexpr uint32_t MDEC_IN_CYCLES_PER_WORD = 1u;
constexpr uint32_t MDEC_OUT_CYCLES_PER_WORD = 14u;
// CD-ROM data landing above this is never code worth capturing.
constexpr uint32_t CAPTURE_LIMIT = 0x1C0000u;
constexpr uint32_t NONE = 0xFFFFFFFFu;

enum Sync : uint32_t { SYNC_IMMEDIATE = 0, SYNC_BLOCK = 1, SYNC_LIST = 2 };

// Everything the snapshot holds, so that a load can fill a copy and commit it whole.
struct DmaState {
    DmaChannel channels[DMA_CHANNELS];
    uint32_t dpcr;
    uint32_t dicr;  // without bit 31
    // Indexed by the channel number itself, which works because the two MDEC channels are 0 and 1.
    DmaAsyncTransfer mdec_async[2];
    DmaAsyncTransfer cdrom_async;
    DmaGpuLinkedList gpu_linked_list;
    DmaDelayedComplete delayed_complete[DMA_CHANNELS];
};

DmaState s_dma{};
// Kept per channel so that words moved later by dma_advance are still attributed to the store that
// started the transfer. Not part of a snapshot.
uint32_t s_dma_ch_initiator_pc[DMA_CHANNELS];

DmaGpuPort s_gpu{};
DmaMdecPort s_mdec{};
DmaCdromPort s_cdrom{};
DmaSpuPort s_spu{};

// A ring indexed by the sequence number masked with capacity minus one, so the capacity must be a
// power of two. The CD-ROM history below works the same way.
DmaTraceEntry s_dma_trace[DMA_TRACE_CAPACITY];
uint64_t s_dma_trace_seq = 0;

CdromDmaCapture s_cdrom_dma_history[CDROM_DMA_HISTORY_CAPACITY];
uint64_t s_cdrom_dma_history_seq = 0;
CdromDmaCapture s_cdrom_dma_active_entry;
bool s_cdrom_dma_history_active = false;

CdDmaLogEntry s_cd_dma_log[CD_DMA_LOG_CAPACITY];
// Used as an index without a mask: it wraps by 16-bit overflow, which agrees with the masked
// lookup in cd_dma_log_get_entry when the capacity is 65536.
uint16_t s_cd_dma_log_head = 0;
uint32_t s_cd_dma_log_total = 0;

// -1 until the environment has been read, then 0 or 1.
int s_qz_filter = -1;

// ---------------------------------------------------------------------------------------------
// Snapshot field list: the one walk that both the writer and the reader follow.

template <class S, class V>
void dma_walk_fields(S& s, V& v)
{
    for (auto& c : s.channels) {
        v.field(c.madr);
        v.field(c.bcr);
        v.field(c.chcr);
    }
    v.field(s.dpcr);
    v.field(s.dicr);
    auto transfer = [&v](auto& t) {
        v.field(t.active);
        v.field(t.started);
        v.field(t.total);
        v.field(t.remaining);
        v.field(t.accumulated);
        v.field(t.start_addr);
    };
    transfer(s.mdec_async[0]);
    transfer(s.mdec_async[1]);
    transfer(s.cdrom_async);
    auto& ll = s.gpu_linked_list;
    v.field(ll.active);
    v.field(ll.phase);
    v.field(ll.emit);
    v.field(ll.aborted);
    v.field(ll.start);
    v.field(ll.node);
    v.field(ll.next);
    v.field(ll.words);
    v.field(ll.wait);
    v.field(ll.visited);
    v.field(ll.budget);
    v.field(ll.moved);
    v.field(ll.rank);
    for (auto& d : s.delayed_complete) {
        v.field(d.pending);
        v.field(d.words);
        v.field(d.cycles_left);
    }
}

// With no buffer it only advances pos, so the measured size and the written size come from the
// same walk and cannot differ.
struct SnapshotWriter {
    uint8_t* out;  // none: measure only
    uint32_t pos = 0;
    void field(const uint8_t& v)
    {
        if (out)
            out[pos] = v;
        pos += 1;
    }
    void field(const uint32_t& v)
    {
        if (out)
            bs_put_u32(out + pos, v);
        pos += 4;
    }
    void field(const int32_t& v)
    {
        const uint32_t u = static_cast<uint32_t>(v);
        field(u);
    }
};

// Reads without bounds checks; dma_snapshot_read compares the length with the measured size before
// it starts the walk.
struct SnapshotReader {
    const uint8_t* in;
    uint32_t pos = 0;
    void field(uint8_t& v) { v = in[pos++]; }
    void field(uint32_t& v)
    {
        v = bs_get_u32(in + pos);
        pos += 4;
    }
    void field(int32_t& v)
    {
        uint32_t u;
        field(u);
        v = static_cast<int32_t>(u);
    }
};

// ---------------------------------------------------------------------------------------------
// Small helpers.

uint32_t frame_stamp() { return static_cast<uint32_t>(s_frame_count); }

// Bit 31 is derived here and not stored: it is set by the force bit, or by the master bit together
// with a latched flag. With master and channel 2's flag set, 0x04800000 reads as 0x84800000.
uint32_t dicr_read_form(uint32_t dicr)
{
    const bool irq = (dicr & DMA_DICR_FORCE) || ((dicr & DMA_DICR_MASTER) && (dicr & DICR_FLAGS));
    return dicr | (irq ? DMA_DICR_IRQ : 0);
}

// Each channel has four DPCR bits and the top one enables it: for channel 2 that is bit 11.
bool channel_enabled(int ch) { return (s_dma.dpcr >> (4 * ch + 3)) & 1; }
uint32_t sync_mode(uint32_t chcr) { return (chcr >> DMA_CHCR_SYNC_SHIFT) & 3; }
bool to_device(uint32_t chcr) { return chcr & DMA_CHCR_TO_DEVICE; }
// 0xFFFFFFFC is -4 in 32-bit wraparound arithmetic, so callers can add the step and mask: a step
// back from address 0 lands on 0x1FFFFC.
uint32_t step_of(uint32_t chcr) { return (chcr & DMA_CHCR_STEP_BACK) ? 0xFFFFFFFCu : 4u; }
bool busy_and_enabled(int ch) { return (s_dma.channels[ch].chcr & DMA_CHCR_BUSY) && channel_enabled(ch); }
// A channel that fails this test still completes, but it latches no DICR flag and so causes no
// interrupt.
bool deliverable(int ch)
{
    return (s_dma.dicr & DMA_DICR_MASTER) && ((s_dma.dicr >> (DMA_DICR_ENABLE_SHIFT + ch)) & 1);
}

uint32_t ram_read(uint32_t addr) { return psx_read_word(addr & RAM_MASK); }
void ram_write(uint32_t addr, uint32_t value) { psx_write_word(addr & RAM_MASK, value); }

// The low half of BCR is the block size and the high half the block count, which counts in block
// mode only: 0x00040010 means 4 x 16 = 64 words there and 16 words otherwise. A zero size stands
// for 0x10000 and a zero count for 1, except on the CD-ROM channel, where a zero size asks the
// port for its sector length.
uint32_t words_of(int ch, const DmaChannel& c)
{
    const uint32_t bs_raw = c.bcr & 0xFFFF;
    if (ch == DMA_CH_CDROM && bs_raw == 0)
        return s_cdrom.sector_word_count ? s_cdrom.sector_word_count() : DMA_CDROM_ABSENT_SECTOR_WORDS;
    const uint32_t bs = bs_raw ? bs_raw : 0x10000u;
    if (sync_mode(c.chcr) != SYNC_BLOCK)
        return bs;
    const uint32_t ba = (c.bcr >> 16) ? (c.bcr >> 16) : 1u;
    const uint64_t n = static_cast<uint64_t>(ba) * bs;
    return n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

// The "before" values come from the caller, since the "after" ones are read here: call it once the
// change is made. A channel number out of range, as DICR writes pass, records zeros for the
// channel registers.
void record_trace(uint32_t kind, uint32_t ch, uint32_t words, uint32_t reg_addr, uint32_t reg_value,
                  uint32_t reg_mask, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceEntry& e = s_dma_trace[s_dma_trace_seq & (DMA_TRACE_CAPACITY - 1)];
    e.seq = s_dma_trace_seq++;
    e.frame = frame_stamp();
    e.kind = kind;
    e.ch = ch;
    e.words = words;
    e.reg_addr = reg_addr;
    e.reg_value = reg_value;
    e.reg_mask = reg_mask;
    if (ch < static_cast<uint32_t>(DMA_CHANNELS)) {
        e.madr = s_dma.channels[ch].madr;
        e.bcr = s_dma.channels[ch].bcr;
        e.chcr = s_dma.channels[ch].chcr;
    } else {
        e.madr = e.bcr = e.chcr = 0;
    }
    e.dpcr = s_dma.dpcr;
    e.dicr_before = dicr_before;
    e.dicr_after = dicr_read_form(s_dma.dicr);
    e.i_stat_before = i_stat_before;
    e.i_stat_after = i_stat;
    e.func = g_debug_current_func_addr;
    e.pc = g_debug_last_store_pc;
}

// The transfer moving data is published for the bus (write attribution) and diagnostics.
struct Published {
    int32_t ch;
    uint32_t madr, bcr, pc;
};

// Hands back the previous values for unpublish, so that a transfer started while another is
// published would leave the outer one in place afterwards.
Published publish(int ch)
{
    const Published saved{g_dma_cur_ch, g_dma_cur_madr, g_dma_cur_bcr, g_dma_initiator_pc};
    g_dma_cur_ch = ch;
    g_dma_cur_madr = s_dma.channels[ch].madr;
    g_dma_cur_bcr = s_dma.channels[ch].bcr;
    g_dma_initiator_pc = s_dma_ch_initiator_pc[ch];
    return saved;
}

void unpublish(const Published& saved)
{
    g_dma_cur_ch = saved.ch;
    g_dma_cur_madr = saved.madr;
    g_dma_cur_bcr = saved.bcr;
    g_dma_initiator_pc = saved.pc;
}

// ---------------------------------------------------------------------------------------------
// Completion and cancellation.

void complete_transfer(int ch)
{
    DmaChannel& c = s_dma.channels[ch];
    const uint32_t dicr_before = dicr_read_form(s_dma.dicr);
    const uint32_t i_stat_before = i_stat;
    c.chcr &= ~(DMA_CHCR_BUSY | DMA_CHCR_TRIGGER);

    // Must be read before the flag is set, because the interrupt is raised only on the change from
    // no flag to some flag. If channel 2's flag is still unacknowledged when channel 3 finishes,
    // flag 3 is added but no second interrupt is raised.
    const bool quiet_before = (s_dma.dicr & (DICR_FLAGS | DMA_DICR_FORCE)) == 0;
    if (deliverable(ch))
        s_dma.dicr |= 1u << (DMA_DICR_FLAG_SHIFT + ch);
    if (quiet_before && (s_dma.dicr & DICR_FLAGS))
        psx_irq_raise(PSX_IRQ_DMA, static_cast<int32_t>((s_dma.dicr & DICR_FLAGS) >> DMA_DICR_FLAG_SHIFT));

    record_trace(DMA_TRACE_COMPLETE, ch, 0, 0, 0, 0, dicr_before, i_stat_before);
    event_ring_record_aux(PSX_EV_DMA_DONE, static_cast<uint8_t>(ch), c.chcr);
    // Numbered ch + 1 to match the PSX_EV_ENQ record that try_execute makes.
    event_ring_record_aux(PSX_EV_DEQ, static_cast<uint8_t>(ch + 1), c.chcr);
}

// The data has already moved when this is called; only the busy bit, the flag and the interrupt
// wait. dma_advance counts cycles_left down and then calls complete_transfer, unless
// cancel_channel drops the wait first.
void schedule_completion(int ch, uint32_t words, uint64_t cycles)
{
    DmaDelayedComplete& d = s_dma.delayed_complete[ch];
    d.pending = 1;
    d.words = words;
    d.cycles_left = cycles > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cycles);
    event_ring_record_aux(PSX_EV_DMA_SCHED, static_cast<uint8_t>(ch), s_dma.channels[ch].chcr);
}

// Filled in beforehand, so that without the hook the history shows sector -1 and zeros.
void cdrom_debug_values(DmaCdromDebugValues* out)
{
    std::memset(out, 0, sizeof(*out));
    out->lba = -1;
    if (s_cdrom.debug_values)
        s_cdrom.debug_values(out);
}

// Opens the entry that history_note_word fills and history_close files. It stays outside the ring
// while the transfer runs, so readers of the ring do not see it half filled.
void history_open(const DmaChannel& c, uint32_t words)
{
    CdromDmaCapture& h = s_cdrom_dma_active_entry;
    std::memset(&h, 0, sizeof(h));
    DmaCdromDebugValues cd;
    cdrom_debug_values(&cd);
    h.frame_start = frame_stamp();
    h.start_addr = c.madr & RAM_MASK;
    h.requested_words = words;
    h.bcr = c.bcr;
    h.chcr = c.chcr;
    h.dpcr = s_dma.dpcr;
    h.dicr_start = dicr_read_form(s_dma.dicr);
    h.i_stat_start = i_stat;
    h.pc = s_dma_ch_initiator_pc[DMA_CH_CDROM];
    h.func = g_debug_current_func_addr;
    h.cd_lba = cd.lba;
    h.cd_sector_size = cd.sector_size;
    h.cd_sector_read_pos_start = cd.sector_read_pos;
    h.cd_mode = cd.mode;
    h.cd_sector_available_start = cd.sector_available;
    s_cdrom_dma_history_active = true;
}

// Keeps the first 16 words in order and the latest 16 in a circle. After 20 words, slots 0 to 3
// hold words 16 to 19 and slot 4 holds the oldest, word 4; history_close rotates by 20 % 16 = 4 to
// put it first.
void history_note_word(uint32_t word)
{
    CdromDmaCapture& h = s_cdrom_dma_active_entry;
    if (h.moved_words < 16)
        h.first_words[h.moved_words] = word;
    h.last_words[h.moved_words % 16] = word;
    h.moved_words++;
}

// Does nothing without an open entry, so cancelling and restoring can call it unconditionally. It
// records MADR and DICR as closing values, so it has to run before a restore replaces them or a
// completion latches its flag.
void history_close(bool completed)
{
    if (!s_cdrom_dma_history_active)
        return;
    CdromDmaCapture& h = s_cdrom_dma_active_entry;
    DmaCdromDebugValues cd;
    cdrom_debug_values(&cd);
    h.frame_end = frame_stamp();
    h.final_addr = s_dma.channels[DMA_CH_CDROM].madr & RAM_MASK;
    h.dicr_end = dicr_read_form(s_dma.dicr);
    h.i_stat_end = i_stat;
    h.cd_sector_read_pos_end = cd.sector_read_pos;
    h.cd_sector_available_end = cd.sector_available;
    h.completed = completed ? 1 : 0;
    // The last words were kept in a small circle; store them oldest first.
    if (h.moved_words > 16)
        std::rotate(h.last_words, h.last_words + h.moved_words % 16, h.last_words + 16);
    h.seq = s_cdrom_dma_history_seq;
    s_cdrom_dma_history[s_cdrom_dma_history_seq & (CDROM_DMA_HISTORY_CAPACITY - 1)] = h;
    s_cdrom_dma_history_seq++;
    s_cdrom_dma_history_active = false;
}

void end_list_on_gpu()
{
    if (s_gpu.list_end)
        s_gpu.list_end();
}

// Runs when the guest writes CHCR with the busy bit clear. The transfer is dropped without a flag
// or an interrupt, and words already moved stay where they are. For the SPU and GPU block copies,
// whose data moves at the start, only the pending completion is lost.
void cancel_channel(int ch)
{
    switch (ch) {
    case DMA_CH_MDEC_IN:
    case DMA_CH_MDEC_OUT:
        s_dma.mdec_async[ch] = {};
        break;
    case DMA_CH_CDROM:
        history_close(false);
        s_dma.cdrom_async = {};
        break;
    case DMA_CH_GPU:
        if (s_dma.gpu_linked_list.active) {
            end_list_on_gpu();
            dma_gpu_ll_cancel(&s_dma.gpu_linked_list);
        }
        break;
    default:
        break;
    }
    s_dma.delayed_complete[ch] = {};
}

// ---------------------------------------------------------------------------------------------
// GPU linked-list binding.

uint32_t gpu_ll_resolve_address(void*, uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr); }
uint32_t gpu_ll_read_word(void*, uint32_t addr) { return psx_read_word(addr); }

// One game draws a stray sprite late in its ordering table; the switch hides it.
bool qz_filter_enabled()
{
    if (s_qz_filter < 0) {
        const char* v = psx_env_get("PSX_QZ_SIB_FLAP_LAST");
        if (!v || !*v)
            v = psx_env_get("PSX_QZ_OT_OPAQUE_LAST");
        s_qz_filter = (v && *v && v[0] != '0') ? 1 : 0;
        if (s_qz_filter)
            psx_log("PSX_QZ_SIB_FLAP_LAST enabled");
    }
    return s_qz_filter == 1;
}

// Rejects a node only if it lies at rank 1600 to 2099, its first command word has 0x36 in the top
// byte, and the largest of three x values exceeds 279. x is the low 11 bits of a word,
// sign-extended by the two shifts: 0x118 gives 280 and rejects, 0x7FF gives -1.
bool qz_filter_rejects(uint32_t node)
{
    const int32_t rank = s_dma.gpu_linked_list.rank;
    if (rank < 1600 || rank > 2099)
        return false;
    const uint32_t cmd_addr = gpu_ll_resolve_address(nullptr, node + 4);
    if ((gpu_ll_read_word(nullptr, cmd_addr) >> 24) != 0x36)
        return false;
    int32_t largest = INT32_MIN;
    for (uint32_t off : {4u, 12u, 20u}) {
        const uint32_t w = gpu_ll_read_word(nullptr, gpu_ll_resolve_address(nullptr, cmd_addr + off));
        const int32_t x = static_cast<int32_t>(w << 21) >> 21;
        largest = std::max(largest, x);
    }
    return largest > 279;
}

// The filter reads up to 20 bytes past the first command word, which is the sixth word, hence the
// test for more than five. A rejected node is not reported to the GPU port either.
bool gpu_ll_begin_node(void*, uint32_t node, uint32_t words)
{
    if (words > 5 && qz_filter_enabled() && qz_filter_rejects(node))
        return false;
    if (s_gpu.list_node)
        s_gpu.list_node(node, words);
    return true;
}

// The source address goes first, so that the port knows it when the word arrives. Block copies in
// start_gpu use this path too.
void gpu_ll_emit_word(void*, uint32_t addr, uint32_t word)
{
    if (s_gpu.set_gp0_source)
        s_gpu.set_gp0_source(addr);
    if (s_gpu.write_gp0)
        s_gpu.write_gp0(word);
}

// MADR ends at the list's end marker after a full walk, or at the node where the walk stopped
// early. The GPU port hears of the end before the interrupt is raised.
void gpu_ll_complete(void*, bool stopped_early)
{
    s_dma.channels[DMA_CH_GPU].madr = stopped_early ? s_dma.gpu_linked_list.node : DMA_GPU_LL_END;
    end_list_on_gpu();
    complete_transfer(DMA_CH_GPU);
}

const GpuLlOps gpu_ll_ops = {gpu_ll_resolve_address, gpu_ll_read_word, gpu_ll_begin_node,
                             gpu_ll_emit_word, gpu_ll_complete};

// Used for a fresh list and again when a snapshot brings back a running one, so the port sees the
// same opening in both cases.
void announce_list(uint32_t start)
{
    if (s_gpu.list_begin)
        s_gpu.list_begin();
    if (s_gpu.list_prepass)
        s_gpu.list_prepass(start);
}

// ---------------------------------------------------------------------------------------------
// Starting a channel.

void start_gpu(DmaChannel& c, uint32_t words)
{
    const uint32_t sync = sync_mode(c.chcr);
    const uint32_t step = step_of(c.chcr);
    uint32_t addr = c.madr & RAM_MASK;
    if (to_device(c.chcr)) {
        if (sync == SYNC_LIST) {
            // Writing the busy bit again while a walk is running does not restart the list.
            if (!s_dma.gpu_linked_list.active) {
                const uint32_t start = psx_mod_gpu_dma_resolve_address(c.madr);
                announce_list(start);
                dma_gpu_ll_start(&s_dma.gpu_linked_list, start, LL_BUDGET);
                event_ring_record_aux(PSX_EV_DMA_SCHED, DMA_CH_GPU, c.chcr);
            }
            return;
        }
        // Block mode takes BA x BS as written: a zero field moves nothing.
        const uint32_t n = sync == SYNC_BLOCK ? (c.bcr >> 16) * (c.bcr & 0xFFFF) : words;
        for (uint32_t i = 0; i < n; i++) {
            gpu_ll_emit_word(nullptr, addr, ram_read(addr));
            addr = (addr + step) & RAM_MASK;
        }
        c.madr = addr;
        // With nothing moved there is no delay to wait for; otherwise the transfer is charged one
        // cycle per word.
        if (n == 0)
            complete_transfer(DMA_CH_GPU);
        else
            schedule_completion(DMA_CH_GPU, n, n);
        return;
    }
    // Reads from the GPU exist in block mode only; other modes complete without touching RAM.
    if (sync != SYNC_BLOCK) {
        complete_transfer(DMA_CH_GPU);
        return;
    }
    const uint32_t n = (c.bcr >> 16) * (c.bcr & 0xFFFF);
    for (uint32_t i = 0; i < n; i++) {
        ram_write(addr, s_gpu.read_gpuread ? s_gpu.read_gpuread() : 0);
        addr = (addr + step) & RAM_MASK;
    }
    if (n == 0)
        complete_transfer(DMA_CH_GPU);
    else
        schedule_completion(DMA_CH_GPU, n, n);
}

// Only records the transfer; advance_cdrom moves the words at one per cycle while the drive has
// data.
void start_cdrom(DmaChannel& c, uint32_t words)
{
    if (to_device(c.chcr)) {
        // Nothing goes to the drive this way; the channel just stops.
        c.chcr &= ~(DMA_CHCR_BUSY | DMA_CHCR_TRIGGER);
        return;
    }
    DmaAsyncTransfer& t = s_dma.cdrom_async;
    // A repeated start leaves the running transfer and its progress alone.
    if (t.active)
        return;
    // The count can be zero only when the port reports a sector length of zero. An active record
    // with nothing remaining would have no word left to move, so the channel completes here.
    if (words == 0) {
        complete_transfer(DMA_CH_CDROM);
        return;
    }
    t = {};
    t.active = 1;
    t.started = 1;
    t.total = t.remaining = words;
    t.start_addr = c.madr & RAM_MASK;
    history_open(c, words);
}

// Moves all the words now and delays only the completion by 48 cycles a word. Without a port,
// words for the SPU are dropped and reads store zeros.
void start_spu(DmaChannel& c, uint32_t words)
{
    const uint32_t step = step_of(c.chcr);
    uint32_t addr = c.madr & RAM_MASK;
    audio_trace_event(to_device(c.chcr) ? 8 : 11, words, c.madr);
    for (uint32_t i = 0; i < words; i++) {
        if (to_device(c.chcr)) {
            const uint32_t w = ram_read(addr);
            if (s_spu.write_word)
                s_spu.write_word(w);
        } else {
            ram_write(addr, s_spu.read_word ? s_spu.read_word() : 0);
        }
        addr = (addr + step) & RAM_MASK;
    }
    c.madr = addr;
    schedule_completion(DMA_CH_SPU, words, static_cast<uint64_t>(words) * SPU_CYCLES_PER_WORD);
}

// No device is attached here: outgoing words are read and discarded, incoming ones are stored as
// zero, and the channel completes at once.
void start_pio(DmaChannel& c, uint32_t words)
{
    const uint32_t step = step_of(c.chcr);
    uint32_t addr = c.madr & RAM_MASK;
    for (uint32_t i = 0; i < words; i++) {
        if (to_device(c.chcr))
            (void)ram_read(addr);
        else
            ram_write(addr, 0);
        addr = (addr + step) & RAM_MASK;
    }
    c.madr = addr;
    complete_transfer(DMA_CH_PIO);
}

// Builds an empty ordering table downward from MADR, whatever direction and step CHCR asks for.
// With MADR 0x1000 and size 3, 0x1000 links to 0xFFC, 0xFFC to 0xFF8, and 0xFF8 holds the end
// marker. MADR itself is left unchanged.
void start_otc(DmaChannel& c)
{
    const uint32_t bs = (c.bcr & 0xFFFF) ? (c.bcr & 0xFFFF) : 0x10000u;
    uint32_t addr = c.madr & RAM_MASK;
    for (uint32_t i = 0; i < bs; i++) {
        // The link keeps 24 bits while the write address wraps within RAM: below address 0 the
        // link is 0xFFFFFC but the next word goes to 0x1FFFFC.
        const uint32_t link = (i + 1 == bs) ? DMA_GPU_LL_END : ((addr - 4) & 0xFFFFFFu);
        ram_write(addr, link);
        addr = (addr - 4) & RAM_MASK;
    }
    complete_transfer(DMA_CH_OTC);
}

// Sets up a background transfer and tells the decoder its start address; the words move in
// advance_mdec. A transfer already running is left as it is.
void start_mdec(int ch, const DmaChannel& c, uint32_t words)
{
    DmaAsyncTransfer& t = s_dma.mdec_async[ch];
    if (t.active)
        return;
    t = {};
    t.active = 1;
    t.started = 1;
    t.total = t.remaining = words;
    t.start_addr = c.madr & RAM_MASK;
    void (*start)(uint32_t) = ch == DMA_CH_MDEC_IN ? s_mdec.in_start : s_mdec.out_start;
    if (start)
        start(c.madr & RAM_MASK);
}

// Common entry for a channel whose busy bit was just written. It returns with the channel still
// busy unless the start function completed or stopped it, so callers must not take a return as the
// end of the transfer.
void try_execute(int ch)
{
    DmaChannel& c = s_dma.channels[ch];
    if (!(c.chcr & DMA_CHCR_BUSY) || !channel_enabled(ch))
        return;

    c.chcr &= ~DMA_CHCR_TRIGGER;
    const uint32_t words = words_of(ch, c);
    record_trace(DMA_TRACE_START, static_cast<uint32_t>(ch), words, 0, 0, 0,
                 dicr_read_form(s_dma.dicr), i_stat);
    event_ring_record_aux(PSX_EV_DMA_KICK, static_cast<uint8_t>(ch), c.chcr);
    event_ring_record_aux(PSX_EV_ENQ, static_cast<uint8_t>(ch + 1), words);

    // Other modes cannot reach the limit, as their count is at most 0x10000 words. The CD-ROM case
    // is included because its length then comes from the port.
    const bool whole_block = sync_mode(c.chcr) == SYNC_BLOCK || (ch == DMA_CH_CDROM && (c.bcr & 0xFFFF) == 0);
    if (whole_block && words > INSANE_WORDS) {
        static char message[160];
        std::snprintf(message, sizeof(message),
                      "DMA ch%d insane transfer length 0x%X words (MADR=0x%08X BCR=0x%08X CHCR=0x%08X)", ch,
                      words, c.madr, c.bcr, c.chcr);
        psx_fatal_halt(message);
    }

    // Stored before publish, which copies this value into g_dma_initiator_pc.
    s_dma_ch_initiator_pc[ch] = g_debug_last_store_pc;
    const Published saved = publish(ch);
    g_dma_exec_depth++;
    switch (ch) {
    case DMA_CH_MDEC_IN:
    case DMA_CH_MDEC_OUT:
        start_mdec(ch, c, words);
        break;
    case DMA_CH_GPU:
        start_gpu(c, words);
        break;
    case DMA_CH_CDROM:
        start_cdrom(c, words);
        break;
    case DMA_CH_SPU:
        start_spu(c, words);
        break;
    case DMA_CH_PIO:
        start_pio(c, words);
        break;
    case DMA_CH_OTC:
        start_otc(c);
        break;
    default:
        break;
    }
    g_dma_exec_depth--;
    unpublish(saved);
}

// ---------------------------------------------------------------------------------------------
// Background transfers.

void finish_mdec(int ch)
{
    DmaAsyncTransfer& t = s_dma.mdec_async[ch];
    void (*end)(uint32_t, uint32_t) = ch == DMA_CH_MDEC_IN ? s_mdec.in_end : s_mdec.out_end;
    if (end)
        end(s_dma.channels[ch].madr & RAM_MASK, t.total - t.remaining);
    t = {};
    s_dma.delayed_complete[ch] = {};
    complete_transfer(ch);
}

// Copies words from RAM to the decoder in runs of up to 256, bounded by the caller's allowance and
// by the end of RAM. At 0x1FFFF8 with 10 words left, the first run is 2 words, then the address
// wraps to 0 for the other 8. It lowers *remaining itself and returns the count, from which the
// caller works out the new address.
uint32_t mdec_feed(uint32_t addr, uint32_t step, uint32_t allowed, uint32_t* remaining)
{
    const uint8_t* ram = memory_get_ram_ptr();
    uint32_t moved = 0;
    if (!ram)
        return 0;
    uint32_t buf[256];
    while (*remaining > 0 && allowed > moved) {
        // The caller has just tested readiness, so the first pass skips it; later passes must ask
        // again because the previous run may have filled the decoder.
        if (moved > 0 && !s_mdec.write_ready())
            break;
        uint32_t run = std::min(*remaining, allowed - moved);
        if (step == 4)
            run = std::min({run, (RAM_BYTES - addr) / 4, static_cast<uint32_t>(std::size(buf))});
        else
            run = 1;  // a descending run is not contiguous for the decoder
        std::memcpy(buf, ram + addr, run * 4);
        // Capped at run, since a larger answer would drive *remaining below zero.
        const uint32_t taken = std::min(s_mdec.write_words(buf, run), run);
        moved += taken;
        *remaining -= taken;
        addr = (addr + step * taken) & RAM_MASK;
        if (taken < run)
            break;
    }
    return moved;
}

// Turns elapsed cycles into words: allowed is the whole number of words paid for, and the rest is
// carried over. Output with 30 cycles saved may move 2 words at 14 each and keeps 2 cycles. If the
// decoder stalls part way, the cycles not spent stay saved as well.
void advance_mdec(int ch, uint32_t n)
{
    DmaAsyncTransfer& t = s_dma.mdec_async[ch];
    DmaChannel& c = s_dma.channels[ch];
    if (!busy_and_enabled(ch))
        return;
    const bool input = ch == DMA_CH_MDEC_IN;
    // CHCR may be rewritten while the transfer runs. A direction that no longer fits the channel
    // ends the transfer here, short of its total.
    if (input != to_device(c.chcr)) {
        finish_mdec(ch);
        return;
    }
    const bool ready = input ? (s_mdec.write_ready && s_mdec.write_words && s_mdec.write_ready())
                             : (s_mdec.read_ready && s_mdec.read_word && s_mdec.read_ready());
    // Returns before the cycles are added, so time spent waiting for the decoder does not buy a
    // burst of words later.
    if (!ready)
        return;
    const uint32_t cost = input ? MDEC_IN_CYCLES_PER_WORD : MDEC_OUT_CYCLES_PER_WORD;
    t.accumulated = t.accumulated > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : t.accumulated + n;
    if (t.accumulated < cost)
        return;
    const uint32_t allowed = t.accumulated / cost;
    const uint32_t step = step_of(c.chcr);
    uint32_t addr = c.madr & RAM_MASK;
    uint32_t moved = 0;
    if (input) {
        moved = mdec_feed(addr, step, allowed, &t.remaining);
        addr = (addr + step * moved) & RAM_MASK;
    } else {
        // Published only for output, which writes RAM through the bus; input reads RAM directly.
        const Published saved = publish(ch);
        while (t.remaining > 0 && moved < allowed && s_mdec.read_ready()) {
            ram_write(addr, s_mdec.read_word());
            addr = (addr + step) & RAM_MASK;
            moved++;
            t.remaining--;
        }
        unpublish(saved);
    }
    t.accumulated -= moved * cost;
    c.madr = addr;
    if (t.remaining == 0)
        finish_mdec(ch);
}

bool cdrom_ready() { return s_cdrom.ready && s_cdrom.read_word && s_cdrom.ready(); }

// The capture needs total and start_addr, so it runs before the record is cleared, and it sees the
// loaded data before the completion interrupt is raised. Backward transfers are left out because
// their start address is the highest one, not the lowest.
void finish_cdrom()
{
    DmaAsyncTransfer& t = s_dma.cdrom_async;
    const DmaChannel& c = s_dma.channels[DMA_CH_CDROM];
    history_close(true);
    if (t.total > 0 && !(c.chcr & DMA_CHCR_STEP_BACK) && t.start_addr < CAPTURE_LIMIT) {
        // Cut at the end of RAM, where a longer transfer would have wrapped to address 0.
        const uint32_t length =
            static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(t.total) * 4, RAM_BYTES - t.start_addr));
        const int32_t lba = s_cdrom.setloc_lba ? s_cdrom.setloc_lba() : -1;
        // Without a known disc position the log gets no entry, but the capture below still runs.
        if (lba >= 0) {
            s_cd_dma_log[s_cd_dma_log_head++] = {lba, t.start_addr, length};
            s_cd_dma_log_total++;
        }
        overlay_capture_on_dma(t.start_addr, length, memory_get_ram_ptr() + t.start_addr);
    }
    t = {};
    s_dma.delayed_complete[DMA_CH_CDROM] = {};
    complete_transfer(DMA_CH_CDROM);
}

// Moves one word per saved cycle for as long as the drive is ready. A channel that is disabled, or
// a drive without data, pauses the transfer without saving cycles.
void advance_cdrom(uint32_t n)
{
    DmaAsyncTransfer& t = s_dma.cdrom_async;
    DmaChannel& c = s_dma.channels[DMA_CH_CDROM];
    if (!busy_and_enabled(DMA_CH_CDROM) || to_device(c.chcr) || !cdrom_ready())
        return;
    t.accumulated = t.accumulated > 0xFFFFFFFFu - n ? 0xFFFFFFFFu : t.accumulated + n;
    const Published saved = publish(DMA_CH_CDROM);
    // remaining equals total only until the first word has moved, so the capture code can still
    // look at the memory that is about to be overwritten.
    if (t.remaining == t.total && t.start_addr < CAPTURE_LIMIT) {
        overlay_capture_before_dma(
            t.start_addr,
            static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(t.total) * 4, RAM_BYTES - t.start_addr)));
    }
    const uint32_t step = step_of(c.chcr);
    uint32_t addr = c.madr & RAM_MASK;
    uint32_t moved = 0;
    while (t.remaining > 0 && moved < t.accumulated && cdrom_ready()) {
        const uint32_t w = s_cdrom.read_word();
        ram_write(addr, w);
        // A transfer brought back by a snapshot has no open history entry, so its words are not
        // noted.
        if (s_cdrom_dma_history_active)
            history_note_word(w);
        // Marked word by word because the address can wrap or run downward, so the words need not
        // form one ascending range.
        dirty_ram_mark_executable_range(addr, 4);
        addr = (addr + step) & RAM_MASK;
        moved++;
        t.remaining--;
    }
    unpublish(saved);
    t.accumulated -= moved;
    c.madr = addr;
    if (t.remaining == 0)
        finish_cdrom();
}

// ---------------------------------------------------------------------------------------------
// Event distances.

uint32_t transfer_irq_distance(const DmaAsyncTransfer& t)
{
    if (!t.active)
        return NONE;
    return t.remaining > t.accumulated ? t.remaining - t.accumulated : 0;
}

// Takes the soonest end among background transfers, the GPU list and delayed completions, or NONE
// if nothing is running. With deliverable_only, channels that would latch no flag are passed over.
uint32_t irq_distance(bool deliverable_only)
{
    auto counts = [deliverable_only](int ch) { return !deliverable_only || deliverable(ch); };
    uint32_t best = NONE;
    for (int ch : {DMA_CH_MDEC_IN, DMA_CH_MDEC_OUT})
        if (counts(ch))
            best = std::min(best, transfer_irq_distance(s_dma.mdec_async[ch]));
    if (counts(DMA_CH_CDROM))
        best = std::min(best, transfer_irq_distance(s_dma.cdrom_async));
    if (counts(DMA_CH_GPU))
        best = std::min(best, dma_gpu_ll_cycles_to_event(&s_dma.gpu_linked_list));
    for (int ch = 0; ch < DMA_CHANNELS; ch++)
        if (s_dma.delayed_complete[ch].pending && counts(ch))
            best = std::min(best, s_dma.delayed_complete[ch].cycles_left);
    return best;
}

// Channels lie 16 bytes apart, with MADR, BCR and CHCR at offsets 0, 4 and 8: base + 0x28 is
// channel 2's CHCR. Other offsets, including unaligned ones, give null.
uint32_t* register_slot(uint32_t addr)
{
    if (addr < DMA_MADR_BASE || addr >= DMA_DPCR_ADDR)
        return nullptr;
    DmaChannel& c = s_dma.channels[(addr - DMA_MADR_BASE) >> 4];
    switch (addr & 0xF) {
    case 0x0:
        return &c.madr;
    case 0x4:
        return &c.bcr;
    case 0x8:
        return &c.chcr;
    default:
        return nullptr;
    }
}

// The fourth word of a channel's 16 bytes: it reads as zero, ignores writes and is not counted as
// an open-bus access.
bool is_unused_slot(uint32_t addr)
{
    return addr >= DMA_MADR_BASE && addr < DMA_DPCR_ADDR && (addr & 0xF) == 0xC;
}

// Stores the plain bits under the mask and clears the flags that were written as 1, so a narrow
// write acknowledges only flags within its own bytes. Bit 31 and the unused bits of value are
// ignored.
void write_dicr(uint32_t value, uint32_t mask)
{
    const uint32_t before = dicr_read_form(s_dma.dicr);
    const uint32_t i_stat_before = i_stat;
    const uint32_t plain = DICR_PLAIN_BITS & mask;
    uint32_t dicr = (s_dma.dicr & ~plain) | (value & plain);
    dicr &= ~(value & mask & DICR_FLAGS);  // flags written as 1 are acknowledged
    s_dma.dicr = dicr;
    const uint32_t after = dicr_read_form(dicr);
    // Raises when the derived bit 31 goes from 0 to 1. That also happens when a write sets the
    // force bit, or sets the master bit while a flag is still latched.
    if (!(before & DMA_DICR_IRQ) && (after & DMA_DICR_IRQ))
        psx_irq_raise(PSX_IRQ_DMA, static_cast<int32_t>((dicr & DICR_FLAGS) >> DMA_DICR_FLAG_SHIFT));
    record_trace(DMA_TRACE_DICR, 0xFFFFFFFFu, 0, DMA_DICR_ADDR, value, mask, before, i_stat_before);
}

void write_register(uint32_t addr, uint32_t value, uint32_t mask)
{
    // Owed cycles have to run against the old register values, so this comes before anything is
    // changed.
    psx_clock_device_sync(PSX_CLOCK_DMA);
    psx_clock_device_changed(PSX_CLOCK_DMA);
    if (addr == DMA_DPCR_ADDR) {
        s_dma.dpcr = (value & mask) | (s_dma.dpcr & ~mask);
        return;
    }
    if (addr == DMA_DICR_ADDR) {
        write_dicr(value, mask);
        return;
    }
    uint32_t* slot = register_slot(addr);
    if (!slot) {
        if (!is_unused_slot(addr))
            g_io_openbus_writes++;
        return;
    }
    *slot = (value & mask) | (*slot & ~mask);
    // Only a CHCR write whose mask covers the busy bit starts or cancels a channel; a narrower one
    // just stores its bits.
    if ((addr & 0xF) != 0x8 || !(mask & DMA_CHCR_BUSY))
        return;
    const int ch = static_cast<int>((addr - DMA_MADR_BASE) >> 4);
    if (!(*slot & DMA_CHCR_BUSY))
        cancel_channel(ch);
    else
        try_execute(ch);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void dma_register_gpu(const DmaGpuPort* port) { s_gpu = port ? *port : DmaGpuPort{}; }
// The port is copied, and null leaves it empty. A running MDEC transfer then waits, because its
// ready test fails.
void dma_register_mdec(const DmaMdecPort* port) { s_mdec = port ? *port : DmaMdecPort{}; }
void dma_register_cdrom(const DmaCdromPort* port) { s_cdrom = port ? *port : DmaCdromPort{}; }
void dma_register_spu(const DmaSpuPort* port) { s_spu = port ? *port : DmaSpuPort{}; }

// Returns the controller to its reset state but keeps the registered ports and the CD-ROM load
// log. The clock is reset first, so no cycles from before can reach the new state.
void dma_init()
{
    psx_clock_device_reset(PSX_CLOCK_DMA);
    s_dma = DmaState{};
    s_dma.dpcr = DMA_DPCR_RESET;
    dma_debug_clear_trace();
    dma_debug_clear_cdrom_history();
}

uint32_t dma_read(uint32_t addr)
{
    if (addr == DMA_DPCR_ADDR)
        return s_dma.dpcr;
    if (addr == DMA_DICR_ADDR)
        return dicr_read_form(s_dma.dicr);
    if (const uint32_t* slot = register_slot(addr))
        return *slot;
    if (!is_unused_slot(addr))
        g_io_openbus_reads++;
    return 0;
}

void dma_write(uint32_t addr, uint32_t value) { write_register(addr, value, 0xFFFFFFFFu); }
void dma_write_masked(uint32_t addr, uint32_t value, uint32_t mask) { write_register(addr, value, mask); }

// Delivers n elapsed cycles: background transfers move what they can, then the delayed completions
// count down. The countdown does not look at DPCR, so disabling a channel does not hold back a
// completion already scheduled.
void dma_advance(uint32_t n)
{
    if (n == 0)
        return;
    g_dma_exec_depth++;
    if (s_dma.mdec_async[DMA_CH_MDEC_IN].active)
        advance_mdec(DMA_CH_MDEC_IN, n);
    if (s_dma.mdec_async[DMA_CH_MDEC_OUT].active)
        advance_mdec(DMA_CH_MDEC_OUT, n);
    // A disabled channel pauses the walk with its state intact; it goes on once the channel is
    // enabled again.
    if (s_dma.gpu_linked_list.active && busy_and_enabled(DMA_CH_GPU))
        dma_gpu_ll_advance(&s_dma.gpu_linked_list, n, &gpu_ll_ops, nullptr);
    if (s_dma.cdrom_async.active)
        advance_cdrom(n);
    for (int ch = 0; ch < DMA_CHANNELS; ch++) {
        DmaDelayedComplete& d = s_dma.delayed_complete[ch];
        if (!d.pending)
            continue;
        if (n >= d.cycles_left) {
            // Cleared before completing, so the channel no longer counts as pending when the
            // interrupt is raised.
            d = {};
            complete_transfer(ch);
        } else {
            d.cycles_left -= n;
        }
    }
    g_dma_exec_depth--;
}

// Any background transfer asks to be stepped every time, because its progress depends on whether a
// device is ready. With only delayed completions left, nothing happens until the shortest runs
// out.
uint32_t dma_cycles_to_step()
{
    psx_clock_device_sync(PSX_CLOCK_DMA);
    if (s_dma.mdec_async[0].active || s_dma.mdec_async[1].active || s_dma.cdrom_async.active ||
        s_dma.gpu_linked_list.active)
        return 0;
    uint32_t best = NONE;
    for (const DmaDelayedComplete& d : s_dma.delayed_complete)
        if (d.pending)
            best = std::min(best, d.cycles_left);
    return best;
}

// Distance to the next point where an advance would do something, even if it only moves a word. A
// transfer whose device is not ready adds nothing. MDEC output with 5 cycles saved reports 14 - 5
// = 9, and 1 once it has enough for a word.
uint32_t dma_cycles_to_internal_event()
{
    psx_clock_device_sync(PSX_CLOCK_DMA);
    uint32_t best = NONE;
    for (int ch : {DMA_CH_MDEC_IN, DMA_CH_MDEC_OUT}) {
        const DmaAsyncTransfer& t = s_dma.mdec_async[ch];
        if (!t.active || t.remaining == 0 || !busy_and_enabled(ch))
            continue;
        const bool input = ch == DMA_CH_MDEC_IN;
        // The next advance ends a transfer with the wrong direction, so that counts as an event
        // one cycle away.
        if (input != to_device(s_dma.channels[ch].chcr))
            best = std::min(best, 1u);
        else if (input && s_mdec.write_ready && s_mdec.write_ready())
            best = std::min(best, 1u);
        else if (!input && s_mdec.read_ready && s_mdec.read_ready())
            best = std::min(best, t.accumulated < MDEC_OUT_CYCLES_PER_WORD
                                      ? MDEC_OUT_CYCLES_PER_WORD - t.accumulated
                                      : 1u);
    }
    const DmaAsyncTransfer& cd = s_dma.cdrom_async;
    if (cd.active && cd.remaining > 0 && busy_and_enabled(DMA_CH_CDROM) &&
        (to_device(s_dma.channels[DMA_CH_CDROM].chcr) || cdrom_ready()))
        best = std::min(best, 1u);
    if (busy_and_enabled(DMA_CH_GPU))
        best = std::min(best, dma_gpu_ll_cycles_to_event(&s_dma.gpu_linked_list));
    for (const DmaDelayedComplete& d : s_dma.delayed_complete)
        if (d.pending)
            best = std::min(best, d.cycles_left);
    return best;
}

// Includes completions that would latch no flag; dma_cycles_to_deliverable_irq leaves those out.
// Both answer NONE when the mask does not contain the DMA line.
uint32_t dma_cycles_to_irq(uint32_t mask)
{
    psx_clock_device_sync(PSX_CLOCK_DMA);
    return (mask & (1u << PSX_IRQ_DMA)) ? irq_distance(false) : NONE;
}

uint32_t dma_cycles_to_deliverable_irq(uint32_t mask)
{
    psx_clock_device_sync(PSX_CLOCK_DMA);
    return (mask & (1u << PSX_IRQ_DMA)) ? irq_distance(true) : NONE;
}

bool dma_cdrom_transfer_active()
{
    const uint32_t chcr = s_dma.channels[DMA_CH_CDROM].chcr;
    return s_dma.cdrom_async.active && (chcr & DMA_CHCR_BUSY) && !to_device(chcr) && channel_enabled(DMA_CH_CDROM);
}

uint32_t dma_get_dicr() { return dicr_read_form(s_dma.dicr); }
uint32_t dma_get_dpcr() { return s_dma.dpcr; }

namespace {

bool flag_valid(uint8_t v) { return v <= 1; }

// remaining must not exceed total, since the difference is reported as words moved. The start
// address must be a word in RAM, since RAM_BYTES - start_addr would otherwise wrap to a huge
// length.
bool transfer_valid(const DmaAsyncTransfer& t)
{
    return flag_valid(t.active) && flag_valid(t.started) && t.remaining <= t.total &&
           (t.start_addr & ~RAM_MASK) == 0;
}

// A walker address is one that resolution leaves as it is: a word in RAM or in the GPU-DMA pool.
bool walker_address_valid(uint32_t addr) { return psx_mod_gpu_dma_resolve_address(addr) == addr; }

// The flag and range tests apply to an idle walk as well; the rest matter only for one that will
// be resumed.
bool walker_valid(const DmaGpuLinkedList& ll)
{
    if (!flag_valid(ll.active) || !flag_valid(ll.emit) || !flag_valid(ll.aborted))
        return false;
    if (ll.phase > DMA_GPU_LL_PHASE_FINISH || ll.words > 0xFFu || ll.next > DMA_GPU_LL_END || ll.rank < -1)
        return false;
    if (!ll.active)
        return true;
    // A running walk: a real phase, a wait no step sets longer, and nodes it can actually read.
    return ll.phase != 0 && ll.wait <= 0xFFu + DMA_GPU_LL_HEADER_CYCLES && ll.visited <= ll.budget &&
           ll.budget <= LL_BUDGET && walker_address_valid(ll.start) && walker_address_valid(ll.node);
}

// Everything a restore would install, checked before any of it is.
bool snapshot_state_valid(const DmaState& s)
{
    for (const DmaAsyncTransfer* t : {&s.mdec_async[0], &s.mdec_async[1], &s.cdrom_async})
        if (!transfer_valid(*t))
            return false;
    for (const DmaDelayedComplete& d : s.delayed_complete)
        if (!flag_valid(d.pending))
            return false;
    return walker_valid(s.gpu_linked_list);
}

}  // namespace

uint32_t dma_snapshot_bytes()
{
    SnapshotWriter w{nullptr};
    dma_walk_fields(static_cast<const DmaState&>(s_dma), w);
    return w.pos;
}

// Owed cycles are delivered first so that the image holds the present state; the image has no
// place for cycles still owed. A null buffer just returns the size.
uint32_t dma_snapshot_write(uint8_t* buf)
{
    psx_clock_device_sync(PSX_CLOCK_DMA);
    SnapshotWriter w{buf};
    dma_walk_fields(static_cast<const DmaState&>(s_dma), w);
    return w.pos;
}

// Decodes into a copy and checks it before touching anything, so a refused image leaves the
// controller as it was. The length must match exactly. Ports, traces and logs are not part of the
// image.
bool dma_snapshot_read(const uint8_t* buf, uint32_t len)
{
    if (!buf || len != dma_snapshot_bytes())
        return false;
    DmaState restored{};
    SnapshotReader r{buf};
    dma_walk_fields(restored, r);
    if (!snapshot_state_valid(restored))
        return false;
    // The owed cycles belong to the state being replaced and must not be charged to the restored
    // one.
    psx_clock_device_sync(PSX_CLOCK_DMA);
    psx_clock_device_changed(PSX_CLOCK_DMA);

    // The GPU port is told that the old list has ended before the restored one is announced, so
    // begin and end calls stay paired.
    if (s_dma.gpu_linked_list.active)
        end_list_on_gpu();
    // Comes before the assignment because it records the old channel's final MADR.
    history_close(false);
    s_dma = restored;
    const DmaGpuLinkedList& ll = s_dma.gpu_linked_list;
    if (ll.active) {
        announce_list(ll.start);
        if (s_gpu.list_restore_rank)
            s_gpu.list_restore_rank(ll.rank);
    }
    return true;
}

// Copies the raw ring, so out_ring needs room for DMA_TRACE_CAPACITY entries. The returned total
// tells where it starts: once the ring is full, the oldest entry is at the total modulo the
// capacity. Null asks for the total only.
uint64_t dma_debug_get_trace(DmaTraceEntry* out_ring)
{
    if (out_ring)
        std::memcpy(out_ring, s_dma_trace, sizeof(s_dma_trace));
    return s_dma_trace_seq;
}

void dma_debug_clear_trace()
{
    // Entries are written in order from 0 after a clear: only those can be non-zero.
    std::memset(s_dma_trace, 0, sizeof(DmaTraceEntry) * std::min<uint64_t>(s_dma_trace_seq, DMA_TRACE_CAPACITY));
    s_dma_trace_seq = 0;
}

// Laid out like the trace ring. A transfer still running is missing until history_close files it.
uint64_t dma_debug_get_cdrom_history(CdromDmaCapture* out_ring)
{
    if (out_ring)
        std::memcpy(out_ring, s_cdrom_dma_history, sizeof(s_cdrom_dma_history));
    return s_cdrom_dma_history_seq;
}

// Also drops the entry being filled, so a CD-ROM transfer under way at this point leaves no
// history record.
void dma_debug_clear_cdrom_history()
{
    std::memset(s_cdrom_dma_history, 0,
                sizeof(CdromDmaCapture) * std::min<uint64_t>(s_cdrom_dma_history_seq, CDROM_DMA_HISTORY_CAPACITY));
    std::memset(&s_cdrom_dma_active_entry, 0, sizeof(s_cdrom_dma_active_entry));
    s_cdrom_dma_history_seq = 0;
    s_cdrom_dma_history_active = false;
}

uint32_t cd_dma_log_get_total() { return s_cd_dma_log_total; }

// index counts entries since the log began and is not a ring slot. An index not yet written or
// already overwritten gives sector -1 with zero address and size. With capacity + 3 entries
// logged, indices 0 to 2 are gone and 3 is the oldest kept.
void cd_dma_log_get_entry(uint32_t index, int32_t* out_lba, uint32_t* out_dest, uint32_t* out_size)
{
    const bool kept = index < s_cd_dma_log_total && s_cd_dma_log_total - index <= CD_DMA_LOG_CAPACITY;
    const CdDmaLogEntry e = kept ? s_cd_dma_log[index & (CD_DMA_LOG_CAPACITY - 1)] : CdDmaLogEntry{-1, 0, 0};
    if (out_lba)
        *out_lba = e.lba;
    if (out_dest)
        *out_dest = e.dest;
    if (out_size)
        *out_size = e.size;
}

// cycles_accum depends on what the channel is doing: cycles saved toward the next words for a
// background transfer, the walker's wait for a GPU list, and cycles left for a delayed completion.
void dma_debug_get_state(DmaDebugState* out)
{
    if (!out)
        return;
    psx_clock_device_sync(PSX_CLOCK_DMA);
    out->dpcr = s_dma.dpcr;
    out->dicr = dicr_read_form(s_dma.dicr);
    for (int ch = 0; ch < DMA_CHANNELS; ch++) {
        DmaDebugChannel& o = out->channels[ch];
        const DmaChannel& c = s_dma.channels[ch];
        o = {c.madr, c.bcr, c.chcr, 0, 0, 0};
        const DmaAsyncTransfer* t = ch <= DMA_CH_MDEC_OUT ? &s_dma.mdec_async[ch]
                                    : ch == DMA_CH_CDROM   ? &s_dma.cdrom_async
                                                           : nullptr;
        // Looked at last, so a background transfer or list takes precedence. words here is the
        // length already moved, though it is reported as remaining_words.
        const DmaDelayedComplete& d = s_dma.delayed_complete[ch];
        if (t && t->active) {
            o.active = 1;
            o.remaining_words = t->remaining;
            o.cycles_accum = t->accumulated;
        } else if (ch == DMA_CH_GPU && s_dma.gpu_linked_list.active) {
            o.active = 1;
            o.cycles_accum = s_dma.gpu_linked_list.wait;
        } else if (d.pending) {
            o.active = 1;
            o.remaining_words = d.words;
            o.cycles_accum = d.cycles_left;
        }
    }
}
