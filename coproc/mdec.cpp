// MDEC motion decoder: word intake, commands, run-length decoding, output and the ports.
#include "coproc/mdec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "coproc/mdec_internal.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/recompiled/boot_state.h"

using namespace mdec_impl;

// Turns 32-bit command and parameter words into decoded picture bytes, held in one shared device
// state. Port and DMA writes feed an intake that takes a word as a command unless parameters are
// still owed; the last owed halfword runs the command on the spot, loading a table or decoding the
// whole stream. A decode replaces the output buffer's contents, which the data port and the DMA
// reads then drain from the front. mdec_init must come first, since it sets the power-on state and
// registers the entry points.
uint32_t g_mdec_decode_count = 0;

namespace mdec_impl {

MdecState g_mdec{};
// Set at the end of colour decodes only. It lives outside the device state, so a reset through the
// control port leaves it alone; only power-on clears it.
uint64_t mdec_last_color_decode_cycle = STAMP_NEVER;

}  // namespace mdec_impl

namespace {

MdecState& M = g_mdec;

// Zigzag position to coefficient index: the usual order with rows and columns exchanged, which
// the transform's pass order relies on.
constexpr uint8_t kZigzagToLinear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// Guest time at 33,868,800 cycles a second: a hundredth of that is 338,688.
constexpr uint64_t CYCLES_10MS = 338688;
constexpr uint64_t CYCLES_5MS = 169344;

// Values of the command word's top three bits.
constexpr uint32_t COMMAND_DECODE = 1;
constexpr uint32_t COMMAND_QUANT = 2;
constexpr uint32_t COMMAND_SCALE = 3;

constexpr uint32_t GREY_BLOCK_BYTES = 64;      // depth 1: a byte per pixel
constexpr uint32_t GREY4_BLOCK_BYTES = 32;     // depth 0: two pixels per byte
// A macroblock is 16 x 16 pixels: 256 x 2 bytes here, 256 x 3 bytes at 24 bits.
constexpr uint32_t MACROBLOCK_15_BYTES = 512;
constexpr uint32_t MACROBLOCK_24_BYTES = 768;

bool output_pending() { return M.output_pos < M.output_size; }
// Decides how the next word is read: as a parameter while this holds, as a new command otherwise.
bool parameters_missing() { return M.busy && M.input_count < M.expected_halfwords; }

// Makes room for at least need elements by doubling, keeping the contents. On failure the old
// buffer and capacity stay as they were and remain usable. The first size must not be 0, or the
// doubling would never end. Added space is not initialised.
template <class T>
bool grow(T** buf, uint32_t* capacity, uint32_t need, uint32_t first)
{
    if (*capacity >= need) {
        return true;
    }
    // Counted in 64 bits so that doubling cannot wrap: from 2^31 the next step is 2^32, which the
    // check below refuses.
    uint64_t n = *capacity != 0 ? *capacity : first;
    while (n < need) {
        n *= 2;
    }
    if (n > 0xFFFFFFFFu) {
        return false;
    }
    void* p = std::realloc(*buf, n * sizeof(T));
    if (p == nullptr) {
        return false;
    }
    *buf = static_cast<T*>(p);
    *capacity = static_cast<uint32_t>(n);
    return true;
}

// Moves bit 9 into the sign position and shifts back, which also drops the six upper bits: 0x1FF
// gives 511, 0x200 gives -512 and 0x3FF gives -1.
int32_t sign10(uint16_t h) { return static_cast<int32_t>(static_cast<uint32_t>(h) << 22) >> 22; }

int16_t clamp_coef(int32_t v) { return static_cast<int16_t>(std::clamp(v, -16384, 16383)); }

// Rounds a scaled value back towards zero by half a step.
int32_t toward_zero(int32_t value, int32_t v) { return v > 0 ? value - 8 : v < 0 ? value + 8 : value; }

// One block from the stream into out, through the transform the kernels chose.
void transform_block(uint32_t* cursor, uint32_t end, const uint8_t* quant, int8_t out[64])
{
    int16_t coef[64];
    const bool any_ac = decode_block(M.params, cursor, end, quant, coef);
    ++M.decode_blocks;
    // Without a non-zero AC coefficient the block depends on its DC alone, so the cheaper
    // transform is enough.
    if (any_ac) {
        g_mdec_kernels->idct(coef, M.scale, out);
    } else {
        g_mdec_kernels->idct_dc(coef[0], M.scale, out);
    }
}

// Depth 1 writes each pixel's byte; depth 0 packs two pixels to a byte, the first in the low
// nibble, each as the top four bits of that byte.
void append_grey_block(const int8_t px[64])
{
    const bool four_bit = M.output_depth == 0;
    const uint32_t bytes = four_bit ? GREY4_BLOCK_BYTES : GREY_BLOCK_BYTES;
    if (!grow_output(M.output_size + bytes)) {
        return;  // dropped; decoding goes on
    }
    // Taken after growing, because realloc may have moved the buffer.
    uint8_t* out = M.output + M.output_size;
    // Flipping the top bit adds 128 to a signed sample: -128 becomes 0, 0 becomes 0x80 and 127
    // becomes 0xFF.
    const uint8_t flip = M.output_signed ? 0x00 : 0x80;
    if (four_bit) {
        for (int i = 0; i < 32; ++i) {
            const uint8_t first = static_cast<uint8_t>(px[2 * i]) ^ flip;
            const uint8_t second = static_cast<uint8_t>(px[2 * i + 1]) ^ flip;
            // For example, first 0x9C and second 0x45 pack to 0x49.
            out[i] = static_cast<uint8_t>(first >> 4 | (second & 0xF0));
        }
    } else {
        for (int i = 0; i < 64; ++i) {
            out[i] = static_cast<uint8_t>(px[i]) ^ flip;
        }
    }
    M.output_size += bytes;
}

// blocks: Cr, Cb, Y1 (top left), Y2 (top right), Y3 (bottom left), Y4 (bottom right).
void append_macroblock(const int8_t blocks[6][64])
{
    // Depth 3 also lands in the 15-bit branch, since decode sends every depth above 1 here.
    const bool depth24 = M.output_depth == 2;
    const uint32_t bytes = depth24 ? MACROBLOCK_24_BYTES : MACROBLOCK_15_BYTES;
    if (!grow_output(M.output_size + bytes)) {
        return;  // dropped; decoding goes on
    }
    uint8_t* out = M.output + M.output_size;
    const int8_t* cr = blocks[0];
    const int8_t* cb = blocks[1];
    for (int y = 0; y < 16; ++y) {
        // Picks the luma pair and the row inside it: y = 10 reads row 2 of Y3 and Y4.
        const int8_t* left = blocks[y < 8 ? 2 : 4] + 8 * (y % 8);
        const int8_t* right = blocks[y < 8 ? 3 : 5] + 8 * (y % 8);
        // One chroma row serves two picture rows, and one chroma sample two columns. For y = 10
        // this is row 5, offset 40; the right half starts four samples further on.
        const int chroma_row = 8 * (y / 2);
        if (depth24) {
            uint8_t* row = out + 48 * y;
            g_mdec_kernels->rgb24_row8(left, cr + chroma_row, cb + chroma_row, M.output_signed, row);
            g_mdec_kernels->rgb24_row8(right, cr + chroma_row + 4, cb + chroma_row + 4, M.output_signed, row + 24);
            continue;
        }
        // The block of each half is chosen once, outside the subscript: GCC 12 with its shift and
        // division sanitizers compiles (x < 8 ? left : right)[x % 8] so that the right half reads
        // an index left over from an earlier pixel.
        for (int half = 0; half < 2; ++half) {
            const int8_t* luma = half == 0 ? left : right;
            const int8_t* cr_half = cr + chroma_row + 4 * half;
            const int8_t* cb_half = cb + chroma_row + 4 * half;
            // A row is 32 bytes, 16 for each half; pixels are stored low byte first.
            uint8_t* px = out + 32 * y + 16 * half;
            for (int i = 0; i < 8; ++i) {
                uint8_t rgb[3];
                ycbcr_to_rgb(luma[i], cr_half[i / 2], cb_half[i / 2], rgb);
                const uint16_t h = rgb15(rgb, M.output_signed, M.output_bit15);
                px[2 * i] = static_cast<uint8_t>(h);
                px[2 * i + 1] = static_cast<uint8_t>(h >> 8);
            }
        }
    }
    M.output_size += bytes;
}

// Decodes everything received in one go. Each block consumes at least one halfword, so the loops
// end on any input.
void decode()
{
    ++g_mdec_decode_count;
    M.decode_macroblocks = 0;
    M.decode_blocks = 0;
    M.decode_stop_reason = 0;
    M.decode_input_pos = 0;
    // The read counters restart here, so they describe how this decode's output is drained.
    M.dma_out_words = 0;
    M.dma_read_underflows = 0;
    M.decode_input_end = M.input_count;
    M.output_size = 0;  // unread output of an earlier command is discarded
    M.output_pos = 0;

    const uint32_t end = M.input_count;
    uint32_t cursor = 0;
    if (M.output_depth <= 1) {
        while (cursor < end) {
            int8_t px[64];
            transform_block(&cursor, end, M.luma_quant, px);
            append_grey_block(px);
            // In grey modes each 8x8 block counts as a unit of its own.
            ++M.decode_macroblocks;
        }
        M.decode_stop_reason = MDEC_STOP_INPUT_END;
        M.decode_input_pos = cursor;
        // Leaves before the time stamp below, so grey decodes do not count as recent colour
        // activity.
        return;
    }

    M.decode_stop_reason = MDEC_STOP_INPUT_END;
    while (cursor < end) {
        alignas(16) int8_t blocks[6][64];
        int done = 0;
        for (; done < 6; ++done) {
            // The enclosing loop has already checked the input for the first block; later blocks
            // need their own check because decode_block reads a halfword unconditionally.
            if (done > 0 && cursor >= end) {
                break;  // input ended inside the macroblock: it yields nothing
            }
            transform_block(&cursor, end, done < 2 ? M.chroma_quant : M.luma_quant, blocks[done]);
        }
        if (done < 6) {
            // Fill words trailing the last macroblock also end up here: they are read as a lone Cr
            // block, so done is 1 and the reason is 3.
            M.decode_stop_reason = 2 + static_cast<uint32_t>(done);
            break;
        }
        append_macroblock(blocks);
        ++M.decode_macroblocks;
    }
    M.decode_input_pos = cursor;
    // Stamped even when the input ended inside a macroblock.
    mdec_last_color_decode_cycle = now();
}

// Entries stay in the order they arrive, zigzag order, because decode_block looks them up by
// zigzag position.
void set_quant_tables()
{
    // The halfwords read as a little-endian byte stream.
    uint8_t bytes[128];
    const uint32_t n = std::min<uint32_t>(M.input_count, 64);
    for (uint32_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(M.params[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(M.params[i] >> 8);
    }
    std::memcpy(M.luma_quant, bytes, 64);
    // With command bit 0 clear only 64 bytes were sent, so both tables get the same values and the
    // unset upper half of the array is never read.
    std::memcpy(M.chroma_quant, (M.command & 1) ? bytes + 64 : bytes, 64);
}

void set_scale_table()
{
    for (int i = 0; i < 64; ++i) {
        // Stores the matrix with rows and columns exchanged and drops the low three bits: halfword
        // 1 goes to index 8, and 0x5A82 (23170) becomes 2896.
        M.scale[8 * (i % 8) + i / 8] = static_cast<int16_t>(static_cast<int16_t>(M.params[i]) >> 3);
    }
}

void execute()
{
    switch (M.command >> 29) {
    case COMMAND_DECODE: decode(); break;
    case COMMAND_QUANT: set_quant_tables(); break;
    case COMMAND_SCALE: set_scale_table(); break;
    default: break;
    }
    // Cleared only after the command has run, because the commands read the received count. From
    // here the next word is a command again.
    M.expected_halfwords = 0;
    M.input_count = 0;
    M.busy = 0;
    M.input_full = 0;
}

void begin_command(uint32_t word)
{
    M.command = word;
    M.current_block = CURRENT_BLOCK;
    M.busy = 1;
    M.input_count = 0;
    // Taken from every command word, table uploads included, so status shows the fields of the
    // latest command whatever its kind.
    M.output_bit15 = (word >> 25) & 1;
    M.output_signed = (word >> 26) & 1;
    M.output_depth = (word >> 27) & 3;
    M.expected_halfwords = expected_halfwords_for(word);
    // Room for all parameters is secured up front; the parameter writes that follow do no capacity
    // check of their own.
    if (M.expected_halfwords == 0 || !grow_params(M.expected_halfwords)) {
        M.expected_halfwords = 0;  // runs nothing, or dropped for want of memory
        M.busy = 0;
    }
}

void take_parameter_word(uint32_t word)
{
    M.params[M.input_count++] = static_cast<uint16_t>(word);
    // Stops a high half beyond the expected count from being stored, since begin_command secured
    // room for no more than that count.
    if (M.input_count < M.expected_halfwords) {
        M.params[M.input_count++] = static_cast<uint16_t>(word >> 16);
    }
}

void intake(uint32_t word)
{
    // Pending output does not hold a command back here; if the command is a decode, its run
    // discards what was unread.
    if (!parameters_missing()) {
        begin_command(word);
        return;
    }
    take_parameter_word(word);
    if (M.input_count >= M.expected_halfwords) {
        execute();
    }
}

uint32_t status()
{
    const bool pending = output_pending();
    const bool complete = M.busy && M.input_count >= M.expected_halfwords;
    uint32_t s = 0;
    // Bit 31 means the output is empty, so it is set when nothing waits to be read.
    s |= pending ? 0 : 1u << 31;
    s |= pending || complete ? 1u << 30 : 0;
    s |= M.busy ? 1u << 29 : 0;
    // The two DMA request bits combine the enable from the control register with the device's
    // readiness for that direction.
    s |= M.enable_dma_in && !(pending || complete) ? 1u << 28 : 0;
    s |= M.enable_dma_out && pending ? 1u << 27 : 0;
    s |= uint32_t{M.output_depth & 3u} << 25;
    s |= uint32_t{M.output_signed & 1u} << 24;
    s |= uint32_t{M.output_bit15 & 1u} << 23;
    s |= uint32_t{M.current_block & 7u} << 16;
    // The low half holds the parameter words still owed, less one: 64 halfwords expected and none
    // received gives 31, a single missing halfword gives 0. With nothing owed it reads 0xFFFF.
    s |= parameters_missing() ? ((M.expected_halfwords - M.input_count + 1) >> 1) - 1 : 0xFFFFu;
    M.last_status = s;
    return s;
}

// Everything but the buffers and the tables; unread output and a half-received command go.
void reset()
{
    // The buffers are owned through raw pointers, so they and their capacities must be carried
    // over or the assignment below would leak them.
    MdecState kept = M;
    M = MdecState{};
    M.params = kept.params;
    M.param_capacity = kept.param_capacity;
    M.output = kept.output;
    M.output_capacity = kept.output_capacity;
    std::memcpy(M.luma_quant, kept.luma_quant, sizeof M.luma_quant);
    std::memcpy(M.chroma_quant, kept.chroma_quant, sizeof M.chroma_quant);
    std::memcpy(M.scale, kept.scale, sizeof M.scale);
    M.output_depth = DEPTH_15BIT;
    M.current_block = CURRENT_BLOCK;
}

void control(uint32_t value)
{
    // The reset comes first because it clears the enables; the same write can then switch them on
    // again.
    if (value & 1u << 31) {
        reset();
    }
    M.enable_dma_in = (value >> 30) & 1;
    M.enable_dma_out = (value >> 29) & 1;
}

void power_on()
{
    // Freed before the state is overwritten, as the pointers are lost after that. On the first run
    // they are null, which free accepts.
    std::free(M.params);
    std::free(M.output);
    M = MdecState{};
    std::memset(M.luma_quant, 1, sizeof M.luma_quant);
    std::memset(M.chroma_quant, 1, sizeof M.chroma_quant);
    M.output_depth = DEPTH_15BIT;
    M.current_block = CURRENT_BLOCK;
    g_mdec_decode_count = 0;
    mdec_last_color_decode_cycle = STAMP_NEVER;
}

void register_device()
{
    // Static, so the addresses handed to the registrations outlive this call.
    static const PsxMdecPorts ports = {mdec_read, mdec_write};
    static const DmaMdecPort dma = {
        mdec_dma_write_ready,    mdec_dma_read_ready,     mdec_dma_write_words,     mdec_dma_read_word,
        mdec_debug_dma_in_start, mdec_debug_dma_in_end,   mdec_debug_dma_out_start, mdec_debug_dma_out_end,
    };
    static const BootStateDevice state = {
        mdec_snapshot_bytes,
        mdec_snapshot_write,
        [](const uint8_t* buf, uint64_t len) {
            // A length beyond 32 bits is refused; a plain cast would cut it down to some smaller
            // length.
            return len <= 0xFFFFFFFFu ? mdec_snapshot_read(buf, static_cast<uint32_t>(len)) : 0;
        },
    };
    memory_attach_mdec(&ports);
    dma_register_mdec(&dma);
    boot_state_register_device(BOOT_STATE_MDEC, &state);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the kernels and the state image.

namespace mdec_impl {

uint64_t now() { return psx_get_cycle_count(); }

// Halfwords that follow a command word. A decode names its length in words, so 0xFFFF gives
// 131,070. Every result is even, which the block copy in mdec_dma_write_words relies on.
uint32_t expected_halfwords_for(uint32_t command)
{
    switch (command >> 29) {
    case COMMAND_DECODE: return 2 * (command & 0xFFFFu);
    case COMMAND_QUANT: return (command & 1) ? 64 : 32;
    case COMMAND_SCALE: return 64;
    default: return 0;
    }
}

bool grow_params(uint32_t need) { return grow(&M.params, &M.param_capacity, need, PARAM_FIRST_HALFWORDS); }
bool grow_output(uint32_t need) { return grow(&M.output, &M.output_capacity, need, OUTPUT_FIRST_BYTES); }

// Decodes one block and moves the cursor past it; true when a non-zero AC coefficient was stored.
// The cursor must be below end on entry, since the DC is read without a check.
bool decode_block(const uint16_t* in, uint32_t* cursor, uint32_t end, const uint8_t* quant, int16_t coef[64])
{
    std::memset(coef, 0, 64 * sizeof(int16_t));
    uint32_t pos = *cursor;
    // Fill words before the DC are skipped; a run of them to the end leaves the last as the DC.
    while (pos + 1 < end && in[pos] == FILL_WORD) {
        ++pos;
    }
    const uint16_t dc = in[pos++];
    // The DC halfword carries the block's quantiser scale in its top six bits and the signed DC in
    // the low ten.
    const int32_t q_scale = dc >> 10;
    int32_t v = sign10(dc);
    const int32_t q = quant[0];
    // The DC ignores the block scale: v = 10 with a table entry of 2 gives 320, then 312 after
    // rounding. A zero entry selects 32 * v instead.
    coef[0] = clamp_coef(q != 0 ? toward_zero(16 * v * q, v) : 32 * v);

    bool any_ac = false;
    uint32_t p = 0;
    // Filling position 63 ends the block without reading an end word; a fill word that follows is
    // skipped ahead of the next block's DC.
    while (pos < end && p != 63) {
        const uint16_t h = in[pos++];
        if (h == FILL_WORD) {
            break;
        }
        // The top six bits count the zeros to skip, so a run of 2 after position 0 lands on
        // position 3.
        p += (h >> 10) + 1u;
        if (p > 63) {
            break;  // a run past the block ends it; nothing is stored
        }
        v = sign10(h);
        const int32_t f = quant[p] * q_scale;
        // For v = 5, a table entry of 16 and scale 4, f is 64: 320 >> 3 is 40, times 16 is 640,
        // rounded to 632. When either factor is 0 the value is 32 * v.
        const int16_t value = clamp_coef(f != 0 ? toward_zero(((v * f) >> 3) * 16, v) : 32 * v);
        coef[kZigzagToLinear[p]] = value;
        // Coefficients coded as zero leave this false, so such a block still takes the DC-only
        // transform.
        any_ac |= value != 0;
    }
    *cursor = pos;
    return any_ac;
}

}  // namespace mdec_impl

// ---------------------------------------------------------------------------------------------

void mdec_init()
{
    power_on();
    mdec_self_test(&kMdecFast);
    // Registered last, so the bus and the DMA controller are given a device that is already in its
    // power-on state.
    register_device();
}

void mdec_write(uint32_t addr, uint32_t value)
{
    if ((addr & 7) == 0) {
        intake(value);
    } else {
        control(value);
    }
}

// Data port reads share the DMA read, so they advance the same output position and count in the
// same statistics.
uint32_t mdec_read(uint32_t addr) { return (addr & 7) == 0 ? mdec_dma_read_word() : status(); }

void mdec_dma_write_word(uint32_t word) { intake(word); }

uint32_t mdec_dma_write_words(const uint32_t* words, uint32_t count)
{
    if (words == nullptr) {
        return 0;
    }
    uint32_t taken = 0;
    // A decode completed partway through the words leaves output pending and ends the loop; the
    // caller must offer the remaining words again once it is drained.
    while (taken < count && !output_pending()) {
        if (!parameters_missing()) {
            intake(words[taken++]);  // a command word
            continue;
        }
        // Rounded up to whole words: 3 missing halfwords need 2 words.
        const uint32_t missing = (M.expected_halfwords - M.input_count + 1) / 2;
        const uint32_t n = std::min(missing, count - taken);
        // The direct copy needs an even position: with the even expected count it then ends
        // exactly at that count at the latest.
        if (M.input_count % 2 == 0) {
            // Whole halfword pairs, low half first: the words' own little-endian bytes.
            std::memcpy(M.params + M.input_count, words + taken, 4 * size_t{n});
            M.input_count += 2 * n;
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                take_parameter_word(words[taken + i]);
            }
        }
        taken += n;
        // Both branches above bypass intake, so the finished command has to be started here.
        if (M.input_count >= M.expected_halfwords) {
            execute();
        }
    }
    return taken;
}

bool mdec_dma_write_ready()
{
    if (output_pending()) {
        return false;
    }
    // An idle decoder is ready too: it waits for a command word.
    return !M.busy || M.input_count < M.expected_halfwords;
}

uint32_t mdec_dma_read_word()
{
    // Counts reads that found nothing as well; those also count as underflows.
    ++M.dma_out_words;
    if (!output_pending()) {
        ++M.dma_read_underflows;
        return 0;
    }
    uint32_t word = 0;
    const uint32_t n = std::min<uint32_t>(4, M.output_size - M.output_pos);
    if (n == 4) {
        std::memcpy(&word, M.output + M.output_pos, 4);  // little-endian host
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            word |= uint32_t{M.output[M.output_pos + i]} << (8 * i);  // a short tail: high bytes 0
        }
    }
    M.output_pos += n;
    if (M.output_pos >= M.output_size) {
        M.output_size = 0;
        M.output_pos = 0;
    }
    return word;
}

// Never reads past the pending output, so unlike repeated single-word reads it records no
// underflow when count is too large.
uint32_t mdec_dma_read_words(uint32_t* out, uint32_t count)
{
    if (out == nullptr) {
        return 0;
    }
    // Whole words in one copy; a short tail word goes through the single-word read.
    const uint32_t whole = std::min(count, (M.output_size - M.output_pos) / 4);
    if (whole != 0) {
        std::memcpy(out, M.output + M.output_pos, 4 * size_t{whole});
        M.output_pos += 4 * whole;
        M.dma_out_words += whole;
        if (M.output_pos >= M.output_size) {
            M.output_size = 0;
            M.output_pos = 0;
        }
    }
    uint32_t copied = whole;
    while (copied < count && output_pending()) {
        out[copied++] = mdec_dma_read_word();
    }
    return copied;
}

bool mdec_dma_read_ready() { return output_pending(); }

uint32_t mdec_get_decode_count() { return g_mdec_decode_count; }

// For n = 2 the window is 2 * 338,688 + 169,344 = 846,720 cycles. A stamp ahead of the clock
// counts as inactive; without that test the unsigned difference would wrap.
bool mdec_recently_active(uint32_t n)
{
    const uint64_t stamp = mdec_last_color_decode_cycle;
    const uint64_t t = now();
    return stamp != STAMP_NEVER && t >= stamp && t - stamp <= uint64_t{n} * CYCLES_10MS + CYCLES_5MS;
}

int64_t mdec_color_age_cycles()
{
    const uint64_t stamp = mdec_last_color_decode_cycle;
    const uint64_t t = now();
    return stamp == STAMP_NEVER || stamp > t ? -1 : static_cast<int64_t>(t - stamp);
}
