#include "tools/recompiler/recompiler.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

std::string derive_stem(const std::string& name) {
    if (name.size() >= 4) {
        std::string tail = name.substr(name.size() - 4);
        for (char& c : tail) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (tail == ".exe" || tail == ".bin") return name.substr(0, name.size() - 4);
    }
    return name;
}

AnalysisInput game_input(const ExeImage& exe, const RecompilerSettings& settings, std::vector<std::string>& warnings) {
    AnalysisInput in;
    in.space = CodeSpace::game(exe.load_address, static_cast<uint32_t>(exe.payload.size()));
    in.image.base = exe.load_address;
    in.image.bytes = exe.payload;
    in.entry = exe.entry;
    in.discovery = settings.discovery;
    for (const InstructionPatch& p : settings.patches) {
        // Game code is addressed in KSEG0; a patch may name any view of its word.
        const uint32_t at = (p.address & 0x1FFFFFFFu) | 0x80000000u;
        std::string problem;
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
        in.image.replacements[at] = p.replacement;
    }
    return in;
}

RecompileResult recompile(const RecompileRequest& request) {
    ExeImage exe;
    std::string error;
    if (!read_exe_file(request.exe, exe, error)) throw std::runtime_error(error);

    RecompilerSettings settings;
    if (!request.game_toml.empty()) settings = read_recompiler_settings(request.game_toml);
    if (request.discovery_given) settings.discovery = request.discovery;
    const fs::path seeds = !request.seeds.empty() ? request.seeds : settings.seeds;

    RecompileResult result;
    result.input = game_input(exe, settings, result.warnings);
    if (!seeds.empty()) {
        for (uint32_t s : read_seed_file(seeds)) {
            // Seeds name game addresses in any segment; the code lives in KSEG0.
            result.input.seeds.push_back((s & 0x1FFFFFFFu) | 0x80000000u);
        }
    }
    result.analysis = analyze(result.input);
    result.warnings.insert(result.warnings.end(), result.analysis.warnings.begin(), result.analysis.warnings.end());

    EmitOptions emit = request.emit;
    if (emit.stem.empty()) emit.stem = settings.out_stem;
    if (emit.stem.empty()) emit.stem = derive_stem(request.exe.filename().string());
    if (emit.stem.empty()) throw std::runtime_error("no output stem: give --stem");
    result.files = emit_program(result.input, result.analysis, emit);
    return result;
}

void write_files(const fs::path& dir, const std::vector<EmittedFile>& files) {
    fs::create_directories(dir);
    for (const EmittedFile& f : files) {
        const fs::path path = dir / f.name;
        {
            std::ifstream old(path, std::ios::binary);
            if (old) {
                std::stringstream text;
                text << old.rdbuf();
                if (text.str() == f.text) continue;
            }
        }
        const fs::path temp = path.string() + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << f.text;
            out.close();
            if (!out) {
                fs::remove(temp);
                throw std::runtime_error("cannot write " + temp.string());
            }
        }
        fs::rename(temp, path);
    }
}
