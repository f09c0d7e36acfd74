// What the launch tests script of the subsystems the launch reaches (see the .cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "runtime/recompiled/psx_bios_registry.h"

struct CPUState;

namespace fake {

extern std::vector<const PsxBiosBackend*> registry;
extern int activations;
extern void (*scheduler)(CPUState* ctx);
extern uint64_t fntrace_seq;
extern const uint32_t* (*fntrace_entry)(uint32_t index);

// One registered image: its descriptor and backend, the descriptor made from `bytes`.
struct Image {
    PsxBiosImage image{};
    PsxBiosBackend backend{};

    Image(const char* id, const std::vector<uint8_t>& bytes, bool bundled)
    {
        image.size = uint32_t(bytes.size());
        image.crc32 = crc32_compute(bytes.data(), bytes.size());
        image.image_id = id;
        image.bundled = bundled ? 1 : 0;
        backend.image = &image;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
};

}  // namespace fake
