// The runtime's CRC-32 (reflected polynomial 0xEDB88320, as zlib and IEEE 802.3 compute it).
#pragma once

#include <cstddef>
#include <cstdint>

// Continues a CRC register over more bytes: no preset, no final complement. Chain calls starting
// from 0xFFFFFFFF and complement the last result to get the CRC of all the pieces together.
uint32_t crc32_update(uint32_t crc, const void* data, size_t size);

// The finished CRC-32 of one buffer; 0 for no bytes.
uint32_t crc32_compute(const void* data, size_t size);
