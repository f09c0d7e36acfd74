// The demo disc with its executable changed after the build: every nop of the demo's code becomes
// another instruction that does nothing (addu zero, zero, zero), so the program behaves the same
// but its bytes are no longer the compiled ones and it runs through the interpreter; or the disc
// with the executable as built. Its settings file asks for the frames given. Needs the disc tool's
// library (mkdisc_lib).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/changed_code.h"
#include "tests/support/elf_symbols.h"
#include "tools/mkdisc/disc_image.h"

namespace demo_test {

struct DemoFiles {
    std::string exe, elf, data, boot;  // PS-X EXE, its ELF, the data file, the boot file's name
    std::string picture;               // the MDEC picture file
    std::string sounds;                // the sound bank
    uint32_t frames;                   // the scene's frames, for its settings file
    std::string cdda, xa;              // the CD-DA track's PCM, the XA stream's Form 2 sectors
    std::string overlay;               // the overlay's image
};

// The demo as the build made it; the test program defines where its files are.
inline DemoFiles built_demo_files()
{
    return {DEMO_EXE, DEMO_ELF, DEMO_DATA, DEMO_BOOT, DEMO_PICTURE, DEMO_SOUNDS, DEMO_FRAMES, DEMO_CDDA, DEMO_XA, DEMO_OVERLAY};
}

// The demo's disc with `exe` as its executable, as `cue` (with its .bin beside it). False with
// `error` set when it could not be made.
inline bool write_demo_disc(const DemoFiles& demo, const std::vector<uint8_t>& exe, const std::filesystem::path& cue,
                            std::string& error)
{
    mkdisc::DiscSpec spec;
    spec.volume.volume_id = "KESTRAVIN_DEMO";
    const std::string cnf = mkdisc::system_cnf_text(demo.boot);
    const std::string settings = "frames " + std::to_string(demo.frames) + "\n";
    spec.volume.files = {{demo.boot, exe},
                         {"SYSTEM.CNF", std::vector<uint8_t>(cnf.begin(), cnf.end())},
                         {"DATA/RECORDS.DAT", read_binary(demo.data)},
                         {"DATA/SETTINGS.TXT", std::vector<uint8_t>(settings.begin(), settings.end())},
                         {"DATA/PICTURE.MDC", read_binary(demo.picture)},
                         {"DATA/SOUNDS.VB", read_binary(demo.sounds)},
                         {"DATA/OVERLAY.BIN", read_binary(demo.overlay)},
                         {"DATA/STREAM.XA", read_binary(demo.xa), true}};
    spec.audio_tracks = {read_binary(demo.cdda)};
    return mkdisc::write_disc(spec, cue, error);
}

// Writes the changed disc as `cue` (with its .bin beside it); the number of words changed, 0 with
// `error` set when the disc could not be made.
inline uint32_t write_changed_demo_disc(const DemoFiles& demo, const std::filesystem::path& cue, std::string& error)
{
    std::vector<uint8_t> exe = read_binary(demo.exe);
    const uint32_t changed = change_nops_in_text(exe, read_binary(demo.elf));
    if (changed == 0) {
        error = "the demo's executable or its .text section is missing";
        return 0;
    }
    return write_demo_disc(demo, exe, cue, error) ? changed : 0;
}

}  // namespace demo_test
