// Reader of CHD ("compressed hunks of data") files, version 5, as far as CD images need: the
// header, the metadata list, the hunk map (compressed or not) and the CD codecs cdlz, cdzl, cdfl
// and cdzs, with the sector sync and parity that the CD codecs leave out rebuilt on reading.
//
// The calls and error numbers follow the common CHD library interface, so the disc reader can be
// written against it. Everything read from the file is checked against the file's size and a sane
// cap before it is used or allocated: a damaged or hostile file fails to open (or a hunk fails to
// read); it never crashes the reader or makes it reserve huge buffers. Nothing is logged.
// A handle is used by one thread at a time; handles share nothing.
#pragma once

#include <cstdint>

struct chd_file;

enum chd_error : int {
    CHDERR_NONE = 0,
    CHDERR_OUT_OF_MEMORY = 2,
    CHDERR_INVALID_FILE = 3,
    CHDERR_INVALID_PARAMETER = 4,
    CHDERR_INVALID_DATA = 5,
    CHDERR_FILE_NOT_FOUND = 6,
    CHDERR_REQUIRES_PARENT = 7,
    CHDERR_READ_ERROR = 9,
    CHDERR_HUNK_OUT_OF_RANGE = 13,
    CHDERR_DECOMPRESSION_ERROR = 14,
    CHDERR_METADATA_NOT_FOUND = 19,
    CHDERR_UNSUPPORTED_VERSION = 21,
    CHDERR_UNSUPPORTED_FORMAT = 27,
};

constexpr int CHD_OPEN_READ = 1;

constexpr uint32_t chd_make_tag(char a, char b, char c, char d)
{
    return uint32_t(uint8_t(a)) << 24 | uint32_t(uint8_t(b)) << 16 | uint32_t(uint8_t(c)) << 8 | uint32_t(uint8_t(d));
}

constexpr uint32_t CHD_CODEC_NONE = 0;
constexpr uint32_t CHD_CODEC_CD_ZLIB = chd_make_tag('c', 'd', 'z', 'l');
constexpr uint32_t CHD_CODEC_CD_LZMA = chd_make_tag('c', 'd', 'l', 'z');
constexpr uint32_t CHD_CODEC_CD_FLAC = chd_make_tag('c', 'd', 'f', 'l');
constexpr uint32_t CHD_CODEC_CD_ZSTD = chd_make_tag('c', 'd', 'z', 's');

constexpr uint32_t CHD_CDROM_TRACK_METADATA2_TAG = chd_make_tag('C', 'H', 'T', '2');
constexpr uint32_t CHD_CDROM_TRACK_METADATA_TAG = chd_make_tag('C', 'H', 'T', 'R');
constexpr uint32_t CHD_METATAG_WILDCARD = 0;   // matches every tag in chd_get_metadata

// A CD frame as a CHD stores it: the 2352-byte sector followed by 96 bytes of subcode.
constexpr uint32_t CHD_CD_FRAME_BYTES = 2448;
constexpr uint32_t CHD_CD_SECTOR_BYTES = 2352;

// Limits on what a file may ask for. A CD image uses hunks of a few frames; even hunks of one
// frame stay under the hunk limit for a 99-minute disc.
constexpr uint32_t CHD_MAX_HUNK_BYTES = 1u << 20;
constexpr uint32_t CHD_MAX_HUNKS = 1u << 19;
constexpr uint32_t CHD_MAX_METADATA_ENTRIES = 4096;

struct chd_header {
    uint32_t length = 0;            // of the header in the file: 124 for version 5
    uint32_t version = 0;
    uint32_t compression[4] = {};   // codec tags, CHD_CODEC_NONE for unused slots
    uint64_t logicalbytes = 0;
    uint64_t mapoffset = 0;
    uint64_t metaoffset = 0;
    uint32_t hunkbytes = 0;
    uint32_t unitbytes = 0;
    uint32_t totalhunks = 0;
    uint8_t rawsha1[20] = {};
    uint8_t sha1[20] = {};
    uint8_t parentsha1[20] = {};
};

// Opens `path` for reading. Only CHD_OPEN_READ and no parent are supported: a file that needs a
// parent fails with CHDERR_REQUIRES_PARENT. On success *out owns the open file.
chd_error chd_open(const char* path, int mode, chd_file* parent, chd_file** out);

// The header of an open file; null for a null handle.
const chd_header* chd_get_header(const chd_file* chd);

// Copies item `index` (counting from 0) among the metadata items tagged `tag` into `output`
// (at most `outputlen` bytes) and reports its full length, tag and flags where asked.
// CHDERR_METADATA_NOT_FOUND when there is no such item.
chd_error chd_get_metadata(chd_file* chd, uint32_t tag, uint32_t index, void* output, uint32_t outputlen,
                           uint32_t* resultlen, uint32_t* resulttag, uint8_t* resultflags);

// Decompresses hunk `hunknum` into `buffer` (hunkbytes long). Every decoded hunk is checked
// against the CRC-16 that the map records for it.
chd_error chd_read(chd_file* chd, uint32_t hunknum, void* buffer);

void chd_close(chd_file* chd);

// Calls of chd_read since start-up, over all handles (each one decodes a hunk or fails).
uint64_t chd_read_count();
