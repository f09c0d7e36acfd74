// Writes the C++ of a translated program: one native function per guest function, the dispatch
// tables with their code ranges, the image the text guard compares against, and the static
// constructor that declares continuation-passing mode.
#pragma once

#include <string>
#include <vector>

#include "tools/recompiler/analysis.h"

// What a BIOS image's descriptor and dispatcher record besides the code: its windows and the
// digests of the image file.
struct BiosDescriptor {
    uint32_t kernel_ram_lo = 0, kernel_ram_hi = 0;  // physical RAM window of the kernel, end exclusive
    uint32_t kernel_rom_offset = 0;                 // where the kernel's copy lies in the image
    uint32_t shell_lo = 0, shell_size = 0;          // physical RAM window of the shell
    uint32_t shell_rom = 0;                         // physical ROM address of the shell's copy
    uint32_t shell_entry_phys = 0;                  // 0 = none
    uint32_t deliver_event_ret = 0;                 // 0 = none
    uint32_t size = 0, crc32 = 0, wordsum = 0;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::string image_id;
};

struct EmitOptions {
    std::string stem;        // file-name stem of the outputs
    std::string name_space;  // empty: the global namespace
    int units = 1;           // function units, >= 1
    BiosDescriptor bios;     // BIOS code only
};

struct EmittedFile {
    std::string name;  // file name, no directory
    std::string text;
};

// The files, in this order: <stem>_decls.h, <stem>_dispatch.cpp, <stem>_text.cpp (game only),
// then <stem>_unit0.cpp ... <stem>_unit<units-1>.cpp (some may hold no function).
std::vector<EmittedFile> emit_program(const AnalysisInput& in, const Analysis& a, const EmitOptions& options);

// The body of one function (used by the unit writer, and by tests that look at one form).
std::string emit_function(const AnalysisInput& in, const Analysis& a, const FunctionInfo& f);
