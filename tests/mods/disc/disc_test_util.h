// Shared by the disc fingerprint and derived-disc tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/psx_sha256.h"
#include "mods/mod_resolution.h"

namespace disc_test {

// The digest text the mod code writes: 64 lowercase hexadecimal digits.
inline std::string sha256_text(const std::vector<uint8_t>& bytes)
{
    uint8_t digest[32];
    psx_sha256_compute(bytes.data(), bytes.size(), digest);
    return KestravinV4::hex_bytes(std::vector<uint8_t>(digest, digest + 32));
}

} // namespace disc_test
