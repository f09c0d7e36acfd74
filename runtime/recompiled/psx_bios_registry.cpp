#include "runtime/recompiled/psx_bios_registry.h"

#include <cstring>

#include "runtime/recompiled/bios_hle.h"

const PsxBiosBackend* psx_bios_active = nullptr;
PsxBiosImage psx_bios_image = {};
const PsxBiosKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;

const PsxBiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX] = {};
uint32_t psx_bios_registry_count = 0;

namespace {

bool usable(const PsxBiosBackend* b)
{
    return b != nullptr && b->image != nullptr && b->image->image_id != nullptr;
}

template <typename Match>
const PsxBiosBackend* first_where(Match match)
{
    const uint32_t n = psx_bios_registry_count < PSX_BIOS_REGISTRY_MAX ? psx_bios_registry_count
                                                                       : PSX_BIOS_REGISTRY_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        const PsxBiosBackend* b = psx_bios_registry[i];
        if (usable(b) && match(*b->image)) {
            return b;
        }
    }
    return nullptr;
}

}  // namespace

int psx_bios_register(const PsxBiosBackend* backend)
{
    if (backend == nullptr || psx_bios_registry_count >= PSX_BIOS_REGISTRY_MAX) {
        return 0;
    }
    psx_bios_registry[psx_bios_registry_count++] = backend;
    return 1;
}

const PsxBiosBackend* psx_bios_find(const char* id)
{
    if (id == nullptr) {
        return nullptr;
    }
    return first_where([id](const PsxBiosImage& img) { return std::strcmp(img.image_id, id) == 0; });
}

const PsxBiosBackend* psx_bios_bundled()
{
    return first_where([](const PsxBiosImage& img) { return img.bundled != 0; });
}

int psx_bios_has_selectable()
{
    return first_where([](const PsxBiosImage& img) { return img.bundled == 0; }) != nullptr ? 1 : 0;
}

int psx_bios_activate(const PsxBiosBackend* backend)
{
    if (backend == nullptr || backend->image == nullptr) {
        return 0;
    }
    psx_bios_active = backend;
    psx_bios_image = *backend->image;
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_hle_configure(0, 0);
    return 1;
}
