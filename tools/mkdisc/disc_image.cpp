/*
 * Turns a disc description into a .bin and its cue sheet. The volume is laid out first, its
 * sectors are encoded as Form 1 or Form 2, and the audio tracks follow in the same .bin. A running
 * sector count ties the two outputs together: it gives the index times in the sheet, so it has to
 * move on by exactly what was written.
 */
#include "tools/mkdisc/disc_image.h"

#include <cstdio>
#include <fstream>

#include "tools/mkdisc/cd_sector.h"

namespace fs = std::filesystem;

namespace mkdisc {

namespace {

// A position from the start of the .bin, so the 150 frames of an absolute disc time are not added:
// 12345 frames give 02:44:45.
std::string cue_time(uint32_t frames)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%02u:%02u:%02u", frames / 4500, (frames / 75) % 60, frames % 75);
    return text;
}

} // namespace

std::vector<uint8_t> encode_data_track(const Volume& volume)
{
    std::vector<uint8_t> raw(size_t{volume.sector_count} * kRawSector);
    for (uint32_t lba = 0; lba < volume.sector_count; ++lba) {
        // Slots count from 1, so that 0 can mean a Form 1 sector; slot 3 is at index 2 of
        // form2_data.
        const uint32_t slot = lba < volume.form2_slot.size() ? volume.form2_slot[lba] : 0;
        if (slot != 0) {
            cd_encode_mode2_form2(lba, volume.form2_data.data() + size_t{slot - 1} * kForm2FileSector,
                                  raw.data() + size_t{lba} * kRawSector);
            continue;
        }
        cd_encode_mode2_form1(lba, volume.user_data.data() + size_t{lba} * kUserData, volume.submodes[lba],
                              raw.data() + size_t{lba} * kRawSector);
    }
    return raw;
}

std::string system_cnf_text(const std::string& boot_name)
{
    return "BOOT = cdrom:\\" + boot_name + ";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n";
}

bool write_disc(const DiscSpec& spec, const fs::path& cue_path, std::string& error)
{
    Volume volume;
    // Runs before any file is opened, so a rejected volume leaves an existing image as it was.
    if (!build_volume(spec.volume, volume, error)) {
        return false;
    }
    const std::vector<uint8_t> data = encode_data_track(volume);

    fs::path bin_path = cue_path;
    bin_path.replace_extension(".bin");
    std::ofstream bin(bin_path, std::ios::binary | std::ios::trunc);
    if (!bin) {
        error = "cannot write " + bin_path.string();
        return false;
    }
    bin.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

    std::string cue = "FILE \"" + bin_path.filename().string() + "\" BINARY\n";
    cue += "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    uint32_t lba = volume.sector_count;
    int track = 2;
    for (const std::vector<uint8_t>& audio : spec.audio_tracks) {
        const uint32_t pregap = lba;
        const uint32_t start = pregap + kAudioPregapSectors;
        const std::vector<uint8_t> silence(size_t{kAudioPregapSectors} * kRawSector, 0);
        bin.write(reinterpret_cast<const char*>(silence.data()), static_cast<std::streamsize>(silence.size()));
        std::vector<uint8_t> pcm = audio;
        // Rounds up to whole sectors with silence: 2353 bytes become 4704. An empty track stays
        // empty here and gets its one sector below.
        pcm.resize((pcm.size() + kRawSector - 1) / kRawSector * kRawSector, 0);
        if (pcm.empty()) {
            pcm.resize(kRawSector, 0);
        }
        bin.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size()));
        char number[16];
        std::snprintf(number, sizeof(number), "%02d", track++);
        cue += std::string("  TRACK ") + number + " AUDIO\n    INDEX 00 " + cue_time(pregap) + "\n    INDEX 01 " +
               cue_time(start) + "\n";
        lba = start + static_cast<uint32_t>(pcm.size() / kRawSector);
    }
    bin.close();
    // A failed write leaves the stream in its error state, so this one test after closing covers
    // the writes above too.
    if (!bin) {
        error = "cannot write " + bin_path.string();
        return false;
    }

    std::ofstream sheet(cue_path, std::ios::binary | std::ios::trunc);
    sheet << cue;
    sheet.close();
    if (!sheet) {
        error = "cannot write " + cue_path.string();
        return false;
    }
    return true;
}

} // namespace mkdisc
