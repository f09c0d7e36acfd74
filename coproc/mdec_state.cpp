// MDEC state image and diagnostics.
//
// One field list, walked by the writer and the reader alike, so the two cannot drift apart. A
// read checks the whole image against what a live decoder can be before it changes anything.
#include <algorithm>
#include <cstring>

#include "coproc/mdec.h"
#include "coproc/mdec_internal.h"
#include "runtime/recompiled/boot_state_sections.h"

using namespace mdec_impl;

namespace {

constexpr uint32_t OFFSET_PARAM_COUNT = 324;
constexpr uint32_t OFFSET_OUTPUT_SIZE = 328;
constexpr uint32_t OFFSET_STAMP_AGE = 332;
constexpr uint32_t MAX_PARAM_HALFWORDS = 0x400000;
constexpr uint32_t MAX_OUTPUT_BYTES = 0x800000;
// Age written for a stamp ahead of the clock, as older images also hold for "never".
constexpr uint64_t AGE_AHEAD = 1000;
// Age written for "never", so that a restored decoder still counts as never active.
constexpr uint64_t AGE_NEVER = ~uint64_t{0};
constexpr uint64_t AGE_LIMIT = uint64_t{1} << 40;

template <class St, class V>
void walk_fixed_fields(St& s, V& v)
{
    v.u32(s.command);
    v.u32(s.expected_halfwords);
    v.u32(s.last_status);
    v.u32(s.decode_macroblocks);
    v.u32(s.decode_blocks);
    v.u32(s.decode_stop_reason);
    v.u32(s.decode_input_pos);
    v.u32(s.decode_input_end);
    v.u32(s.dma_in_words);
    v.u32(s.dma_out_words);
    v.u32(s.dma_read_underflows);
    v.u32(s.output_pos);
    v.reserved(8);
    v.u8(s.output_bit15);
    v.u8(s.output_signed);
    v.u8(s.output_depth);
    v.u8(s.current_block);
    v.u8(s.busy);
    v.u8(s.input_full);
    v.u8(s.enable_dma_in);
    v.u8(s.enable_dma_out);
    v.bytes(s.luma_quant, 64);
    v.bytes(s.chroma_quant, 64);
    for (auto& x : s.scale) {
        v.i16(x);
    }
}

struct Writer {
    uint8_t* p;
    void u32(uint32_t x)
    {
        bs_put_u32(p, x);
        p += 4;
    }
    void u8(uint8_t x) { *p++ = x; }
    void i16(int16_t x)
    {
        bs_put_u16(p, static_cast<uint16_t>(x));
        p += 2;
    }
    void bytes(const uint8_t* src, uint32_t n)
    {
        std::memcpy(p, src, n);
        p += n;
    }
    void reserved(uint32_t n)
    {
        std::memset(p, 0, n);
        p += n;
    }
};

struct Reader {
    const uint8_t* p;
    void u32(uint32_t& x)
    {
        x = bs_get_u32(p);
        p += 4;
    }
    void u8(uint8_t& x) { x = *p++; }
    void i16(int16_t& x)
    {
        x = static_cast<int16_t>(bs_get_u16(p));
        p += 2;
    }
    void bytes(uint8_t* dst, uint32_t n)
    {
        std::memcpy(dst, p, n);
        p += n;
    }
    void reserved(uint32_t n) { p += n; }
};

// What a live decoder can be: flags 0 or 1, and a command in progress exactly when parameters
// are still missing for the command word it holds. Anything else would resume as a decoder that
// never existed (or write parameters past what the command sized).
bool consistent(const MdecState& s, uint32_t n, uint32_t size)
{
    for (uint8_t flag : {s.output_bit15, s.output_signed, s.busy, s.input_full, s.enable_dma_in, s.enable_dma_out}) {
        if (flag > 1) {
            return false;
        }
    }
    if (s.output_depth > 3 || s.current_block > 7 || size < s.output_pos) {
        return false;
    }
    if (!s.busy) {
        return n == 0 && s.expected_halfwords == 0;
    }
    return s.expected_halfwords == expected_halfwords_for(s.command) && s.expected_halfwords != 0 &&
           n < s.expected_halfwords;
}

// Staging copy of a restored record; the live one changes only once the whole image passed.
MdecState s_restored;
MdecTraceRecord s_trace[MDEC_TRACE_CAPACITY];
uint64_t s_trace_seq = 0;

}  // namespace

uint64_t mdec_snapshot_bytes()
{
    const uint64_t n = MDEC_SNAPSHOT_FIXED_BYTES + 2 * uint64_t{g_mdec.input_count} + g_mdec.output_size;
    return n > 0xFFFFFFFFu ? 0 : n;
}

void mdec_snapshot_write(uint8_t* buf)
{
    const uint64_t size = mdec_snapshot_bytes();
    if (buf == nullptr || size == 0) {
        return;
    }
    const MdecState& s = g_mdec;
    Writer w{buf};
    w.u32(MDEC_SNAPSHOT_VERSION);
    walk_fixed_fields(s, w);
    const uint64_t t = now();
    const uint64_t stamp = mdec_last_color_decode_cycle;
    bs_put_u32(buf + OFFSET_PARAM_COUNT, s.input_count);
    bs_put_u32(buf + OFFSET_OUTPUT_SIZE, s.output_size);
    bs_put_u64(buf + OFFSET_STAMP_AGE, stamp == STAMP_NEVER ? AGE_NEVER : stamp > t ? AGE_AHEAD : t - stamp);
    uint8_t* tail = buf + MDEC_SNAPSHOT_FIXED_BYTES;
    for (uint32_t i = 0; i < s.input_count; ++i) {
        bs_put_u16(tail + 2 * i, s.params[i]);
    }
    if (s.output_size != 0) {
        std::memcpy(tail + 2 * size_t{s.input_count}, s.output, s.output_size);
    }
}

int mdec_snapshot_read(const uint8_t* buf, uint32_t len)
{
    if (buf == nullptr || len < MDEC_SNAPSHOT_FIXED_BYTES || bs_get_u32(buf) != MDEC_SNAPSHOT_VERSION) {
        return 0;
    }
    MdecState& r = s_restored;
    r = g_mdec;
    Reader in{buf + 4};
    walk_fixed_fields(r, in);
    const uint32_t n = bs_get_u32(buf + OFFSET_PARAM_COUNT);
    const uint32_t size = bs_get_u32(buf + OFFSET_OUTPUT_SIZE);
    const uint64_t age = bs_get_u64(buf + OFFSET_STAMP_AGE);
    if (n > MAX_PARAM_HALFWORDS || size > MAX_OUTPUT_BYTES ||
        uint64_t{len} - MDEC_SNAPSHOT_FIXED_BYTES < 2 * uint64_t{n} + size || !consistent(r, n, size)) {
        return 0;
    }
    // Growing keeps the contents, so a refusal here still leaves the decoder as it was. A
    // command in progress gets room for all its parameters, not only those received.
    if (!grow_params(std::max({n, r.expected_halfwords, 1u})) || !grow_output(std::max(size, 1u))) {
        return 0;
    }
    r.params = g_mdec.params;
    r.param_capacity = g_mdec.param_capacity;
    r.output = g_mdec.output;
    r.output_capacity = g_mdec.output_capacity;
    r.input_count = n;
    r.output_size = size;
    const uint8_t* tail = buf + MDEC_SNAPSHOT_FIXED_BYTES;
    for (uint32_t i = 0; i < n; ++i) {
        r.params[i] = bs_get_u16(tail + 2 * i);
    }
    if (size != 0) {
        std::memcpy(r.output, tail + 2 * size_t{n}, size);
    }
    g_mdec = r;

    if (age == AGE_NEVER) {
        mdec_last_color_decode_cycle = STAMP_NEVER;
    } else {
        const uint64_t t = now();
        const uint64_t a = std::min(age, AGE_LIMIT);
        mdec_last_color_decode_cycle = a < t ? t - a : 0;
    }
    return 1;
}

void mdec_debug_get_state(MdecDebugState* out)
{
    if (out == nullptr) {
        return;
    }
    const MdecState& s = g_mdec;
    *out = MdecDebugState{
        s.command,
        s.expected_halfwords,
        s.input_count,
        s.output_size,
        s.output_pos,
        s.output_depth,
        s.output_signed,
        s.output_bit15,
        s.busy,
        s.input_full,
        s.enable_dma_in,
        s.enable_dma_out,
        s.last_status,
        s.decode_macroblocks,
        s.decode_blocks,
        s.decode_stop_reason,
        s.decode_input_pos,
        s.decode_input_end,
        s.dma_in_words,
        s.dma_out_words,
        s.dma_read_underflows,
    };
}

uint64_t mdec_debug_get_event_total() { return s_trace_seq; }

uint32_t mdec_debug_copy_events(uint64_t from, uint64_t to, MdecTraceRecord* out, uint32_t max)
{
    if (out == nullptr || max == 0) {
        return 0;
    }
    const uint64_t oldest = s_trace_seq > MDEC_TRACE_CAPACITY ? s_trace_seq - MDEC_TRACE_CAPACITY : 0;
    uint32_t copied = 0;
    for (uint64_t seq = std::max(from, oldest); seq < std::min(to, s_trace_seq) && copied < max; ++seq) {
        out[copied++] = s_trace[seq % MDEC_TRACE_CAPACITY];
    }
    return copied;
}

void mdec_debug_clear()
{
    std::memset(s_trace, 0, sizeof s_trace);
    s_trace_seq = 0;
}

void mdec_debug_dma_in_start(uint32_t) {}
void mdec_debug_dma_in_end(uint32_t, uint32_t words) { g_mdec.dma_in_words += words; }
void mdec_debug_dma_out_start(uint32_t) {}
void mdec_debug_dma_out_end(uint32_t, uint32_t) {}
