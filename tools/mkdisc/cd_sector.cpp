#include "tools/mkdisc/cd_sector.h"

#include <array>
#include <cstring>

namespace mkdisc {

namespace {

struct Tables {
    std::array<uint32_t, 256> edc{};
    std::array<uint8_t, 256> times_alpha{};         // x * alpha in GF(2^8), polynomial 0x11D
    std::array<uint8_t, 256> div_one_plus_alpha{};  // x / (1 + alpha)

    Tables()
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

const Tables& tables()
{
    static const Tables t;
    return t;
}

uint8_t to_bcd(uint32_t v)
{
    return static_cast<uint8_t>((v / 10) * 16 + v % 10);
}

// One family of RS codewords over the 2 x 1170-byte planes starting at byte 12. Each of `count`
// codewords takes `length` data bytes, `step` bytes apart (wrapping inside the data area), and
// gets two parity bytes at parity[w] and parity[w + count], so that the codeword's plain sum and
// its alpha-weighted sum both vanish.
void rs_family(const uint8_t* area, uint32_t count, uint32_t length, uint32_t start_mult, uint32_t step,
               uint8_t* parity)
{
    const Tables& t = tables();
    const uint32_t wrap = count * length;
    for (uint32_t w = 0; w < count; ++w) {
        uint32_t index = (w >> 1) * start_mult + (w & 1);
        uint8_t weighted = 0;
        uint8_t sum = 0;
        for (uint32_t i = 0; i < length; ++i) {
            const uint8_t v = area[index];
            index += step;
            if (index >= wrap) {
                index -= wrap;
            }
            weighted = t.times_alpha[weighted ^ v];
            sum ^= v;
        }
        const uint8_t p0 = t.div_one_plus_alpha[t.times_alpha[weighted] ^ sum];
        parity[w] = p0;
        parity[w + count] = p0 ^ sum;
    }
}

} // namespace

void cd_lba_to_bcd_msf(uint32_t lba, uint8_t out[3])
{
    const uint32_t frames = lba + 150;
    out[0] = to_bcd(frames / 4500);
    out[1] = to_bcd((frames / 75) % 60);
    out[2] = to_bcd(frames % 75);
}

uint32_t cd_edc(const uint8_t* data, size_t size)
{
    const Tables& t = tables();
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc >> 8) ^ t.edc[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void cd_ecc_generate(uint8_t sector[kRawSector])
{
    uint8_t header[4];
    std::memcpy(header, sector + 12, 4);
    std::memset(sector + 12, 0, 4);
    rs_family(sector + 12, 86, 24, 2, 86, sector + 2076);    // P: 43 columns per plane
    rs_family(sector + 12, 52, 43, 86, 88, sector + 2248);   // Q: 26 diagonals per plane
    std::memcpy(sector + 12, header, 4);
}

void cd_encode_mode2_form1(uint32_t lba, const uint8_t* user, uint8_t submode, uint8_t out[kRawSector])
{
    std::memset(out, 0, kRawSector);
    std::memset(out + 1, 0xFF, 10);
    cd_lba_to_bcd_msf(lba, out + 12);
    out[15] = 2;
    const uint8_t subheader[4] = {0, 0, submode, 0};
    std::memcpy(out + 16, subheader, 4);
    std::memcpy(out + 20, subheader, 4);
    std::memcpy(out + 24, user, kUserData);
    const uint32_t edc = cd_edc(out + 16, 8 + kUserData);
    for (int i = 0; i < 4; ++i) {
        out[2072 + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
    cd_ecc_generate(out);
}

} // namespace mkdisc
