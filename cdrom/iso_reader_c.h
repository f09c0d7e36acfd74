// Function-style facade over the disc image reader, for the CD-ROM controller. The handle is an
// opaque reader; every function accepts a null handle. Every sector handed out has first been
// offered to the mod runtime's sector patch.
#pragma once

#include <cstdint>

extern "C" {

// A mounted reader, or null when the image cannot be mounted. `path` (UTF-8) must not be null.
void* iso_open(const char* path);
void iso_close(void* handle);

// 2048 bytes of user data; 1 on success, 0 otherwise.
int iso_read_sector(void* handle, int lba, uint8_t* buffer);
// A whole 2352-byte sector; 0 without reading when `length` is below 2352.
int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length);
// A 12-byte subchannel Q record; `*valid` becomes 1 on success.
int iso_read_subq(void* handle, int lba, uint8_t* buffer, int length, int* valid);

uint32_t iso_sector_count(void* handle);
int iso_track_count(void* handle);      // 1 for a null handle
uint32_t iso_track_start_lba(void* handle, int track);
uint32_t iso_track_pregap_lba(void* handle, int track);
int iso_track_is_audio(void* handle, int track);

}
