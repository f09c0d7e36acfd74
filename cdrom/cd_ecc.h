// CD-ROM sector error detection and correction (ECMA-130): the EDC checksum and the Reed-Solomon
// P and Q parity of a raw 2352-byte sector. The disc tool writes sectors with them, and the CHD
// reader rebuilds the parity that a CHD leaves out of the sectors it can regenerate.
#pragma once

#include <cstddef>
#include <cstdint>

// The EDC: CRC-32 with the reflected polynomial 0xD8018001, no preset, no final inversion.
uint32_t cd_edc(const uint8_t* data, size_t size);

// Computes P (172 bytes at 2076) and Q (104 bytes at 2248) over bytes 12..2075. Mode 2 sectors
// (mode byte 15 == 2) are protected as if their address header were zero, so the header is
// masked while computing; other sectors include it.
void cd_ecc_generate(uint8_t sector[2352]);
