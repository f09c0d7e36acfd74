/*
 * Fills one record with what can be learned about a disc image before it runs. identify_disc
 * resolves the given path, mounts the result through ISOReader to fingerprint the track layout,
 * then examines the data track, through a second reader for a CHD and as a plain file stream
 * otherwise. Both ways look for the volume descriptor in sector 16, scan the start of the disc for
 * a boot serial, derive the region and, on request, run a CRC over the image. Netplay requirements
 * are judged last, since they compare against the track facts gathered earlier.
 */
#include "cdrom/disc_identity.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include "cdrom/cue_sheet.h"
#include "cdrom/crc32.h"
#include "cdrom/disc_path.h"
#include "cdrom/iso_reader.h"
#include "cdrom/psx_sha256.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

// 16 * 2352 + 24 = 37656.
constexpr uint64_t kRawProbeOffset = 37656;     // sector 16 of raw sectors, user data at byte 24
// 16 * 2048 = 32768; here the user data starts with the sector itself.
constexpr uint64_t kUserProbeOffset = 32768;    // sector 16 of 2048-byte sectors
constexpr uint64_t kScanBytes = 16u << 20;
// 8192 sectors of 2048 user bytes make 16 MiB, the same number of bytes as kScanBytes allows for a
// plain file.
constexpr uint32_t kChdScanSectors = 8192;
constexpr size_t kCrcChunk = 1u << 20;

// ASCII only and independent of the locale. Unlike std::isalpha it also accepts bytes of 0x80 and
// above, which are negative where char is signed, so image bytes can be passed as they are.
bool is_alpha(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Type 1, the identifier CD001 and version 1 must all match. The caller hands over the start of
// the user data, with at least seven readable bytes.
bool is_descriptor(const uint8_t* sector)
{
    return sector[0] == 0x01 && std::memcmp(sector + 1, "CD001", 5) == 0 && sector[6] == 0x01;
}

// The identifier is a field of 32 bytes at offset 40, padded with blanks. Just the trailing
// padding is cut, so "MY GAME" followed by spaces keeps its inner space, and a field of nothing
// but blanks gives an empty string.
std::string volume_id_of(const uint8_t* sector)
{
    std::string id(reinterpret_cast<const char*>(sector + 40), 32);
    const size_t last = id.find_last_not_of(" \t");
    id.erase(last == std::string::npos ? 0 : last + 1);
    return id;
}

// Finds the first CDROM: key, in any case, that is followed by a boot name of serial form, and
// returns it as four letters, a dash and five digits: cdrom:\SLUS_012.34;1 gives SLUS-01234. A key
// followed by another name, such as MAIN.EXE, is passed over and the search goes on one byte
// later. The result is empty when nothing fits.
std::string scan_boot_serial(const std::vector<uint8_t>& bytes)
{
    const size_t n = bytes.size();
    if (n < 7) {
        return {};
    }
    static const char kKey[] = "CDROM:";
    // pos + 6 < n leaves room for the six key bytes and at least one byte of name, so bytes[pos +
    // k] stays in range.
    for (size_t pos = 0; pos + 6 < n; ++pos) {
        bool hit = true;
        for (size_t k = 0; k < 6 && hit; ++k) {
            hit = ascii_upper(static_cast<char>(bytes[pos + k])) == kKey[k];
        }
        if (!hit) {
            continue;
        }
        size_t p = pos + 6;
        while (p < n && (bytes[p] == '\\' || bytes[p] == '/')) {
            ++p;
        }
        std::string token;
        // Blanks, line ends, NUL and the semicolon before the version number end the name. The
        // length limit stops a key that turns up in binary data from gathering a long run of
        // bytes.
        while (p < n && token.size() < 33) {
            const char c = static_cast<char>(bytes[p]);
            if (c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') {
                break;
            }
            token += c;
            ++p;
        }
        // A name inside a folder is reduced to its last component, so the folder's letters cannot
        // mix with the serial.
        const size_t sep = token.find_last_of("\\/");
        if (sep != std::string::npos) {
            token.erase(0, sep + 1);
        }
        std::string kept;
        for (char c : token) {
            if (is_alpha(c) || is_digit(c)) {
                kept += ascii_upper(c);
            }
        }
        // The separators are gone by now, so SLUS_012.34 is tested as SLUS01234. The first nine
        // characters decide and any that follow are ignored.
        if (kept.size() >= 9 && std::all_of(kept.begin(), kept.begin() + 4, is_alpha) &&
            std::all_of(kept.begin() + 4, kept.begin() + 9, is_digit)) {
            return kept.substr(0, 4) + "-" + kept.substr(4, 5);
        }
    }
    return {};
}

// Looks at the first four characters alone, in any case. A prefix that is too short or not in the
// table gives an empty region.
std::string region_from_serial(const std::string& serial)
{
    if (serial.size() < 4) {
        return {};
    }
    const std::string prefix = ascii_upper(serial.substr(0, 4));
    static const struct {
        const char* prefix;
        const char* region;
    } kRegions[] = {
        {"SCUS", "NTSC-U"}, {"SLUS", "NTSC-U"}, {"LSP9", "NTSC-U"},
        {"SCES", "PAL"},    {"SLES", "PAL"},    {"SCED", "PAL"},    {"SLED", "PAL"},
        {"SCPS", "NTSC-J"}, {"SLPS", "NTSC-J"}, {"SLPM", "NTSC-J"}, {"SCPM", "NTSC-J"}, {"ESPM", "NTSC-J"},
    };
    for (const auto& r : kRegions) {
        if (prefix == r.prefix) {
            return r.region;
        }
    }
    return {};
}

bool contains(const std::vector<uint8_t>& bytes, const std::string& needle)
{
    // std::search finds an empty needle at once, which would count as a match in any image that
    // holds bytes.
    if (needle.empty()) {
        return false;
    }
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

void derive_region(DiscIdentity& id, const std::string& expected_serial)
{
    // The serial read from the disc takes precedence; the expected one stands in only when the
    // scan found none or did not run.
    id.region = region_from_serial(id.serial.empty() ? expected_serial : id.serial);
}

void identify_buffer(DiscIdentity& id, const std::vector<uint8_t>& bytes, const std::string& expected_serial)
{
    id.serial = scan_boot_serial(bytes);
    if (id.serial_expected) {
        const std::string u = ascii_upper(expected_serial);
        std::string alt = u;
        // The boot file of SLUS-01234 is named SLUS_012.34 on the disc, so both spellings are
        // searched for. A serial of any other layout leaves alt equal to u, and the second search
        // then adds nothing.
        if (u.size() == 10 && u[4] == '-') {
            alt = u.substr(0, 4) + "_" + u.substr(5, 3) + "." + u.substr(8, 2);
        }
        // The byte searches can succeed without a boot line. The comparison with id.serial covers
        // a name in lower case, which they miss but the scan has already normalised.
        id.serial_match = contains(bytes, u) || contains(bytes, alt) || (!id.serial.empty() && id.serial == u);
    }
    derive_region(id, expected_serial);
}

std::string hex(const uint8_t* d, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[d[i] >> 4];
        s += kDigits[d[i] & 15];
    }
    return s;
}

// Mounts the image just to read its track layout. On failure toc_available stays false and the
// reader's own reason is preferred over the general text, which serves when the reader gave none.
void inspect_toc(DiscIdentity& id, const fs::path& mount_path)
{
    PS1::ISOReader reader;
    if (!reader.Open(mount_path.string())) {
        id.message = !reader.LastError().empty()
                         ? reader.LastError()
                         : "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    id.toc_available = true;
    id.track_count = static_cast<int32_t>(reader.TrackCount());
    if (id.track_count <= 0) {
        id.track_count = 1;
    }
    id.leadout_lba = reader.GetSectorCount();
    // The fingerprint is the digest of exactly this text. A change to its wording, order or
    // separators changes the result for every disc, so required fingerprints stored elsewhere
    // would stop matching.
    std::string text = "kestravin-toc-v1\n";
    text += "tracks=" + std::to_string(id.track_count) + "\n";
    text += "leadout=" + std::to_string(id.leadout_lba) + "\n";
    for (int32_t n = 1; n <= id.track_count; ++n) {
        text += "t=" + std::to_string(n) + ",a=" + (reader.TrackIsAudio(n) ? "1" : "0") +
                ",start=" + std::to_string(reader.TrackStartLBA(n)) +
                ",pregap=" + std::to_string(reader.TrackPregapLBA(n)) + "\n";
    }
    uint8_t digest[32];
    psx_sha256_compute(text.data(), text.size(), digest);
    id.toc_fingerprint = hex(digest, sizeof(digest));
}

// Goes through ISOReader because a CHD keeps its sectors in compressed hunks, which cannot be
// probed at fixed file offsets. Each failure leaves a message and keeps the facts already
// recorded, so opened can be true with iso_header false.
void identify_chd(DiscIdentity& id, const fs::path& mount_path, const std::string& expected_serial,
                  uint32_t expected_crc, bool check_crc, bool compute_crc)
{
    PS1::ISOReader reader;
    if (!reader.Open(mount_path.string())) {
        id.message = "Could not open or decode the CHD disc image.";
        return;
    }
    id.opened = true;
    uint8_t sector[PS1::ISOReader::kUserSectorSize];
    if (!reader.ReadSector(16, sector) || !is_descriptor(sector)) {
        id.message = "No ISO9660 CD001 header was found in the CHD data track.";
        derive_region(id, expected_serial);
        return;
    }
    id.iso_header = true;
    id.volume_id = volume_id_of(sector);

    // A short disc ends the scan at its last sector. One unreadable sector discards the whole
    // scan, so no serial is reported from part of the data.
    const uint32_t count = std::min(reader.GetSectorCount(), kChdScanSectors);
    std::vector<uint8_t> scan(size_t{count} * PS1::ISOReader::kUserSectorSize, 0);
    bool scanned = true;
    for (uint32_t i = 0; i < count && scanned; ++i) {
        scanned = reader.ReadSector(i, scan.data() + size_t{i} * PS1::ISOReader::kUserSectorSize);
    }
    if (scanned) {
        identify_buffer(id, scan, expected_serial);
    } else {
        id.message = "The CHD header is present, but its data track could not be scanned.";
        derive_region(id, expected_serial);
    }

    // The CRC covers the decoded raw sectors in LBA order, so it differs from a CRC of the .chd
    // file itself. The running value starts at all ones and is inverted at the end, as is usual
    // for CRC-32.
    if (compute_crc) {
        uint32_t crc = 0xFFFFFFFFu;
        uint8_t raw[PS1::ISOReader::kRawSectorSize];
        const uint32_t total = reader.GetSectorCount();
        for (uint32_t lba = 0; lba < total; ++lba) {
            if (!reader.ReadRawSector(lba, raw)) {
                id.crc_computed = false;
                id.message = "The CHD opened, but a raw sector could not be decoded.";
                return;
            }
            crc = crc32_update(crc, raw, sizeof(raw));
        }
        id.image_crc32 = ~crc;
        id.crc_computed = true;
        id.crc_match = check_crc && id.image_crc32 == expected_crc;
    }
}

void identify_file(DiscIdentity& id, const DiscPathResolution& r, const std::string& expected_serial,
                   uint32_t expected_crc, bool check_crc, bool compute_crc)
{
    if (r.refused) {
        id.message = r.note;
        return;
    }
    // Only a regular file is opened: a FIFO under an image's name would block the launch.
    const bool regular = names_regular_file(r.data_path);
    std::ifstream in;
    if (regular) {
        in.open(r.data_path, std::ios::binary);
    }
    if (!in.is_open()) {
        id.message = !r.note.empty() ? r.note : "Could not open the disc image or its CUE-referenced BIN file.";
        return;
    }
    id.opened = true;
    // tellg gives -1 on failure. That counts as size 0, so both size tests below fail and the
    // image is reported as having no header.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    const uint64_t size = end > 0 ? static_cast<uint64_t>(end) : 0;

    uint8_t probe[PS1::ISOReader::kUserSectorSize];
    bool found = false;
    // The raw layout is tried first and needs 37656 + 2048 = 39704 bytes. The layout of 2048-byte
    // sectors is tried when the file is too short for that or no descriptor was there.
    if (size >= kRawProbeOffset + sizeof(probe)) {
        found = PS1::read_stream_at(in, kRawProbeOffset, probe, sizeof(probe)) && is_descriptor(probe);
    }
    if (!found && size >= kUserProbeOffset + sizeof(probe)) {
        found = PS1::read_stream_at(in, kUserProbeOffset, probe, sizeof(probe)) && is_descriptor(probe);
    }
    if (!found) {
        id.message = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        derive_region(id, expected_serial);
        return;
    }
    id.iso_header = true;
    id.volume_id = volume_id_of(probe);

    std::vector<uint8_t> scan(static_cast<size_t>(std::min(size, kScanBytes)));
    if (PS1::read_stream_at(in, 0, scan.data(), scan.size())) {
        identify_buffer(id, scan, expected_serial);
    } else {
        id.message = "The ISO header is present, but the image could not be scanned.";
        derive_region(id, expected_serial);
    }

    if (compute_crc) {
        std::vector<uint8_t> chunk(kCrcChunk);
        uint32_t crc = 0xFFFFFFFFu;
        uint64_t total = 0;
        in.clear();
        in.seekg(0);
        // The last read usually falls short and puts the stream in a failed state, but gcount
        // still tells how many bytes arrived, so the tail is added before the loop ends.
        while (in) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const std::streamsize got = in.gcount();
            if (got <= 0) {
                break;
            }
            crc = crc32_update(crc, chunk.data(), static_cast<size_t>(got));
            total += static_cast<uint64_t>(got);
        }
        // A CRC over part of the image would be a wrong answer given as a right one.
        if (total == size) {
            id.image_crc32 = ~crc;
            id.crc_computed = true;
            // Without check_crc the value is still stored, but crc_match stays false.
            id.crc_match = check_crc && id.image_crc32 == expected_crc;
        }
    }
}

} // namespace

DiscIdentity identify_disc(const fs::path& image_path, const std::string& expected_serial, uint32_t expected_crc,
                           bool check_crc, bool compute_crc, const std::optional<NetplayDiscExpect>& netplay_expect)
{
    DiscIdentity id;
    id.serial_expected = !expected_serial.empty();
    id.crc_expected = check_crc;
    const DiscPathResolution r = resolve_disc_path(image_path);
    id.mounts_cue = r.mounts_cue;
    id.fell_back = r.fell_back;
    id.redirected = r.redirected;

    // The layout comes before the contents, so a message from the second step replaces one from
    // the first.
    inspect_toc(id, r.mount_path);
    if (path_has_extension_ci(r.mount_path, ".chd")) {
        identify_chd(id, r.mount_path, expected_serial, expected_crc, check_crc, compute_crc);
    } else {
        identify_file(id, r, expected_serial, expected_crc, check_crc, compute_crc);
    }
    if (netplay_expect) {
        apply_netplay_disc_expect(id, *netplay_expect);
    }
    return id;
}

// The first check that fails supplies the message and the rest are skipped. The verdict is read
// off that message afterwards, so a new check must write a text to count as a failure. The TOC
// fields and the mount flags must be filled in beforehand. Calling it again judges afresh.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect)
{
    id.netplay_ok = true;
    id.netplay_message.clear();
    char text[160];
    if (!id.toc_available) {
        id.netplay_message = "Disc TOC could not be opened for netplay.";
    } else if (expect.require_cue && (id.fell_back || !id.mounts_cue)) {
        id.netplay_message = "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.";
    } else if (expect.required_tracks > 0 && expect.required_tracks != id.track_count) {
        std::snprintf(text, sizeof(text),
                      "Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                      static_cast<int>(id.track_count), static_cast<int>(expect.required_tracks));
        id.netplay_message = text;
    } else if (expect.check_leadout && id.leadout_lba != expect.required_leadout_lba) {
        std::snprintf(text, sizeof(text), "Disc lead-out LBA %u != required %u.",
                      static_cast<unsigned>(id.leadout_lba), static_cast<unsigned>(expect.required_leadout_lba));
        id.netplay_message = text;
    } else if (!expect.required_disc_fp.empty() && expect.required_disc_fp != id.toc_fingerprint) {
        id.netplay_message = "Disc TOC fingerprint does not match this build's required dump.";
    }
    id.netplay_ok = id.netplay_message.empty();
}

} // namespace KestravinV4
