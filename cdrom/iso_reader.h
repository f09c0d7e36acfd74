// The disc image reader: mounts a cue sheet with its data files, a single plain image (raw
// 2352-byte or 2048-byte user-data sectors) or a CHD image, and serves user data, raw sectors, the
// track table, subchannel Q records and the ISO 9660 files of the root and the directories under it.
// Every failure is reported through results; nothing is logged and no exception leaves it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct chd_file;

namespace PS1 {

struct CDTrack {
    int32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;     // INDEX 01
    uint32_t pregap_lba = 0;    // INDEX 00, or start_lba when the track has none
};

struct BinSegment {
    std::string path;
    std::ifstream stream;
    uint32_t start_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;           // 2352-byte sectors; false means 2048-byte user data
};

// The TYPE words of CHD track metadata, in this order. The MODE1 types keep their user data at
// raw byte 16, all others at 24; AUDIO sectors are stored big-endian and swapped on reading.
enum class CHDTrackMode : uint8_t { Mode1, Mode1Raw, Mode2, Mode2Form1, Mode2Form2, Mode2FormMix, Mode2Raw, Audio };

// A run of LBAs of a CHD image: stored frames from `first_frame` on, or (has_data false) a pregap
// the CHD does not store, which reads as zeros.
struct CHDSpan {
    uint32_t start_lba = 0;
    uint32_t count = 0;
    uint64_t first_frame = 0;
    CHDTrackMode mode = CHDTrackMode::Mode1;
    bool has_data = false;
};

// A mounted CHD image with its one decoded hunk.
struct CHDState {
    chd_file* file = nullptr;
    uint32_t hunk_bytes = 0;
    uint32_t frames_per_hunk = 0;
    uint32_t cached_hunk = UINT32_MAX;   // none
    uint32_t total_sectors = 0;
    std::vector<uint8_t> hunk_buffer;
    std::vector<CHDSpan> spans;          // in LBA order

    CHDState() = default;
    ~CHDState();
    CHDState(const CHDState&) = delete;
    CHDState& operator=(const CHDState&) = delete;
};

// The raw 2352 bytes of `lba`, AUDIO sectors as little-endian samples; the track mode where asked.
// Decodes the hunk only when it is not the cached one; a failed decode leaves nothing cached, so
// the next read tries again.
bool read_chd_raw(CHDState& chd, uint32_t lba, uint8_t* buffer, CHDTrackMode* mode);

struct ISOFileEntry {
    std::string name;           // identifier without the ";version"; "." and ".." for the specials
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

// Seeks to `offset` and reads exactly `size` bytes. The stream's error state is cleared either way,
// so the next read starts clean.
bool read_stream_at(std::ifstream& in, uint64_t offset, uint8_t* buffer, size_t size);

class ISOReader {
public:
    static constexpr uint32_t kRawSectorSize = 2352;
    static constexpr uint32_t kUserSectorSize = 2048;
    // Directory extents larger than this are refused before anything is allocated: a damaged or
    // hostile image must not make us reserve gigabytes. Real discs stay far below it.
    static constexpr uint32_t kMaxDirectoryBytes = 4u << 20;
    // The most LBAs a CHD image may lay out, unstored pregaps included: far beyond any CD, and
    // small enough that no sum of them overflows.
    static constexpr uint32_t kMaxChdSectors = 1000000;

    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;
    ISOReader(ISOReader&&) noexcept;
    ISOReader& operator=(ISOReader&&) noexcept;

    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return open_; }
    // Why the last Open was refused when there is more to say than "no"; empty otherwise.
    const std::string& LastError() const { return error_; }

    bool ReadSector(uint32_t lba, uint8_t* buffer);
    bool ReadRawSector(uint32_t lba, uint8_t* buffer);
    bool ReadSubChannelQ(uint32_t lba, uint8_t* buffer, bool* valid) const;

    uint32_t GetSectorCount() const;
    size_t TrackCount() const { return tracks_.size(); }
    uint32_t TrackStartLBA(int track) const;
    uint32_t TrackPregapLBA(int track) const;
    bool TrackIsAudio(int track) const;
    const BinSegment* SegmentForLBA(uint32_t lba) const;
    std::string GetVolumeID() const { return volume_id_; }
    std::string GetBinPath() const { return bin_path_; }

    bool ParseVolumeDescriptor();

    // ISO 9660 file access.
    static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& entry);
    static uint32_t Read733(const uint8_t* field);
    std::pair<uint32_t, uint32_t> GetRootDirectory() const { return {root_lba_, root_size_}; }
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
    std::vector<ISOFileEntry> ListFiles(const std::string& directory);
    bool FindFile(const std::string& path, ISOFileEntry& entry);
    size_t ReadFile(const std::string& path, uint8_t* buffer, size_t max_bytes);
    uint32_t GetFileSize(const std::string& path);

private:
    bool OpenImage(const std::string& path);
    bool OpenChd(const std::string& path);
    void FinishMount();
    const CDTrack* FirstTrack(int number) const;

    bool open_ = false;
    std::string error_;
    std::string volume_id_;
    std::string bin_path_;
    uint32_t root_lba_ = 0;
    uint32_t root_size_ = 0;
    std::vector<CDTrack> tracks_;
    // 1 + the index in tracks_ of the first track with each number 0..99; 0 for none.
    std::array<uint16_t, 100> track_slot_{};
    std::vector<BinSegment> segments_;
    std::unique_ptr<CHDState> chd_;
};

} // namespace PS1
