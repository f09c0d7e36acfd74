// What the launch tests script of the subsystems the launch reaches (see the .cpp).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "frontend/bios_resolve.h"
#include "frontend/host_signals.h"
#include "frontend/launch.h"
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

// Each launch test starts with an empty registry, no BIOS active, nothing scripted, the BIOS
// choice's settings at their defaults, no stop requested and no launch run yet, whatever the test
// before it left.
class FreshLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake::registry.clear();
        fake::activations = 0;
        fake::scheduler = nullptr;
        fake::fntrace_seq = 0;
        fake::fntrace_entry = nullptr;
        psx_bios_active = nullptr;
        psx_bios_image = PsxBiosImage{};
        bios_resolve_reset_for_test();
        host_signals_reset_for_test();
        launch_reset_for_test();
    }
};
