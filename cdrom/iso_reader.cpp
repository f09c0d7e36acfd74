/*
 * Presents a disc image as a run of sectors numbered by LBA, with a track table and read access to
 * its ISO 9660 files. Open fills either segments_, one per image file laid end to end, or chd_,
 * and both ways finish in FinishMount. ReadSector and ReadRawSector hide which of the two is in
 * use, and the directory and file methods are built on ReadSector alone. The reads move stream
 * positions and replace the cached hunk, so one reader must not be shared between threads without
 * a lock.
 */
#include "cdrom/iso_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cdrom/cdrom_internal.h"
#include "cdrom/chd_file.h"
#include "cdrom/cue_sheet.h"

namespace fs = std::filesystem;

namespace PS1 {

namespace {

constexpr uint32_t kFramesPerSecond = 75;
// 60 * 75 = 4500.
constexpr uint32_t kFramesPerMinute = 4500;
constexpr uint32_t kLeadInFrames = 150;      // LBA 0 is absolute time 00:02:00
constexpr uint32_t kRawUserOffset = 24;      // mode 2 form 1: after sync, header and subheader

constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Put together byte by byte, so neither the host's byte order nor the alignment of p matters.
// Widening before the shift keeps a high top byte out of the sign bit of an int.
uint32_t read_le32(const uint8_t* p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

// Reads exactly `size` bytes or reports false; a short read may still have changed the buffer. The
// error flags are cleared on entry because an earlier read past the end would make the seek fail,
// and on the way out so that one bad sector does not spoil the next read.
bool read_stream_at(std::ifstream& in, uint64_t offset, uint8_t* buffer, size_t size)
{
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) {
        in.clear();
        return false;
    }
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    const bool ok = in.gcount() == static_cast<std::streamsize>(size);
    in.clear();
    return ok;
}

ISOReader::ISOReader() = default;

ISOReader::~ISOReader()
{
    Close();
}

ISOReader::ISOReader(ISOReader&& other) noexcept
{
    *this = std::move(other);
}

// The moved-from reader ends up closed, not half open with its streams gone.
ISOReader& ISOReader::operator=(ISOReader&& other) noexcept
{
    if (this != &other) {
        Close();
        open_ = std::exchange(other.open_, false);
        volume_id_ = std::move(other.volume_id_);
        bin_path_ = std::move(other.bin_path_);
        root_lba_ = std::exchange(other.root_lba_, 0);
        root_size_ = std::exchange(other.root_size_, 0);
        tracks_ = std::move(other.tracks_);
        // A plain copy of the slot array; other.Close() below clears the source's.
        track_slot_ = other.track_slot_;
        segments_ = std::move(other.segments_);
        chd_ = std::move(other.chd_);
        error_ = std::move(other.error_);
        other.Close();
    }
    return *this;
}

// Any earlier image is closed first, even when the new one then fails to open. On failure the
// second Close drops half-built tables but leaves error_, so LastError can still give the reason.
bool ISOReader::Open(const std::string& path)
{
    Close();
    error_.clear();
    try {
        if (OpenImage(path)) {
            return true;
        }
    } catch (...) {
        // Out of memory while building the tables: report it like any other failed mount.
    }
    Close();
    return false;
}

// Builds one segment per image file and, for a cue sheet, the track table from its entries. An
// image without a sheet is treated as a list of one file. A false return may leave the tables half
// filled; Open clears them.
bool ISOReader::OpenImage(const std::string& path)
{
    const fs::path image(path);
    std::error_code ec;
    const fs::file_status st = fs::status(image, ec);
    if (ec || !fs::exists(st)) {
        return false;
    }
    if (KestravinV4::path_has_extension_ci(image, ".chd")) {
        return OpenChd(path);
    }

    std::vector<std::string> files;
    std::vector<KestravinV4::CueTrack> cue_tracks;
    if (KestravinV4::path_has_extension_ci(image, ".cue")) {
        KestravinV4::CueSheet sheet = KestravinV4::parse_cue_sheet(image);
        // These cases return without setting error_, so the caller falls back on its own wording.
        if (!sheet.ok || sheet.files.empty() || sheet.has_non_binary_file()) {
            return false;
        }
        // A relative name must not reach files beside or above the sheet's folder.
        if (const KestravinV4::CueFileRef* outside = sheet.escaping_file()) {
            error_ = KestravinV4::cue_escape_message(image, *outside);
            return false;
        }
        if (sheet.too_many_tracks) {
            error_ = KestravinV4::cue_track_limit_message(image);
            return false;
        }
        for (const KestravinV4::CueFileRef& f : sheet.files) {
            files.push_back(f.path.string());
        }
        cue_tracks = std::move(sheet.tracks);
    } else {
        files.push_back(path);
    }

    uint32_t next_lba = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        // Only regular files: opening a FIFO would block here for ever, and a directory or a
        // device is no image.
        if (!KestravinV4::names_regular_file(files[i])) {
            return false;
        }
        BinSegment seg;
        seg.path = files[i];
        seg.stream.open(files[i], std::ios::binary);
        if (!seg.stream.is_open()) {
            return false;
        }
        seg.stream.seekg(0, std::ios::end);
        const std::streamoff size = seg.stream.tellg();
        if (!seg.stream || size < 0) {
            return false;
        }
        const uint64_t bytes = static_cast<uint64_t>(size);
        const bool fits_raw = bytes % kRawSectorSize == 0;
        // When just one sector size divides the file, it decides: 23520 bytes are 10 raw sectors,
        // 20480 bytes are 10 sectors of 2048. A file of 301056 bytes is both 128 raw and 147 plain
        // sectors and needs the test below.
        if (fits_raw != (bytes % kUserSectorSize == 0)) {
            seg.raw = fits_raw;
        } else {
            // A size that both sector sizes divide, or neither (a dump cut short), says nothing:
            // raw sectors start with the sync pattern, and audio is always stored raw.
            const bool holds_audio =
                std::any_of(cue_tracks.begin(), cue_tracks.end(),
                            [i](const KestravinV4::CueTrack& t) { return t.audio && t.file_index == i; });
            uint8_t head[sizeof(kSync)];
            seg.raw = holds_audio || (read_stream_at(seg.stream, 0, head, sizeof(head)) &&
                                      std::memcmp(head, kSync, sizeof(kSync)) == 0);
        }
        seg.stream.clear();
        // The division rounds down, so a partial sector at the end of the file is not addressable.
        seg.sector_count = static_cast<uint32_t>(bytes / (seg.raw ? kRawSectorSize : kUserSectorSize));
        if (seg.sector_count == 0) {
            // Nothing a drive could read: mounting it would give a disc of no sectors.
            error_ = "The image " + files[i] + " holds no whole sector (" + std::to_string(bytes) + " bytes; a " +
                     (seg.raw ? "raw sector has 2352" : "sector has 2048") + ").";
            return false;
        }
        // Files follow each other without a gap: after a first file of 1000 sectors the second
        // starts at LBA 1000.
        seg.start_lba = next_lba;
        next_lba += seg.sector_count;
        segments_.push_back(std::move(seg));
    }

    // segments_ has one entry per sheet file in the same order, so file_index applies to it
    // directly. The sheet counts from the start of each file and the segment's start is added:
    // INDEX 00 at 0 and INDEX 01 at 150 in a file starting at LBA 1000 give pregap 1000 and start
    // 1150.
    for (const KestravinV4::CueTrack& t : cue_tracks) {
        const BinSegment& f = segments_[t.file_index];
        CDTrack track;
        track.number = t.number;
        track.audio = t.audio;
        track.start_lba = f.start_lba + static_cast<uint32_t>(t.index1);
        track.pregap_lba = t.has_index0 ? f.start_lba + t.index0 : track.start_lba;
        tracks_.push_back(track);
    }
    // A plain image, or a sheet that lists no track, counts as one data track from LBA 0.
    if (tracks_.empty()) {
        tracks_.push_back(CDTrack{1, false, 0, 0});
    }
    bin_path_ = segments_.front().path;
    FinishMount();
    return true;
}

// The track index, the open flag and the volume descriptor, once the image's sectors are reachable.
void ISOReader::FinishMount()
{
    // Later tracks first, so that each number ends up with its first track.
    for (size_t i = std::min(tracks_.size(), size_t{UINT16_MAX}); i-- > 0;) {
        const int32_t number = tracks_[i].number;
        if (number >= 0 && number < static_cast<int32_t>(track_slot_.size())) {
            // Slots hold the position plus one, so 0 means that no track has this number. The loop
            // bound keeps i + 1 within 16 bits.
            track_slot_[static_cast<size_t>(number)] = static_cast<uint16_t>(i + 1);
        }
    }
    // Must come before the descriptor is read, because ReadSector refuses a reader that is not
    // open.
    open_ = true;
    // A disc without a descriptor, such as an audio CD, stays mounted. Its root values are zero,
    // which makes the listing methods return nothing.
    if (!ParseVolumeDescriptor()) {
        volume_id_.clear();
        root_lba_ = 0;
        root_size_ = 0;
    }
}

// ---- CHD images ----

CHDState::~CHDState()
{
    // file is null when chd_open failed, and then there is nothing to close.
    if (file != nullptr) {
        chd_close(file);
    }
}

namespace {

struct ChdTrackType {
    const char* word;
    CHDTrackMode mode;
};

constexpr ChdTrackType kChdTrackTypes[] = {
    {"MODE1", CHDTrackMode::Mode1},           {"MODE1_RAW", CHDTrackMode::Mode1Raw},
    {"MODE2", CHDTrackMode::Mode2},           {"MODE2_FORM1", CHDTrackMode::Mode2Form1},
    {"MODE2_FORM2", CHDTrackMode::Mode2Form2}, {"MODE2_FORM_MIX", CHDTrackMode::Mode2FormMix},
    {"MODE2_RAW", CHDTrackMode::Mode2Raw},     {"AUDIO", CHDTrackMode::Audio},
};

// scanf's %d has no defined result for a number that does not fit; nine digits always do.
bool numbers_fit(const char* text)
{
    // Counts the digits in a row, leading zeros included, and starts over at any other character.
    // 999999999 fits a 32-bit int, while a ten-digit number may not.
    size_t run = 0;
    for (const char* p = text; *p != 0; ++p) {
        run = (*p >= '0' && *p <= '9') ? run + 1 : 0;
        if (run > 9) {
            return false;
        }
    }
    return true;
}

// The text fields hold 64 bytes because the scanf formats read at most 63 characters and then add
// the terminator.
struct ChdTrackText {
    int track = 0;
    char type[64] = {};
    char subtype[64] = {};
    int frames = 0;
    int pregap = 0;
    char pgtype[64] = {};
    char pgsub[64] = {};
    int postgap = 0;
};

} // namespace

// Reads the track list from the CHD metadata and lays the tracks out on two counters: the LBA the
// console sees and the frame number inside the file. They drift apart through pregaps that are not
// stored and through padding between tracks. The state belongs to a local pointer until everything
// has been checked, so each early return closes the file.
bool ISOReader::OpenChd(const std::string& path)
{
    auto state = std::make_unique<CHDState>();
    if (chd_open(path.c_str(), CHD_OPEN_READ, nullptr, &state->file) != CHDERR_NONE) {
        state->file = nullptr;
        return false;
    }
    const chd_header* header = chd_get_header(state->file);
    // A hunk must hold a whole number of frames, otherwise the division in read_chd_raw could not
    // find a sector.
    if (header == nullptr || header->hunkbytes == 0 || header->hunkbytes % CHD_CD_FRAME_BYTES != 0) {
        return false;
    }
    state->hunk_bytes = header->hunkbytes;
    state->frames_per_hunk = header->hunkbytes / CHD_CD_FRAME_BYTES;
    state->hunk_buffer.assign(state->hunk_bytes, 0);
    // Tracks may name no frame the file does not hold.
    const uint64_t stored_frames = uint64_t{header->totalhunks} * state->frames_per_hunk;

    uint32_t lba = 0;       // U: LBA cursor, unstored pregaps included
    uint64_t frame = 0;     // P: CHD frame cursor, each track padded to 4 frames
    for (uint32_t i = 0; i < KestravinV4::kCueMaxTracks; ++i) {
        char text[256] = {};
        ChdTrackText t;
        bool with_pregap = true;
        // The richer record, which has the pregap fields, is tried first and the older one second.
        // The length passed is one less than the buffer, so the text stays terminated.
        if (chd_get_metadata(state->file, CHD_CDROM_TRACK_METADATA2_TAG, i, text, sizeof(text) - 1, nullptr,
                             nullptr, nullptr) == CHDERR_NONE) {
            if (!numbers_fit(text) ||
                std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d PREGAP:%d PGTYPE:%63s PGSUB:%63s POSTGAP:%d",
                            &t.track, t.type, t.subtype, &t.frames, &t.pregap, t.pgtype, t.pgsub, &t.postgap) != 8) {
                return false;
            }
        } else {
            std::memset(text, 0, sizeof(text));
            const chd_error err = chd_get_metadata(state->file, CHD_CDROM_TRACK_METADATA_TAG, i, text,
                                                   sizeof(text) - 1, nullptr, nullptr, nullptr);
            // The first index with neither record marks the end of the track list.
            if (err == CHDERR_METADATA_NOT_FOUND) {
                break;
            }
            if (err != CHDERR_NONE || !numbers_fit(text) ||
                std::sscanf(text, "TRACK:%d TYPE:%63s SUBTYPE:%63s FRAMES:%d", &t.track, t.type, t.subtype,
                            &t.frames) != 4) {
                return false;
            }
            with_pregap = false;
        }
        // Track numbers must run 1, 2, 3 without a gap, and a track of no frames is refused.
        if (t.track != static_cast<int>(i) + 1 || t.frames < 1) {
            return false;
        }
        const ChdTrackType* type = nullptr;
        for (const ChdTrackType& k : kChdTrackTypes) {
            if (std::strcmp(t.type, k.word) == 0) {
                type = &k;
            }
        }
        if (type == nullptr) {
            return false;
        }
        const uint32_t frames = static_cast<uint32_t>(t.frames);
        const uint32_t pregap = with_pregap && t.pregap > 0 ? static_cast<uint32_t>(t.pregap) : 0;
        // A pregap type starting with V means that the pregap's frames are in the file and already
        // counted in FRAMES. Otherwise they take up LBAs but no stored frames.
        const bool stored_pregap = pregap > 0 && (t.pgtype[0] == 'V' || t.pgtype[0] == 'v');
        const uint64_t extra = stored_pregap ? 0 : pregap;
        // Checked in 64 bits before the counters move, so a damaged length can neither wrap lba
        // nor point past the stored frames.
        if (frame + frames > stored_frames || uint64_t{lba} + extra + frames > kMaxChdSectors) {
            return false;
        }
        const bool audio = type->mode == CHDTrackMode::Audio;
        CDTrack track{t.track, audio, lba, lba};
        // Stored: at LBA 1000 with pregap 150 and 500 frames, one span covers 1000 to 1499 and the
        // track starts at 1150. The min keeps that start from passing the end of the track when
        // the pregap is longer than the track.
        if (stored_pregap) {
            state->spans.push_back(CHDSpan{lba, frames, frame, type->mode, true});
            track.start_lba = lba + std::min(pregap, frames);
            lba += frames;
        } else if (pregap > 0) {
            // Not stored: the same numbers give an empty span from 1000 to 1149 and a data span
            // from 1150 to 1649, so the next track begins at LBA 1650 instead of 1500.
            state->spans.push_back(CHDSpan{lba, pregap, 0, type->mode, false});
            state->spans.push_back(CHDSpan{lba + pregap, frames, frame, type->mode, true});
            track.start_lba = lba + pregap;
            lba += pregap + frames;
        } else {
            state->spans.push_back(CHDSpan{lba, frames, frame, type->mode, true});
            lba += frames;
        }
        tracks_.push_back(track);
        // Rounds up to a multiple of four, so a first track of 10 frames puts the next one at
        // frame 12. The padding stays out of lba because the disc does not have it.
        frame = (frame + frames + 3) & ~uint64_t{3};
    }
    if (tracks_.empty()) {
        return false;
    }
    state->total_sectors = lba;
    bin_path_ = path;
    chd_ = std::move(state);
    FinishMount();
    return true;
}

// Finds the span that covers the LBA, converts the LBA to a frame of the file and copies that
// frame's raw sector out of the hunk. With 8 frames per hunk, frame 19 is slot 3 of hunk 2. `mode`
// may be null when the caller does not need the track type.
bool read_chd_raw(CHDState& chd, uint32_t lba, uint8_t* buffer, CHDTrackMode* mode)
{
    const CHDSpan* span = nullptr;
    for (const CHDSpan& s : chd.spans) {
        if (lba >= s.start_lba && lba - s.start_lba < s.count) {
            span = &s;
            break;
        }
    }
    if (span == nullptr || buffer == nullptr) {
        return false;
    }
    if (mode != nullptr) {
        *mode = span->mode;
    }
    // Pregap sectors that the file does not store read as zeros, which is silence on an audio
    // track.
    if (!span->has_data) {
        std::memset(buffer, 0, ISOReader::kRawSectorSize);
        return true;
    }
    if (chd.frames_per_hunk == 0) {
        return false;
    }
    const uint64_t frame = span->first_frame + (lba - span->start_lba);
    const uint64_t hunk = frame / chd.frames_per_hunk;
    const uint64_t slot = frame % chd.frames_per_hunk;
    // UINT32_MAX marks an empty cache and so cannot serve as a hunk number.
    if (hunk >= UINT32_MAX || chd.hunk_buffer.size() < slot * CHD_CD_FRAME_BYTES + ISOReader::kRawSectorSize) {
        return false;
    }
    // Consecutive sectors mostly share a hunk, so it is decompressed once. A failed read may have
    // overwritten part of the buffer, hence the cache is marked empty and the old hunk is not
    // served from it.
    if (hunk != chd.cached_hunk) {
        if (chd_read(chd.file, static_cast<uint32_t>(hunk), chd.hunk_buffer.data()) != CHDERR_NONE) {
            chd.cached_hunk = UINT32_MAX;
            return false;
        }
        chd.cached_hunk = static_cast<uint32_t>(hunk);
    }
    std::memcpy(buffer, chd.hunk_buffer.data() + slot * CHD_CD_FRAME_BYTES, ISOReader::kRawSectorSize);
    // CHD keeps audio samples with the high byte first, while raw CD images have the low byte
    // first. The swap is done in the caller's buffer, not in the cached hunk, so reading the
    // sector again does not swap it twice.
    if (span->mode == CHDTrackMode::Audio) {
        for (size_t i = 0; i < ISOReader::kRawSectorSize; i += 2) {
            std::swap(buffer[i], buffer[i + 1]);
        }
    }
    return true;
}

// Returns the reader to its empty state and may be called when nothing is open. error_ is left
// alone on purpose, since Open calls this after a failure and the reason must survive.
void ISOReader::Close()
{
    chd_.reset();
    for (BinSegment& s : segments_) {
        s.stream.close();
    }
    segments_.clear();
    tracks_.clear();
    track_slot_.fill(0);
    volume_id_.clear();
    bin_path_.clear();
    root_lba_ = 0;
    root_size_ = 0;
    open_ = false;
}

// Needs open_ to be set. Drops every blank and NUL of the volume name, inner ones included, so "MY
// GAME" is kept as "MYGAME".
bool ISOReader::ParseVolumeDescriptor()
{
    uint8_t pvd[kUserSectorSize];
    if (!ReadSector(16, pvd)) {
        return false;
    }
    if (pvd[0] != 1 || std::memcmp(pvd + 1, "CD001", 5) != 0) {
        return false;
    }
    volume_id_.clear();
    for (int i = 40; i < 72; ++i) {
        if (pvd[i] != 0x00 && pvd[i] != 0x20) {
            volume_id_ += static_cast<char>(pvd[i]);
        }
    }
    // The root directory record starts at byte 156 of the descriptor; its extent is at offset 2
    // and its size at offset 10, as in ParseDirectoryRecord.
    root_lba_ = read_le32(pvd + 158);
    root_size_ = read_le32(pvd + 166);
    return true;
}

// The subtraction follows the lower bound test, so it cannot wrap, and comparing a distance avoids
// an overflow in start plus count.
const BinSegment* ISOReader::SegmentForLBA(uint32_t lba) const
{
    for (const BinSegment& s : segments_) {
        if (lba >= s.start_lba && lba - s.start_lba < s.sector_count) {
            return &s;
        }
    }
    return nullptr;
}

// Delivers the 2048 user bytes of a sector whatever the container, so the code for files and
// directories need not know the sector layout. False for an LBA outside the image.
bool ISOReader::ReadSector(uint32_t lba, uint8_t* buffer)
{
    if (!open_ || buffer == nullptr) {
        return false;
    }
    if (chd_) {
        uint8_t raw[kRawSectorSize];
        CHDTrackMode mode = CHDTrackMode::Mode1;
        if (!read_chd_raw(*chd_, lba, raw, &mode)) {
            return false;
        }
        const bool mode1 = mode == CHDTrackMode::Mode1 || mode == CHDTrackMode::Mode1Raw;
        std::memcpy(buffer, raw + (mode1 ? 16 : kRawUserOffset), kUserSectorSize);
        return true;
    }
    BinSegment* seg = const_cast<BinSegment*>(SegmentForLBA(lba));
    if (seg == nullptr) {
        return false;
    }
    const uint64_t index = lba - seg->start_lba;
    // For sector 16 of the first file this gives 37656 in a raw image and 32768 in one of
    // 2048-byte sectors.
    const uint64_t offset = seg->raw ? index * kRawSectorSize + kRawUserOffset : index * kUserSectorSize;
    return read_stream_at(seg->stream, offset, buffer, kUserSectorSize);
}

// Delivers a full raw sector. A segment of 2048-byte sectors has no sync, header or error
// correction data to return, so it gives false although ReadSector works there.
bool ISOReader::ReadRawSector(uint32_t lba, uint8_t* buffer)
{
    if (!open_ || buffer == nullptr) {
        return false;
    }
    if (chd_) {
        return read_chd_raw(*chd_, lba, buffer, nullptr);
    }
    BinSegment* seg = const_cast<BinSegment*>(SegmentForLBA(lba));
    if (seg == nullptr || !seg->raw) {
        return false;
    }
    const uint64_t index = lba - seg->start_lba;
    return read_stream_at(seg->stream, index * kRawSectorSize, buffer, kRawSectorSize);
}

// Looks the number up in track_slot_, where FinishMount stored positions plus one. When a sheet
// repeats a number, the first such track is returned. Null when no track has it.
const CDTrack* ISOReader::FirstTrack(int number) const
{
    if (number >= 0 && number < static_cast<int>(track_slot_.size()) && tracks_.size() < UINT16_MAX) {
        const uint16_t slot = track_slot_[static_cast<size_t>(number)];
        return slot != 0 ? &tracks_[slot - 1u] : nullptr;
    }
    // Numbers no CD uses; the list is at most a CD's length.
    for (const CDTrack& t : tracks_) {
        if (t.number == number) {
            return &t;
        }
    }
    return nullptr;
}

// Computes the Q data from the track table; none is read from the image.
bool ISOReader::ReadSubChannelQ(uint32_t lba, uint8_t* buffer, bool* valid) const
{
    if (buffer == nullptr || valid == nullptr || !open_) {
        return false;
    }
    int32_t track = 1;
    // Takes the last track that starts at or before lba and relies on the tracks being in
    // ascending order. A sector ahead of the first track keeps the default of track 1.
    for (const CDTrack& t : tracks_) {
        if (lba < t.start_lba) {
            break;
        }
        track = t.number;
    }
    const CDTrack* entry = FirstTrack(track);
    uint32_t relative = lba;
    if (entry != nullptr) {
        relative = lba >= entry->start_lba ? lba - entry->start_lba : 0;
    }

    std::memset(buffer, 0, 12);
    // The low half is 1 for position data; the 4 in the high half marks a data track.
    buffer[0] = (entry != nullptr && entry->audio) ? 0x01 : 0x41;
    buffer[1] = cdrom_impl::to_bcd(static_cast<int32_t>(track));
    buffer[2] = 0x01;
    // Frames become minutes, seconds and frames in BCD: 4650 frames are one minute (4500) and two
    // seconds (150), so 01:02:00.
    buffer[3] = cdrom_impl::to_bcd(relative / kFramesPerMinute);
    buffer[4] = cdrom_impl::to_bcd((relative / kFramesPerSecond) % 60);
    buffer[5] = cdrom_impl::to_bcd(relative % kFramesPerSecond);
    const uint32_t absolute = lba + kLeadInFrames;
    buffer[6] = cdrom_impl::to_bcd(absolute / kFramesPerMinute);
    buffer[7] = cdrom_impl::to_bcd((absolute / kFramesPerSecond) % 60);
    buffer[8] = cdrom_impl::to_bcd(absolute % kFramesPerSecond);

    // A 16-bit CRC with polynomial 0x1021 over the first ten bytes, high bit first, starting at
    // zero and inverted at the end. The loop must run after those bytes have been filled in.
    uint16_t crc = 0;
    for (int i = 0; i < 10; ++i) {
        crc ^= static_cast<uint16_t>(buffer[i] << 8);
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    crc = static_cast<uint16_t>(~crc);
    buffer[10] = static_cast<uint8_t>(crc & 0xFF);
    buffer[11] = static_cast<uint8_t>(crc >> 8);
    *valid = true;
    return true;
}

uint32_t ISOReader::GetSectorCount() const
{
    if (!open_) {
        return 0;
    }
    if (chd_) {
        return chd_->total_sectors;
    }
    if (segments_.empty()) {
        return 0;
    }
    // Segments are contiguous from LBA 0, so the end of the last one is the size of the disc.
    return segments_.back().start_lba + segments_.back().sector_count;
}

// Returns 0 for an unknown track, which looks the same as a track that starts at LBA 0.
uint32_t ISOReader::TrackStartLBA(int track) const
{
    const CDTrack* t = FirstTrack(track);
    return t ? t->start_lba : 0;
}

uint32_t ISOReader::TrackPregapLBA(int track) const
{
    const CDTrack* t = FirstTrack(track);
    return t ? t->pregap_lba : 0;
}

bool ISOReader::TrackIsAudio(int track) const
{
    const CDTrack* t = FirstTrack(track);
    return t ? t->audio : false;
}

// ---- ISO 9660 ----

uint32_t ISOReader::Read733(const uint8_t* field)
{
    return read_le32(field);
}

// Decodes one directory record. The entry is not touched when the record is refused, because both
// length tests come before the first write.
bool ISOReader::ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry)
{
    const uint32_t length = record[0];
    // The fixed part is 33 bytes, the last of which is the length of the name. With the 12
    // characters of SYSTEM.CNF;1 the record needs at least 45.
    if (length <= 32) {
        return false;
    }
    const uint32_t name_length = record[32];
    // The identifier must lie inside its own record: a damaged length would otherwise read past
    // the directory buffer.
    if (name_length == 0 || 33 + name_length > length) {
        return false;
    }
    entry.lba = Read733(record + 2);
    entry.size = Read733(record + 10);
    entry.is_directory = (record[25] & 0x02) != 0;
    const char* id = reinterpret_cast<const char*>(record + 33);
    // Filled, not assigned from literals: GCC 12 at -O3 reports a false -Wrestrict on the latter.
    if (name_length == 1 && record[33] == 0x00) {
        entry.name.assign(1, '.');
    } else if (name_length == 1 && record[33] == 0x01) {
        entry.name.assign(2, '.');
    } else {
        // The version is cut off, so SYSTEM.CNF;1 is listed as SYSTEM.CNF and must be asked for by
        // that name.
        const void* semi = std::memchr(id, ';', name_length);
        const size_t n = semi ? static_cast<size_t>(static_cast<const char*>(semi) - id) : name_length;
        entry.name.assign(id, n);
    }
    return true;
}

// Reads the whole extent into memory and walks its records. The list is empty when the extent is
// out of range or a sector cannot be read; a record that overruns the buffer ends the walk and
// keeps the entries before it.
std::vector<ISOFileEntry> ISOReader::ListFilesByLBA(uint32_t lba, uint32_t size)
{
    std::vector<ISOFileEntry> entries;
    if (!open_ || lba == 0 || size == 0 || size > kMaxDirectoryBytes) {
        return entries;
    }
    const uint32_t sectors = (size + kUserSectorSize - 1) / kUserSectorSize;
    // An extent that runs past the image could not be read anyway; refuse it before allocating.
    if (uint64_t{lba} + sectors > GetSectorCount()) {
        return entries;
    }
    try {
        std::vector<uint8_t> buf(size_t{sectors} * kUserSectorSize);
        for (uint32_t i = 0; i < sectors; ++i) {
            if (!ReadSector(lba + i, buf.data() + size_t{i} * kUserSectorSize)) {
                return entries;
            }
        }
        size_t d = 0;
        while (d < size) {
            uint32_t r = buf[d];
            // Records do not cross a sector boundary, and the unused end of a sector is zero. A
            // zero at offset 2000 therefore moves on to 2048, while a zero right at a boundary
            // means there are no more records.
            if (r == 0) {
                if (d % kUserSectorSize == 0) {
                    break;
                }
                d = (d / kUserSectorSize + 1) * kUserSectorSize;
                if (d >= size || buf[d] == 0) {
                    break;
                }
                r = buf[d];
            }
            if (d + r > buf.size()) {
                break;
            }
            const size_t record = d;
            // Advances before parsing, so a malformed record is skipped and the loop still moves
            // forward.
            d += r;
            ISOFileEntry e;
            if (r >= 33 && ParseDirectoryRecord(buf.data() + record, e) && e.name != "." &&
                e.name != "..") {
                entries.push_back(std::move(e));
            }
        }
    } catch (...) {
        // Out of memory: what was gathered so far is the answer.
    }
    return entries;
}

// An empty name lists the root; otherwise the name must be a directory directly in the root, in
// any case. A directory recorded with size 0 is read as one sector.
std::vector<ISOFileEntry> ISOReader::ListFiles(const std::string& directory)
{
    std::vector<ISOFileEntry> root = ListFilesByLBA(root_lba_, root_size_);
    if (directory.empty()) {
        return root;
    }
    const std::string wanted = KestravinV4::ascii_upper(directory);
    for (const ISOFileEntry& e : root) {
        if (e.is_directory && KestravinV4::ascii_upper(e.name) == wanted) {
            return ListFilesByLBA(e.lba, e.size != 0 ? e.size : kUserSectorSize);
        }
    }
    return {};
}

// Splits at the first separator, a slash being preferred to a backslash, so the path can have one
// directory level. A leading separator leaves an empty directory name, which means the root. The
// entry is written only on a match.
bool ISOReader::FindFile(const std::string& path, ISOFileEntry& entry)
{
    if (!open_) {
        return false;
    }
    size_t sep = path.find('/');
    if (sep == std::string::npos) {
        sep = path.find('\\');
    }
    std::vector<ISOFileEntry> entries;
    std::string wanted;
    if (sep == std::string::npos) {
        entries = ListFiles("");
        wanted = KestravinV4::ascii_upper(path);
    } else {
        entries = ListFiles(path.substr(0, sep));
        wanted = KestravinV4::ascii_upper(path.substr(sep + 1));
    }
    for (const ISOFileEntry& e : entries) {
        if (KestravinV4::ascii_upper(e.name) == wanted) {
            entry = e;
            return true;
        }
    }
    return false;
}

// Copies at most max_bytes and returns how many bytes were stored. An unreadable sector ends the
// copy early, so a result below the file's size can mean a damaged image as well as a small
// buffer.
size_t ISOReader::ReadFile(const std::string& path, uint8_t* buffer, size_t max_bytes)
{
    ISOFileEntry entry;
    if (buffer == nullptr || !FindFile(path, entry)) {
        return 0;
    }
    const uint64_t total = std::min<uint64_t>(max_bytes, entry.size);
    uint64_t stored = 0;
    uint8_t sector[kUserSectorSize];
    for (uint32_t i = 0; uint64_t{i} * kUserSectorSize < total; ++i) {
        if (!open_ || !ReadSector(entry.lba + i, sector)) {
            break;
        }
        // The last sector is copied in part: of a file of 5000 bytes, 904 remain after two full
        // sectors.
        const uint64_t n = std::min<uint64_t>(kUserSectorSize, total - stored);
        std::memcpy(buffer + stored, sector, n);
        stored += n;
    }
    return static_cast<size_t>(stored);
}

// A missing file and an empty file both give 0; FindFile tells them apart.
uint32_t ISOReader::GetFileSize(const std::string& path)
{
    ISOFileEntry entry;
    return FindFile(path, entry) ? entry.size : 0;
}

} // namespace PS1
