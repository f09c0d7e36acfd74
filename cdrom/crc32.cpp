/*
 * Computes CRC-32 from lookup tables, eight bytes per step and then byte by byte for the tail. The
 * first call of crc32_update builds the tables both loops read; crc32_compute adds the preset and
 * the final complement around it.
 */
#include "cdrom/crc32.h"

#include <cstring>
#include <mutex>

namespace {

uint32_t s_table[256];
uint32_t s_table8[8][256];
bool s_table_ready = false;
bool s_table8_ready = false;
std::once_flag s_tables_once;

void build_tables()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        s_table[i] = c;
    }
    s_table_ready = true;
    std::memcpy(s_table8[0], s_table, sizeof(s_table));
    for (int k = 1; k < 8; ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint32_t prev = s_table8[k - 1][i];
            // Entry [k][i] is the effect of byte i once k zero bytes have followed it, so each
            // table comes from the one before.
            s_table8[k][i] = (prev >> 8) ^ s_table[prev & 0xFF];
        }
    }
    s_table8_ready = true;
}

}  // namespace

uint32_t crc32_update(uint32_t c, const void* data, size_t n)
{
    // Two threads may make the first call at once; the tables are built exactly once.
    if (!s_table8_ready) {
        std::call_once(s_tables_once, build_tables);
    }
    const auto* p = static_cast<const uint8_t*>(data);
    while (n >= 8) {
        c ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
             static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
        // Each byte uses the table numbered by how many bytes of the block follow it: seven for
        // the first, none for p[7].
        c = s_table8[7][c & 0xFF] ^ s_table8[6][(c >> 8) & 0xFF] ^ s_table8[5][(c >> 16) & 0xFF] ^
            s_table8[4][c >> 24] ^ s_table8[3][p[4]] ^ s_table8[2][p[5]] ^ s_table8[1][p[6]] ^
            s_table8[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        c = (c >> 8) ^ s_table[(c ^ *p++) & 0xFF];
    }
    return c;
}

uint32_t crc32_compute(const void* data, size_t size)
{
    return ~crc32_update(0xFFFFFFFFu, data, size);
}
