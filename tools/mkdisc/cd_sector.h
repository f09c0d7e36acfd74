// CD-ROM sector encoding (ECMA-130 / CD-ROM XA): sync, BCD address header, subheader, EDC and the
// Reed-Solomon P and Q parity of a Mode 2 Form 1 sector.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mkdisc {

constexpr size_t kRawSector = 2352;
constexpr size_t kUserData = 2048;

// Subheader submode bits.
constexpr uint8_t kSubmodeEor = 0x01;
constexpr uint8_t kSubmodeData = 0x08;
constexpr uint8_t kSubmodeEof = 0x80;

// Absolute time of an LBA (LBA 0 is 00:02:00) as three BCD bytes.
void cd_lba_to_bcd_msf(uint32_t lba, uint8_t out[3]);

// The EDC: CRC-32 with the reflected polynomial 0xD8018001, no preset, no final inversion.
uint32_t cd_edc(const uint8_t* data, size_t size);

// Computes P (172 bytes at 2076) and Q (104 bytes at 2248) over bytes 12..2075. Mode 2 sectors
// are protected as if their address header were zero, so the header is masked while computing.
void cd_ecc_generate(uint8_t sector[kRawSector]);

// A complete Mode 2 Form 1 sector for `lba` holding `user` (2048 bytes).
void cd_encode_mode2_form1(uint32_t lba, const uint8_t* user, uint8_t submode, uint8_t out[kRawSector]);

} // namespace mkdisc
