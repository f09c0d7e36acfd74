// Streams and port helpers for the MDEC tests.
#pragma once

#include <cstdint>
#include <vector>

#include "coproc/mdec.h"

namespace mdec_test {

// Builds MDEC command streams and moves them through the data port. decode() packs halfwords into
// words, writes a command with the matching count and sends the words; read_output() then drains
// the result. All helpers act on one global decoder, so a test initialises it first.
inline constexpr uint32_t DATA_PORT = 0x1F801820;
inline constexpr uint32_t CONTROL_PORT = 0x1F801824;
inline constexpr uint16_t FILL = 0xFE00;

enum Depth : uint32_t { DEPTH_4 = 0, DEPTH_8 = 1, DEPTH_24 = 2, DEPTH_15 = 3 };

// The top three bits hold command 1, and the count fills the low bits unmasked, so it must stay
// clear of bit 25. DEPTH_15 with 3 words gives 0x38000003.
inline uint32_t decode_command(uint32_t depth, uint32_t words, bool is_signed = false, bool bit15 = false)
{
    return 1u << 29 | depth << 27 | uint32_t{is_signed} << 26 | uint32_t{bit15} << 25 | words;
}

// Halfwords as parameter words, low half first.
inline std::vector<uint32_t> words_of(const std::vector<uint16_t>& halfwords)
{
    std::vector<uint32_t> words;
    for (size_t i = 0; i < halfwords.size(); i += 2) {
        // An odd count is padded with FILL: {1, 2, 3} becomes 0x00020001, 0xFE000003.
        const uint32_t high = i + 1 < halfwords.size() ? halfwords[i + 1] : FILL;
        words.push_back(halfwords[i] | high << 16);
    }
    return words;
}

// Blocks that hold only a DC word.
inline std::vector<uint16_t> dc_blocks(int count, uint16_t dc = 0)
{
    std::vector<uint16_t> h;
    for (int i = 0; i < count; ++i) {
        h.push_back(dc);
        // The fill word ends the block and makes it exactly one parameter word.
        h.push_back(FILL);
    }
    return h;
}

inline void send(const std::vector<uint32_t>& words)
{
    for (uint32_t w : words) {
        mdec_write(DATA_PORT, w);
    }
}

// A whole decode command through the command port.
inline void decode(uint32_t depth, const std::vector<uint16_t>& halfwords, bool is_signed = false, bool bit15 = false)
{
    const std::vector<uint32_t> words = words_of(halfwords);
    mdec_write(DATA_PORT, decode_command(depth, static_cast<uint32_t>(words.size()), is_signed, bit15));
    send(words);
}

// Every pending output byte, read word by word through the data port.
inline std::vector<uint8_t> read_output()
{
    std::vector<uint8_t> bytes;
    // Readiness is checked before each read, so draining never counts as an underflow.
    while (mdec_dma_read_ready()) {
        const uint32_t w = mdec_read(DATA_PORT);
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return bytes;
}

inline MdecDebugState debug_state()
{
    MdecDebugState s{};
    mdec_debug_get_state(&s);
    return s;
}

// The console's own IDCT matrix, as games send it with command 3.
inline constexpr uint16_t kStandardScale[64] = {
    0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x5A82, 0x7D8A, 0x6A6D, 0x471C, 0x18F8, 0xE707,
    0xB8E3, 0x9592, 0x8275, 0x7641, 0x30FB, 0xCF04, 0x89BE, 0x89BE, 0xCF04, 0x30FB, 0x7641, 0x6A6D, 0xE707,
    0x8275, 0xB8E3, 0x471C, 0x7D8A, 0x18F8, 0x9592, 0x5A82, 0xA57D, 0xA57D, 0x5A82, 0x5A82, 0xA57D, 0xA57D,
    0x5A82, 0x471C, 0x8275, 0x18F8, 0x6A6D, 0x9592, 0xE707, 0x7D8A, 0xB8E3, 0x30FB, 0x89BE, 0x7641, 0xCF04,
    0xCF04, 0x7641, 0x89BE, 0x30FB, 0x18F8, 0xB8E3, 0x6A6D, 0x8275, 0x7D8A, 0x9592, 0x471C, 0xE707,
};

// The table must hold 64 entries, which travel as 32 words.
inline void send_scale(const uint16_t* table)
{
    mdec_write(DATA_PORT, 3u << 29);
    send(words_of(std::vector<uint16_t>(table, table + 64)));
}

inline void send_quant(uint8_t luma, uint8_t chroma)
{
    // Bit 0 announces both tables: 16 words of luma, then 16 of chroma.
    mdec_write(DATA_PORT, 2u << 29 | 1u);
    std::vector<uint32_t> words(32);
    for (int i = 0; i < 32; ++i) {
        const uint8_t b = i < 16 ? luma : chroma;
        // The multiplication copies the byte into all four lanes: 7 becomes 0x07070707.
        words[i] = uint32_t{b} * 0x01010101u;
    }
    send(words);
}

}  // namespace mdec_test
