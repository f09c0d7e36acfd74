// What the decoder, its transform kernels and its state image share. Not for other modules.
#pragma once

#include <cstdint>

namespace mdec_impl {

inline constexpr uint32_t PARAM_FIRST_HALFWORDS = 256;
inline constexpr uint32_t OUTPUT_FIRST_BYTES = 4096;
inline constexpr uint16_t FILL_WORD = 0xFE00;  // ends a block; skipped before a DC word
inline constexpr uint8_t DEPTH_15BIT = 3;
inline constexpr uint8_t CURRENT_BLOCK = 4;
// "Never": no colour decode since start. Taken as an unsigned 64-bit number.
inline constexpr uint64_t STAMP_NEVER = static_cast<uint64_t>(-1000);

struct MdecState {
    uint32_t command;
    uint32_t expected_halfwords;
    uint32_t input_count;
    uint16_t* params;          // grown on demand, never shrunk
    uint32_t param_capacity;   // halfwords
    uint8_t* output;           // grown on demand, never shrunk
    uint32_t output_size;      // 0: no output pending
    uint32_t output_pos;
    uint32_t output_capacity;  // bytes
    uint8_t luma_quant[64];
    uint8_t chroma_quant[64];
    int16_t scale[64];         // the IDCT matrix, transposed and divided by 8
    uint8_t output_bit15;
    uint8_t output_signed;
    uint8_t output_depth;      // 0 4-bit, 1 8-bit, 2 24-bit, 3 15-bit
    uint8_t current_block;
    uint8_t busy;
    uint8_t input_full;
    uint8_t enable_dma_in;
    uint8_t enable_dma_out;
    uint32_t last_status;
    uint32_t decode_macroblocks;
    uint32_t decode_blocks;
    uint32_t decode_stop_reason;
    uint32_t decode_input_pos;
    uint32_t decode_input_end;
    uint32_t dma_in_words;
    uint32_t dma_out_words;
    uint32_t dma_read_underflows;
};

extern MdecState g_mdec;
extern uint64_t mdec_last_color_decode_cycle;

uint64_t now();

// Parameter halfwords a command word asks for; 0 when it runs nothing.
uint32_t expected_halfwords_for(uint32_t command);

// Grow by doubling from the capacity (or the first size) until `need` fits; the contents are
// kept. False, with the buffer as it was, when memory runs out.
bool grow_params(uint32_t need);
bool grow_output(uint32_t need);

// One 8x8 block from the run-length stream at *cursor (below end): coefficients in transposed
// zigzag order into coef. Returns whether any AC coefficient is non-zero.
bool decode_block(const uint16_t* in, uint32_t* cursor, uint32_t end, const uint8_t* quant, int16_t coef[64]);

// The transform and the colour conversion. Every table gives the same results; the fast one is
// used only once the start-up check has shown that.
struct MdecKernels {
    void (*idct)(const int16_t coef[64], const int16_t scale[64], int8_t out[64]);
    // Same result as idct for a block whose AC coefficients are all 0.
    void (*idct_dc)(int16_t dc, const int16_t scale[64], int8_t out[64]);
    // Eight pixels of a macroblock row: eight Y, four Cr and four Cb values, to 24 bytes RGB.
    void (*rgb24_row8)(const int8_t y[8], const int8_t cr[4], const int8_t cb[4], uint8_t output_signed,
                       uint8_t out[24]);
};
extern const MdecKernels kMdecPlain;  // the formulas, element by element
extern const MdecKernels kMdecFast;   // SSE2
extern const MdecKernels* g_mdec_kernels;

// Compares `fast` with the plain formulas on generated blocks and pixel rows, with tables of its
// own. Installs `fast` when they agree; otherwise reports the first difference and installs the
// plain formulas. Returns whether they agreed.
bool mdec_self_test(const MdecKernels* fast);

// One pixel, plain formulas: the 0..255 components before the output form.
void ycbcr_to_rgb(int y, int cr, int cb, uint8_t rgb[3]);
// A 15-bit pixel from the 0..255 components.
uint16_t rgb15(const uint8_t rgb[3], uint8_t output_signed, uint8_t bit15);

}  // namespace mdec_impl
