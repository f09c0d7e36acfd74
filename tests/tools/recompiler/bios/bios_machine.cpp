/*
 * Reads the BIOS layout file into one struct of ROM and RAM ranges and function addresses, and
 * uses those ranges to put a test machine into a known state. The reset loads the image and can
 * copy kernel and shell to RAM itself, standing in for the boot code. A context is prepared after
 * the reset, since it hands the bus a pointer to its own status register.
 */
#include "tests/tools/recompiler/bios/bios_machine.h"

#include <cstring>

#include "config/config_value.h"
#include "kestravin_bios_decls.h"
#include "runtime/core/memory.h"
#include "tests/tools/recompiler/fake_runtime.h"

using KestravinV4::ConfigArray;
using KestravinV4::ConfigValue;
using KestravinV4::config_find;

uint32_t BiosLayoutFacts::function(const std::string& name) const
{
    // Linear search over the list in file order, so with duplicate names the first one wins.
    for (const auto& [n, address] : functions) {
        if (n == name) return address;
    }
    // 0 is the only sign that a name is not listed.
    return 0;
}

const BiosLayoutFacts& bios_layout()
{
    // The lambda runs on the first call only; later calls return the same object, so references to
    // it stay valid.
    static const BiosLayoutFacts facts = [] {
        const ConfigValue doc = KestravinV4::read_toml_file(KESTRAVIN_BIOS_LAYOUT);
        // Values are read as 64-bit because an address such as 0x80030000 does not fit a signed
        // 32-bit integer; the cast keeps the low 32 bits.
        const auto word = [](const ConfigValue& v, const char* table, const char* key) {
            return static_cast<uint32_t>(config_find<int64_t>(v, table, key));
        };
        BiosLayoutFacts f{};
        f.kernel_rom_offset = word(doc, "kernel", "rom_offset");
        f.kernel_ram_lo = word(doc, "kernel", "ram_lo");
        f.kernel_ram_hi = word(doc, "kernel", "ram_hi");
        f.shell_rom_offset = word(doc, "shell", "rom_offset");
        f.shell_size = word(doc, "shell", "size");
        f.shell_ram = word(doc, "shell", "ram_base");
        f.shell_entry_phys = word(doc, "shell", "entry_phys");
        f.deliver_event_ret = word(doc, "kernel_data", "deliver_event_ret");
        f.staging = word(doc, "program", "staging");
        f.payload = word(doc, "program", "payload");
        f.sha256 = config_find<std::string>(doc, "sha256");
        f.image_id = config_find<std::string>(doc, "image_id");
        for (const ConfigValue& fn : config_find<ConfigArray>(doc, "function")) {
            f.functions.push_back({config_find<std::string>(fn, "name"),
                                   static_cast<uint32_t>(config_find<int64_t>(fn, "address"))});
        }
        return f;
    }();
    return facts;
}

void bios_machine_reset(bool copy_code)
{
    fake_reset();
    memory_init(KESTRAVIN_BIOS_IMAGE);
    psx_bios_activate(&Kestravin_psx_bios_backend);
    if (copy_code) {
        const BiosLayoutFacts& l = bios_layout();
        uint8_t* ram = memory_get_ram_ptr();
        const uint8_t* rom = memory_get_bios_rom_ptr();
        // The kernel's RAM address is used as an offset unmasked, so the layout must give it as a
        // physical address, with the upper bound exclusive. The shell's is masked to the 2 MB of
        // RAM: 0x80030000 would become 0x30000.
        std::memcpy(ram + l.kernel_ram_lo, rom + l.kernel_rom_offset, l.kernel_ram_hi - l.kernel_ram_lo);
        std::memcpy(ram + (l.shell_ram & 0x1FFFFF), rom + l.shell_rom_offset, l.shell_size);
    }
}

void bios_context(CPUState* ctx)
{
    psx_cpu_state_init(ctx);
    // The bus keeps this pointer, so ctx must outlive the accesses that follow.
    memory_set_sr_ptr(&ctx->cop0[PSX_COP0_SR]);
    ctx->gpr[29] = 0x801FFF00u;
    // a0 gets 0x80180400 and a3 0x80180700, which leaves 256 bytes between neighbouring arguments.
    for (uint32_t r = 4; r <= 7; ++r) ctx->gpr[r] = 0x80180000u + 0x100u * r;
}
