// What tests/tools/own_game/own_game.c must leave in own_results, computed here on the host the
// way the program computes it, so a run natively and a run through the interpreter are held to the
// same values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "cdrom/crc32.h"

namespace own_game {

struct Results {
    uint32_t magic, crc, sum, ordered, status;
};

inline Results expected_results()
{
    std::vector<uint32_t> table(64);
    uint32_t x = 2463534242u;
    for (uint32_t& t : table) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t = x;
    }
    std::sort(table.begin(), table.end());
    uint32_t acc = 0x12345678u;
    for (uint32_t i = 0; i < table.size(); ++i) {
        const uint32_t v = table[i];
        switch (i % 3) {
        case 0: acc += v; break;
        case 1: acc = ((acc << 5) | (acc >> 27)) ^ v; break;
        default: acc -= v >> 3; break;
        }
    }
    // The table's bytes as the guest stores them: little-endian words.
    std::vector<uint8_t> bytes;
    for (const uint32_t t : table) {
        for (int k = 0; k < 4; ++k) {
            bytes.push_back(uint8_t(t >> (8 * k)));
        }
    }
    return {0x4E574F4Bu, crc32_compute(bytes.data(), bytes.size()), acc, 1, 0x600D};
}

}  // namespace own_game
