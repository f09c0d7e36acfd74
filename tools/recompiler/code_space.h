// Where translated code lies, where the guest runs it, and what its addresses and symbols are
// called. Every address the analysis handles is an image address (where the bytes are); the forms
// the generated code uses are derived here and nowhere else, so code copied to another place at
// run time (as parts of a BIOS are) only adds regions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Game code and BIOS code differ in a handful of generated forms; the flavour selects them.
enum class CodeFlavor { Game, Bios };

struct CodeRegion {
    uint32_t image_base = 0;     // first image address of the region
    uint32_t size = 0;           // bytes
    uint32_t runtime_base = 0;   // where the guest executes it: links, jump targets, fetches
    uint32_t identity_base = 0;  // resume keys, PCs reported by traps, system calls and stores
    uint32_t name_base = 0;      // symbol names and the entry mark

    bool holds_image(uint32_t a) const { return a - image_base < size; }
    // Any segment view of the run-time address: KSEG0, KSEG1 and KUSEG reach the same code.
    bool holds_runtime(uint32_t a) const { return ((a - runtime_base) & 0x1FFFFFFFu) < size; }
};

// A stretch of ROM that the BIOS copies to RAM and runs there.
struct CopyRegion {
    uint32_t rom_offset = 0;  // where the bytes lie in the image
    uint32_t size = 0;
    uint32_t runtime_base = 0;  // where they run: physical for the kernel, KSEG0 for the shell
};

class CodeSpace {
public:
    CodeFlavor flavor = CodeFlavor::Game;
    std::string symbol_prefix;  // prepended to every generated symbol ("" for the game)
    std::vector<CodeRegion> regions;

    // The game: one region that runs where it was loaded, every form the KSEG0 address.
    static CodeSpace game(uint32_t load_address, uint32_t size);
    // A BIOS ROM of rom_size bytes at 0xBFC00000 whose kernel and shell run from RAM copies. ROM
    // code runs at its KSEG1 address and is named by its physical one. Copied code runs at the
    // copy; its identities stay the KSEG1 ROM address; the kernel is named by its physical RAM
    // address, the shell by its physical ROM address.
    static CodeSpace bios(const std::string& prefix, uint32_t rom_size, const CopyRegion& kernel,
                          const CopyRegion& shell);

    // Regions may overlap in the image (the ROM holds the copies); the first match wins.
    const CodeRegion* region_of_image(uint32_t image) const;
    bool holds(uint32_t image) const { return region_of_image(image) != nullptr; }

    uint32_t runtime(uint32_t image) const;
    uint32_t identity(uint32_t image) const;
    uint32_t name_address(uint32_t image) const;
    // Physical address of the code as the dispatcher keys it (name form, low 29 bits).
    uint32_t physical(uint32_t image) const { return name_address(image) & 0x1FFFFFFFu; }
    // Image address of a run-time address (a J/JAL target or a link value); false when no region
    // runs code there.
    bool image_of_runtime(uint32_t runtime_address, uint32_t& image) const;

    // Instruction-cache lines are those of the image address.
    static bool starts_cache_line(uint32_t image) { return (image & 15u) == 0; }

    // "func_8001242C" for the game, prefix + "func_" + the name form otherwise.
    std::string function_symbol(uint32_t image) const;
    // A BIOS continuation thunk: the parent's name + "_cont_" + the resume key.
    std::string thunk_symbol(uint32_t parent_image, uint32_t resume_image) const;
    // Tables and other per-image symbols: "k_psx_game_dispatch" and the like.
    std::string data_symbol(const std::string& base) const;
};

std::string hex8(uint32_t v);  // eight upper-case hexadecimal digits
std::string hex_literal(uint32_t v);  // "0x8001242Cu"
