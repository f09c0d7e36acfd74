// mkdisc: makes a console disc image (.bin + .cue) from files.
//
//   mkdisc --out DISC.cue [--volume ID] [--exe FILE [--boot NAME]] [--system-cnf FILE]
//          [--audio PCM ...] [--file DISC/PATH=FILE ...] [--xa DISC/PATH=FILE ...]
//
// --exe places the executable in the root as NAME (default PSX.EXE) and, unless --system-cnf
// gives one, writes a SYSTEM.CNF that boots it. Each --audio adds a CD-DA track from raw 16-bit
// stereo PCM, in the order given. Each --xa places a Mode 2 Form 2 file (XA audio) made of
// 2336-byte sectors, each with its subheader (as tools/mkdisc's XA encoder writes them).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/mkdisc/disc_image.h"

namespace {

bool read_file(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

int usage()
{
    std::fprintf(stderr,
                 "usage: mkdisc --out DISC.cue [--volume ID] [--exe FILE [--boot NAME]] [--system-cnf FILE]\n"
                 "              [--audio PCM ...] [--file DISC/PATH=FILE ...] [--xa DISC/PATH=FILE ...]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    mkdisc::DiscSpec spec;
    std::string out;
    std::string exe;
    std::string boot = "PSX.EXE";
    std::string system_cnf;
    std::vector<std::string> audio;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> xa_files;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const std::string value = argv[++i];
        if (arg == "--out") {
            out = value;
        } else if (arg == "--volume") {
            spec.volume.volume_id = value;
        } else if (arg == "--exe") {
            exe = value;
        } else if (arg == "--boot") {
            boot = value;
        } else if (arg == "--system-cnf") {
            system_cnf = value;
        } else if (arg == "--audio") {
            audio.push_back(value);
        } else if (arg == "--file" || arg == "--xa") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                return usage();
            }
            (arg == "--xa" ? xa_files : files).emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return usage();
        }
    }
    if (out.empty()) {
        return usage();
    }

    auto add = [&](const std::string& disc_path, const std::string& source, bool form2 = false) {
        mkdisc::VolumeFile f;
        f.disc_path = disc_path;
        f.form2 = form2;
        if (!read_file(source, f.data)) {
            std::fprintf(stderr, "mkdisc: cannot read %s\n", source.c_str());
            return false;
        }
        spec.volume.files.push_back(std::move(f));
        return true;
    };
    if (!exe.empty() && !add(boot, exe)) {
        return 1;
    }
    if (!system_cnf.empty()) {
        if (!add("SYSTEM.CNF", system_cnf)) {
            return 1;
        }
    } else if (!exe.empty()) {
        const std::string text = mkdisc::system_cnf_text(boot);
        spec.volume.files.push_back({"SYSTEM.CNF", std::vector<uint8_t>(text.begin(), text.end())});
    }
    for (const auto& [disc_path, source] : files) {
        if (!add(disc_path, source)) {
            return 1;
        }
    }
    for (const auto& [disc_path, source] : xa_files) {
        if (!add(disc_path, source, true)) {
            return 1;
        }
    }
    for (const std::string& pcm : audio) {
        spec.audio_tracks.emplace_back();
        if (!read_file(pcm, spec.audio_tracks.back())) {
            std::fprintf(stderr, "mkdisc: cannot read %s\n", pcm.c_str());
            return 1;
        }
    }

    std::string error;
    if (!mkdisc::write_disc(spec, out, error)) {
        std::fprintf(stderr, "mkdisc: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
