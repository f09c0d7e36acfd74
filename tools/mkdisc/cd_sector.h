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
constexpr uint8_t kSubmodeAudio = 0x04;
constexpr uint8_t kSubmodeForm2 = 0x20;
constexpr uint8_t kSubmodeRealTime = 0x40;
constexpr uint8_t kSubmodeEof = 0x80;

// A Mode 2 Form 2 sector as a file holds it: the subheader twice (8 bytes), 2324 bytes of data
// and 4 bytes where the EDC goes (filled in when the sector is encoded).
constexpr size_t kForm2Data = 2324;
constexpr size_t kForm2FileSector = 8 + kForm2Data + 4;

// Absolute time of an LBA (LBA 0 is 00:02:00) as three BCD bytes.
void cd_lba_to_bcd_msf(uint32_t lba, uint8_t out[3]);

// A complete Mode 2 Form 1 sector for `lba` holding `user` (2048 bytes).
void cd_encode_mode2_form1(uint32_t lba, const uint8_t* user, uint8_t submode, uint8_t out[kRawSector]);

// A complete Mode 2 Form 2 sector for `lba` from `sector` (kForm2FileSector bytes: subheader,
// data, EDC space): sync, header, the subheader and data as given, the EDC over both. No P/Q
// parity: Form 2 has none.
void cd_encode_mode2_form2(uint32_t lba, const uint8_t* sector, uint8_t out[kRawSector]);

} // namespace mkdisc
