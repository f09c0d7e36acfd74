/*
 * Checks how BIOS images are registered, looked up and activated. The tests work on the program's
 * global registry array and count, which the fixture saves and puts back. Activation copies a
 * backend's image descriptor into a global and publishes its kernel bodies next to it, which is
 * where the expectations read them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "runtime/recompiled/bios_hle.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace {

void no_dispatch(CPUState*, uint32_t) {}
void no_dispatch_call(CPUState*, uint32_t, uint32_t) {}

const PsxBiosKernelBody kBodies[] = {{0x540, 0x540, 0x560}};
// Not const, because the activation test edits the descriptor after activating it. The 1 after its
// name marks it as the bundled image.
PsxBiosImage s_open = {0x500, 0x4BA0, 0x1E4D4, 0x30000, 0, 0x80000, 0x1234, 0x5678, "ab", "OPENBIOS", 1, 0, 0, 0, 0, 0, nullptr, 0};
PsxBiosImage s_other = {0x500, 0x4BA0, 0x1E4D4, 0, 0x1F00, 0x80000, 0, 0, "", "OTHER", 0, 0, 0, 0, 0, 0, nullptr, 0};
PsxBiosImage s_unnamed = {0x500, 0x4BA0, 0x1E4D4, 0, 0, 0x80000, 0, 0, "", nullptr, 0, 0, 0, 0, 0, 0, nullptr, 0};
const PsxBiosBackend kOpen = {&s_open, no_dispatch, no_dispatch_call, kBodies, 1};
const PsxBiosBackend kOther = {&s_other, no_dispatch, no_dispatch_call, nullptr, 0};
const PsxBiosBackend kUnnamed = {&s_unnamed, no_dispatch, no_dispatch_call, nullptr, 0};
const PsxBiosBackend kNoImage = {nullptr, no_dispatch, no_dispatch_call, nullptr, 0};

// Each test starts with the program's own registrations and no image active, and leaves the
// registry as it found it.
class BiosRegistry : public testing::Test {
protected:
    void SetUp() override
    {
        // The whole array is saved along with the count, since a test may overwrite slots from
        // index 0 on.
        std::copy(std::begin(psx_bios_registry), std::end(psx_bios_registry), std::begin(saved_));
        saved_count_ = psx_bios_registry_count;
        psx_bios_active = nullptr;
        psx_bios_image = PsxBiosImage{};
        psx_bios_kernel_bodies = nullptr;
        psx_bios_kernel_body_count = 0;
    }
    void TearDown() override
    {
        std::copy(std::begin(saved_), std::end(saved_), std::begin(psx_bios_registry));
        psx_bios_registry_count = saved_count_;
    }

private:
    const PsxBiosBackend* saved_[PSX_BIOS_REGISTRY_MAX] = {};
    uint32_t saved_count_ = 0;
};

TEST_F(BiosRegistry, LookupsSkipIncompleteEntriesAndReturnTheFirstMatch)
{
    psx_bios_registry[0] = nullptr;  // absent entries are allowed
    // A count of 1 hides whatever was registered before, so lookups begin at the null entry and
    // must go on to the images added after it.
    psx_bios_registry_count = 1;
    ASSERT_EQ(psx_bios_register(&kNoImage), 1);
    ASSERT_EQ(psx_bios_register(&kUnnamed), 1);
    ASSERT_EQ(psx_bios_register(&kOpen), 1);
    EXPECT_EQ(psx_bios_register(nullptr), 0);

    EXPECT_EQ(psx_bios_bundled(), &kOpen);
    EXPECT_EQ(psx_bios_has_selectable(), 0);  // the unnamed, unbundled image does not count
    EXPECT_EQ(psx_bios_find("OPENBIOS"), &kOpen);
    EXPECT_EQ(psx_bios_find("openbios"), nullptr);
    // A null name matches nothing, not even the registered image whose own name is null.
    EXPECT_EQ(psx_bios_find(nullptr), nullptr);

    ASSERT_EQ(psx_bios_register(&kOther), 1);
    EXPECT_EQ(psx_bios_has_selectable(), 1);
    EXPECT_EQ(psx_bios_find("OTHER"), &kOther);
    EXPECT_EQ(psx_bios_bundled(), &kOpen);
}

TEST_F(BiosRegistry, RegistryHasRoomForAFixedNumberOfImages)
{
    // The same backend may take several slots, so one object is enough to fill the table. The
    // image refused afterwards is the bundled one, so a null result from psx_bios_bundled shows
    // that it was not stored.
    for (uint32_t i = 0; i < PSX_BIOS_REGISTRY_MAX; ++i) {
        ASSERT_EQ(psx_bios_register(&kOther), 1);
    }
    EXPECT_EQ(psx_bios_register(&kOpen), 0);
    EXPECT_EQ(psx_bios_bundled(), nullptr);
}

TEST_F(BiosRegistry, ActivationKeepsACopyOfTheDescriptorAndResetsHighLevelEmulation)
{
    EXPECT_EQ(psx_bios_activate(nullptr), 0);
    EXPECT_EQ(psx_bios_activate(&kNoImage), 0);
    EXPECT_EQ(psx_bios_active, nullptr);

    // The second round begins with the boot skip switched on by the first. Finding it off again
    // shows that activation resets it, even for the image that is already active.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(psx_bios_activate(&kOpen), 1);
        EXPECT_EQ(psx_bios_active, &kOpen);
        EXPECT_EQ(psx_bios_image.kbless_rom_off, 0x1E4D4u);
        EXPECT_EQ(psx_bios_image.crc32, 0x1234u);
        EXPECT_EQ(psx_bios_kernel_bodies, kBodies);
        EXPECT_EQ(psx_bios_kernel_body_count, 1u);
        EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 0);
        EXPECT_EQ(g_psx_bios_hle_hook, nullptr);
        psx_bios_hle_configure(0, 1);
        EXPECT_EQ(psx_bios_hle_boot_skip_enabled(), 1);
    }

    // A change to the source after activation must not reach the active copy, which keeps 0x30000.
    s_open.shell_entry_phys = 0x40000;
    EXPECT_EQ(psx_bios_image.shell_entry_phys, 0x30000u);
}

}  // namespace
