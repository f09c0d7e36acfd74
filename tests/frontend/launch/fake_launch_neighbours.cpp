// Link seams for the launch tests: a registry of BIOS images the test chooses, an executable path
// the system cannot tell (so argv[0] places the program), and a guest scheduler the test scripts.
#include "tests/frontend/launch/fake_launch_neighbours.h"

#include "frontend/launch_steps.h"
#include "platform/exe_path.h"
#include "runtime/recompiled/psx_bios_registry.h"

namespace fake {

std::vector<const PsxBiosBackend*> registry;
int activations = 0;
void (*scheduler)(CPUState* ctx) = nullptr;
uint64_t fntrace_seq = 0;
const uint32_t* (*fntrace_entry)(uint32_t index) = nullptr;

}  // namespace fake

std::filesystem::path platform_executable_path() { return {}; }

namespace launch_steps {

// The test process keeps its own crash handling, and no heartbeat writes into its folders.
void crash_handlers_install() {}
void freeze_heartbeat_start(const char*) {}

uint32_t psx_bios_registry_count() { return uint32_t(fake::registry.size()); }

const PsxBiosBackend* psx_bios_registry_entry(uint32_t index)
{
    return index < fake::registry.size() ? fake::registry[index] : nullptr;
}

const PsxBiosBackend* psx_bios_bundled()
{
    for (const PsxBiosBackend* b : fake::registry) {
        if (b && b->image && b->image->bundled) {
            return b;
        }
    }
    return nullptr;
}

int psx_bios_has_selectable()
{
    for (const PsxBiosBackend* b : fake::registry) {
        if (b && b->image && !b->image->bundled) {
            return 1;
        }
    }
    return 0;
}

int psx_bios_activate(const PsxBiosBackend* backend)
{
    if (!backend || !backend->image) {
        return 0;
    }
    psx_bios_active = backend;
    psx_bios_image = *backend->image;
    ++fake::activations;
    return 1;
}

void psx_scheduler_run(CPUState* ctx)
{
    if (fake::scheduler) {
        fake::scheduler(ctx);
    }
}

uint64_t fntrace_seq() { return fake::fntrace_seq; }

const uint32_t* fntrace_entry(uint32_t index)
{
    static const uint32_t none[6] = {};
    return fake::fntrace_entry ? fake::fntrace_entry(index) : none;
}

}  // namespace launch_steps
