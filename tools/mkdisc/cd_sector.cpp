/*
 * Builds whole 2352-byte raw sectors in the caller's buffer, front to back, so that each checksum
 * is taken over bytes already in place.
 */
#include "tools/mkdisc/cd_sector.h"

#include <cstring>

namespace mkdisc {

namespace {

// Holds for 0 to 99 only: 74 gives 7 * 16 + 4 * 1 = 0x74.
uint8_t to_bcd(uint32_t v)
{
    return static_cast<uint8_t>((v / 10) * 16 + v % 10);
}

} // namespace

void cd_lba_to_bcd_msf(uint32_t lba, uint8_t out[3])
{
    const uint32_t frames = lba + 150;
    out[0] = to_bcd(frames / 4500);
    out[1] = to_bcd((frames / 75) % 60);
    out[2] = to_bcd(frames % 75);
}

void cd_encode_mode2_form1(uint32_t lba, const uint8_t* user, uint8_t submode, uint8_t out[kRawSector])
{
    std::memset(out, 0, kRawSector);
    // Bytes 0 and 11 stay zero from the clearing above, which completes the 12-byte sync pattern.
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
    // Has to come last, since the parity also covers the EDC just stored.
    cd_ecc_generate(out);
}

void cd_encode_mode2_form2(uint32_t lba, const uint8_t* sector, uint8_t out[kRawSector])
{
    std::memset(out, 0, kRawSector);
    std::memset(out + 1, 0xFF, 10);
    cd_lba_to_bcd_msf(lba, out + 12);
    out[15] = 2;
    std::memcpy(out + 16, sector, 8 + kForm2Data);
    const uint32_t edc = cd_edc(out + 16, 8 + kForm2Data);
    for (int i = 0; i < 4; ++i) {
        out[16 + 8 + kForm2Data + i] = static_cast<uint8_t>(edc >> (8 * i));
    }
}

} // namespace mkdisc
