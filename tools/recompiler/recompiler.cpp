/*
 * Turns a PS-X executable or a BIOS image into generated source files held in memory, and writes
 * such files to disk as a separate step. recompile chooses between two input builders, one joining
 * an executable with its settings and patches, the other checking a BIOS image against its layout.
 * Both bring addresses into the single view the analysis uses, then analyze and emit_program run
 * in that order. Problems that can be skipped collect as warnings in the result, while the others
 * are thrown.
 */
#include "tools/recompiler/recompiler.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cdrom/crc32.h"
#include "config/config_loader.h"
#include "cdrom/psx_sha256.h"

namespace fs = std::filesystem;

AnalysisInput game_input(const ExeImage& exe, const RecompilerSettings& settings, std::vector<std::string>& warnings) {
    AnalysisInput in;
    in.space = CodeSpace::game(exe.load_address, static_cast<uint32_t>(exe.payload.size()));
    in.image.base = exe.load_address;
    in.image.bytes = exe.payload;
    in.entry = exe.entry;
    in.discovery = settings.discovery;
    // Addresses are brought to KSEG0 before the lookup, so 0x00012340 and 0xA0012340 both patch
    // the word at 0x80012340.
    for (const InstructionPatch& p : settings.patches) {
        // Game code is addressed in KSEG0; a patch may name any view of its word.
        const uint32_t at = (p.address & 0x1FFFFFFFu) | 0x80000000u;
        std::string problem;
        // The range is tested first, so a word is read only from an address the image holds.
        if (!in.image.holds_word(at)) {
            problem = "lies outside the executable's code";
        } else if (in.image.original_word(at) != p.expected) {
            problem = "expects " + hex_literal(p.expected) + " but the executable holds " +
                      hex_literal(in.image.original_word(at));
        }
        if (!problem.empty()) {
            const std::string text = "patch '" + p.id + "' at " + hex_literal(p.address) + " " + problem;
            if (settings.strict) throw std::runtime_error(text);
            warnings.push_back(text + "; skipped");
            continue;
        }
        // The image bytes stay as loaded and the new word is kept beside them under its KSEG0
        // address. Of two accepted patches for one word, the later in the list wins.
        in.image.replacements[at] = p.replacement;
    }
    return in;
}

AnalysisInput bios_input(const std::vector<uint8_t>& rom, const BiosLayout& layout, BiosDescriptor& d) {
    if (rom.size() != layout.size) {
        throw std::runtime_error("the image holds " + std::to_string(rom.size()) + " bytes, its layout says " +
                                 std::to_string(layout.size));
    }
    // The word sum below reads four bytes at a time and relies on a whole number of words.
    if ((rom.size() & 3) != 0 || rom.size() > 0x400000) {
        throw std::runtime_error("a BIOS image is whole words of at most 4 MB");
    }
    uint8_t digest[32];
    psx_sha256_compute(rom.data(), rom.size(), digest);
    char hex[65];
    // Each call writes two digits and a terminator that the next call overwrites; the last
    // terminator lands in hex[64], hence 65 bytes.
    for (int k = 0; k < 32; ++k) snprintf(hex + 2 * k, 3, "%02x", digest[k]);
    // This compares text, so the layout's digest has to arrive here in lower case.
    if (layout.sha256 != hex) {
        throw std::runtime_error("the layout belongs to another image (its SHA-256 is " + layout.sha256 +
                                 ", the image's " + hex + ")");
    }

    AnalysisInput in;
    in.space = CodeSpace::bios(layout.symbol_prefix + "_", static_cast<uint32_t>(rom.size()), layout.kernel, layout.shell);
    in.image.base = 0xBFC00000u;
    in.image.bytes = rom;
    // The ROM also holds data: only code reached from the listed functions is translated.
    in.discovery = Discovery::Reachable;
    // The layout lists addresses as the code sees them when it runs, while the analysis works on
    // places in the ROM image. An address that maps to no code stops the run, with its role in the
    // message.
    const auto image_of = [&](uint32_t runtime, const char* what) {
        uint32_t image = 0;
        if (!in.space.image_of_runtime(runtime, image)) {
            throw std::runtime_error(std::string(what) + " " + hex_literal(runtime) + " lies in no code of the image");
        }
        return image;
    };
    in.entry = image_of(layout.reset_entry, "reset entry");
    for (uint32_t f : layout.functions) in.seeds.push_back(image_of(f, "function"));
    in.seeds.push_back(image_of(layout.bev_exception_handler, "exception handler"));
    in.seeds.push_back(image_of(layout.exception_handler, "exception handler"));
    // A shell of size 0 means there is none, and its entry is then not looked up.
    if (layout.shell.size != 0) in.seeds.push_back(image_of(layout.shell_entry, "shell entry"));
    for (uint32_t r : layout.context_restore) {
        const uint32_t image = image_of(r, "context-restore routine");
        in.seeds.push_back(image);
        in.restore_escapes.insert(image);
    }

    // Cleared first because the word sum below adds onto the field, and the descriptor comes from
    // the caller's options.
    d = {};
    d.kernel_ram_lo = layout.kernel_ram_lo;
    d.kernel_ram_hi = layout.kernel_ram_hi;
    d.kernel_rom_offset = layout.kernel.rom_offset;
    // The descriptor holds physical addresses here: a shell running at 0x80030000 is stored as
    // 0x00030000, and a ROM offset of 0x18000 as 0x1FC18000.
    d.shell_lo = layout.shell.runtime_base & 0x1FFFFFFFu;
    d.shell_size = layout.shell.size;
    d.shell_rom = 0x1FC00000u + layout.shell.rom_offset;
    d.shell_entry_phys = layout.shell_entry_phys;
    d.deliver_event_ret = layout.deliver_event_ret;
    d.size = static_cast<uint32_t>(rom.size());
    d.crc32 = crc32_compute(rom.data(), rom.size());
    // Adds up the ROM as little-endian words; the bytes 01 02 00 00 add 0x00000201.
    for (size_t k = 0; k < rom.size(); k += 4) {
        d.wordsum += rom[k] | rom[k + 1] << 8 | rom[k + 2] << 16 | static_cast<uint32_t>(rom[k + 3]) << 24;
    }
    d.sha256 = hex;
    d.image_id = layout.image_id;
    return in;
}

RecompileResult recompile(const RecompileRequest& request) {
    if (!request.bios.empty()) {
        if (request.layout.empty()) throw std::runtime_error("a BIOS image needs its layout file (--layout)");
        RecompileResult result;
        // A copy, since the request is const and bios_input fills in emit.bios, which must happen
        // before emit_program runs.
        EmitOptions emit = request.emit;
        result.input = bios_input(read_binary_file(request.bios), read_bios_layout(request.layout), emit.bios);
        result.analysis = analyze(result.input);
        result.warnings = result.analysis.warnings;
        if (emit.stem.empty()) emit.stem = KestravinV4::derive_out_stem(request.bios.filename().string());
        result.files = emit_program(result.input, result.analysis, emit);
        return result;
    }
    ExeImage exe;
    std::string error;
    if (!read_exe_file(request.exe, exe, error)) throw std::runtime_error(error);

    RecompilerSettings settings;
    if (!request.game_toml.empty()) settings = read_recompiler_settings(request.game_toml);
    // The command line beats game.toml for discovery, for the seed file and, below, for the stem.
    if (request.discovery_given) settings.discovery = request.discovery;
    const fs::path seeds = !request.seeds.empty() ? request.seeds : settings.seeds;

    RecompileResult result;
    result.input = game_input(exe, settings, result.warnings);
    result.seeds_file = seeds;
    if (!seeds.empty()) {
        for (uint32_t s : read_seed_file(seeds)) {
            // Seeds name game addresses in any segment; the code lives in KSEG0.
            result.input.seeds.push_back((s & 0x1FFFFFFFu) | 0x80000000u);
        }
    }
    result.analysis = analyze(result.input);
    // Appended rather than assigned, because game_input may already have left warnings about
    // skipped patches.
    result.warnings.insert(result.warnings.end(), result.analysis.warnings.begin(), result.analysis.warnings.end());

    EmitOptions emit = request.emit;
    if (emit.stem.empty()) emit.stem = settings.out_stem;
    if (emit.stem.empty()) emit.stem = KestravinV4::derive_out_stem(request.exe.filename().string());
    if (emit.stem.empty()) throw std::runtime_error("no output stem: give --stem");
    result.files = emit_program(result.input, result.analysis, emit);
    return result;
}

void write_files(const fs::path& dir, const std::vector<EmittedFile>& files) {
    fs::create_directories(dir);
    for (const EmittedFile& f : files) {
        const fs::path path = dir / f.name;
        {
            // Read in binary so the comparison is byte for byte; the block closes the file before
            // the rename replaces it.
            std::ifstream old(path, std::ios::binary);
            if (old) {
                std::stringstream text;
                text << old.rdbuf();
                if (text.str() == f.text) continue;
            }
        }
        // The temporary file lies in the same folder, so the rename stays within one file system.
        const fs::path temp = path.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << f.text;
            // Closed before the test because buffered data may fail to reach the disk only at this
            // point.
            out.close();
            if (!out) {
                fs::remove(temp);
                throw std::runtime_error("cannot write " + temp.string());
            }
        }
        fs::rename(temp, path);
    }
}
