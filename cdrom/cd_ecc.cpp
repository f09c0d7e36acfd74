#include "cdrom/cd_ecc.h"

#include <array>
#include <cstring>

namespace {

struct Tables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> times_alpha{};         // x * alpha in GF(2^8), polynomial 0x11D
    std::array<uint8_t, 256> div_one_plus_alpha{};  // x / (1 + alpha)

    constexpr Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c >> 1) ^ ((c & 1) ? 0xD8018001u : 0);
            }
            edc[i] = c;
            const uint8_t doubled = static_cast<uint8_t>((i << 1) ^ ((i & 0x80) ? 0x11D : 0));
            times_alpha[i] = doubled;
            div_one_plus_alpha[i ^ doubled] = static_cast<uint8_t>(i);
        }
    }
};

constexpr Tables kTables;

// One family of RS codewords over the 2 x 1170-byte planes starting at byte 12. Each of `count`
// codewords takes `length` data bytes, `step` bytes apart (wrapping inside the data area), and
// gets two parity bytes at parity[w] and parity[w + count], so that the codeword's plain sum and
// its alpha-weighted sum both vanish. Codewords w and w + 1 (one in each plane) are worked side by
// side: two independent chains of table look-ups run about twice as fast as one.
void rs_family(const uint8_t* area, uint32_t count, uint32_t length, uint32_t start_mult, uint32_t step,
               uint8_t* parity)
{
    const uint32_t wrap = count * length;
    for (uint32_t w = 0; w < count; w += 2) {
        uint32_t index = (w >> 1) * start_mult;
        uint8_t weighted0 = 0;
        uint8_t weighted1 = 0;
        uint8_t sum0 = 0;
        uint8_t sum1 = 0;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t v0 = area[index];
            const uint8_t v1 = area[index + 1];
            index += step;
            if (index >= wrap) {
                index -= wrap;
            }
            weighted0 = kTables.times_alpha[weighted0 ^ v0];
            weighted1 = kTables.times_alpha[weighted1 ^ v1];
            sum0 ^= v0;
            sum1 ^= v1;
        }
        const uint8_t p0 = kTables.div_one_plus_alpha[kTables.times_alpha[weighted0] ^ sum0];
        const uint8_t p1 = kTables.div_one_plus_alpha[kTables.times_alpha[weighted1] ^ sum1];
        parity[w] = p0;
        parity[w + count] = p0 ^ sum0;
        parity[w + 1] = p1;
        parity[w + 1 + count] = p1 ^ sum1;
    }
}

} // namespace

uint32_t cd_edc(const uint8_t* data, size_t size)
{
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc >> 8) ^ kTables.edc[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void cd_ecc_generate(uint8_t sector[2352])
{
    const bool mask_header = sector[15] == 2;
    uint8_t header[4];
    std::memcpy(header, sector + 12, 4);
    if (mask_header) {
        std::memset(sector + 12, 0, 4);
    }
    rs_family(sector + 12, 86, 24, 2, 86, sector + 2076);    // P: 43 columns per plane
    rs_family(sector + 12, 52, 43, 86, 88, sector + 2248);   // Q: 26 diagonals per plane
    std::memcpy(sector + 12, header, 4);
}
