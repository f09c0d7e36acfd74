/*
 * Converts image addresses, where code bytes lie, into the run-time, identity and naming forms,
 * and builds symbols from them. The two factories fill the region list, and the conversions then
 * add an address's offset within its region to that region's base for the wanted form. An address
 * outside the regions passes through a conversion unchanged, while the reverse lookup reports
 * failure.
 */
#include "tools/recompiler/code_space.h"

#include <cstdio>

std::string hex8(uint32_t v) {
    char buf[16];
    // Eight digits and the terminator take 9 of the 16 bytes; zero padding keeps the width fixed,
    // so 0x500 gives 00000500.
    snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string hex_literal(uint32_t v) { return "0x" + hex8(v) + "u"; }

CodeSpace CodeSpace::game(uint32_t load_address, uint32_t size) {
    CodeSpace s;
    s.flavor = CodeFlavor::Game;
    s.regions.push_back({load_address, size, load_address, load_address, load_address});
    return s;
}

CodeSpace CodeSpace::bios(const std::string& prefix, uint32_t rom_size, const CopyRegion& kernel,
                          const CopyRegion& shell) {
    constexpr uint32_t kRomKseg1 = 0xBFC00000u, kRomPhys = 0x1FC00000u;
    CodeSpace s;
    s.flavor = CodeFlavor::Bios;
    s.symbol_prefix = prefix;
    const uint32_t kernel_rom = kRomKseg1 + kernel.rom_offset, shell_rom = kRomKseg1 + shell.rom_offset;
    if (kernel.size) {
        s.regions.push_back({kernel_rom, kernel.size, kernel.runtime_base, kernel_rom,
                             kernel.runtime_base & 0x1FFFFFFFu});
    }
    if (shell.size) {
        s.regions.push_back({shell_rom, shell.size, shell.runtime_base, shell_rom, kRomPhys + shell.rom_offset});
    }
    // The whole ROM must come last: it also covers the kernel and shell bytes, and ahead of them
    // it would win the lookup and give copied code its ROM address as run-time address.
    s.regions.push_back({kRomKseg1, rom_size, kRomKseg1, kRomKseg1, kRomPhys});
    return s;
}

const CodeRegion* CodeSpace::region_of_image(uint32_t image) const {
    for (const CodeRegion& r : regions) {
        if (r.holds_image(image)) return &r;
    }
    return nullptr;
}

uint32_t CodeSpace::runtime(uint32_t image) const {
    const CodeRegion* r = region_of_image(image);
    // With image_base 0xBFC10000 and runtime_base 0x500, image 0xBFC10020 has offset 0x20 and runs
    // at 0x520.
    return r ? r->runtime_base + (image - r->image_base) : image;
}

uint32_t CodeSpace::identity(uint32_t image) const {
    const CodeRegion* r = region_of_image(image);
    return r ? r->identity_base + (image - r->image_base) : image;
}

uint32_t CodeSpace::name_address(uint32_t image) const {
    const CodeRegion* r = region_of_image(image);
    return r ? r->name_base + (image - r->image_base) : image;
}

bool CodeSpace::image_of_runtime(uint32_t runtime_address, uint32_t& image) const {
    for (const CodeRegion& r : regions) {
        if (r.holds_runtime(runtime_address)) {
            // The mask drops the segment bits from the difference: with runtime_base 0x80010000,
            // address 0xA0010010 differs by 0x20000010, which leaves offset 0x10. On failure image
            // is not written.
            image = r.image_base + ((runtime_address - r.runtime_base) & 0x1FFFFFFFu);
            return true;
        }
    }
    return false;
}

std::string CodeSpace::function_symbol(uint32_t image) const {
    return symbol_prefix + "func_" + hex8(name_address(image));
}

std::string CodeSpace::thunk_symbol(uint32_t parent_image, uint32_t resume_image) const {
    return function_symbol(parent_image) + "_cont_" + hex8(identity(resume_image));
}

std::string CodeSpace::data_symbol(const std::string& base) const {
    if (symbol_prefix.empty()) return base;
    return symbol_prefix + base;
}
