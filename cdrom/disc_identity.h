// Identification of a disc image before the game runs: can it be opened, does it hold an
// ISO 9660 data track, which serial does it boot, which region, and a fingerprint of its table
// of contents. Problems are told through the record; the call itself never fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace KestravinV4 {

struct DiscIdentity {
    bool opened = false;
    bool iso_header = false;
    std::string volume_id;
    std::string serial;             // "ABCD-12345", empty when none was found
    std::string region;             // "NTSC-U", "NTSC-J", "PAL" or empty
    bool serial_expected = false;
    bool serial_match = false;
    bool crc_computed = false;
    uint32_t image_crc32 = 0;
    bool crc_expected = false;
    bool crc_match = false;
    bool mounts_cue = false;
    bool fell_back = false;
    bool redirected = false;
    bool toc_available = false;
    int32_t track_count = 0;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;    // 64 lowercase hex digits
    bool netplay_ok = true;
    std::string netplay_message;
    std::string message;            // the last problem met; empty when there was none
};

struct NetplayDiscExpect {
    bool require_cue = false;
    int32_t required_tracks = 0;    // 0 or less: any
    bool check_leadout = false;
    uint32_t required_leadout_lba = 0;
    std::string required_disc_fp;   // empty: not checked
};

DiscIdentity identify_disc(const std::filesystem::path& image_path, const std::string& expected_serial,
                           uint32_t expected_crc, bool check_crc, bool compute_crc,
                           const std::optional<NetplayDiscExpect>& netplay_expect = std::nullopt);

void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& expect);

} // namespace KestravinV4
