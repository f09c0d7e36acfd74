// The runtime's SHA-256 (FIPS 180-4). Contexts belong to their callers; nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>

struct psx_sha256_ctx {
    uint32_t state[8];
    uint64_t total_len;
    uint8_t buffer[64];
    uint64_t buffered;
};

void psx_sha256_init(psx_sha256_ctx* ctx);
void psx_sha256_update(psx_sha256_ctx* ctx, const void* data, size_t size);
// Writes the 32-byte digest. The context is used up afterwards: initialise it again to reuse it.
void psx_sha256_final(psx_sha256_ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, size_t size, uint8_t out[32]);
