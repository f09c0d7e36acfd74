// CD-ROM sector encoding (ECMA-130 / CD-ROM XA): sync, BCD address header, subheader, EDC and the
// Reed-Solomon P and Q parity of a Mode 2 Form 1 sector (the last two from cdrom/cd_ecc).
#pragma once

#include <cstddef>
#include <cstdint>

#include "cdrom/cd_ecc.h"

namespace mkdisc {

constexpr size_t kRawSector = 2352;
constexpr size_t kUserData = 2048;

// Subheader submode bits.
constexpr uint8_t kSubmodeEor = 0x01;
constexpr uint8_t kSubmodeData = 0x08;
constexpr uint8_t kSubmodeEof = 0x80;

// Absolute time of an LBA (LBA 0 is 00:02:00) as three BCD bytes.
void cd_lba_to_bcd_msf(uint32_t lba, uint8_t out[3]);

// A complete Mode 2 Form 1 sector for `lba` holding `user` (2048 bytes).
void cd_encode_mode2_form1(uint32_t lba, const uint8_t* user, uint8_t submode, uint8_t out[kRawSector]);

} // namespace mkdisc
