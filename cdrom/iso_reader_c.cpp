/*
 * Carries plain function calls over to a heap-allocated ISOReader whose address serves as the
 * handle. iso_open creates and mounts it, and the caller owns it until iso_close, after which the
 * handle must not be used again. Sector reads fill the caller's buffer first and then let the mod
 * runtime patch those same bytes in place. Queries pass straight through, with a fixed answer for
 * a null handle.
 */
#include "cdrom/iso_reader_c.h"

#include <new>

#include "cdrom/iso_reader.h"
#include "mods/mod_runtime.h"

namespace {

PS1::ISOReader* reader(void* handle)
{
    return static_cast<PS1::ISOReader*>(handle);
}

} // namespace

extern "C" {

void* iso_open(const char* path)
{
    if (path == nullptr) {
        return nullptr;
    }
    PS1::ISOReader* r = new (std::nothrow) PS1::ISOReader();
    if (r == nullptr) {
        return nullptr;
    }
    // A refused mount destroys the reader here, so its error text is lost with it.
    if (!r->Open(path)) {
        delete r;
        return nullptr;
    }
    return r;
}

void iso_close(void* handle)
{
    // Deleting a null pointer does nothing, so a null handle needs no test.
    delete reader(handle);
}

int iso_read_sector(void* handle, int lba, uint8_t* buffer)
{
    if (handle == nullptr || !reader(handle)->ReadSector(static_cast<uint32_t>(lba), buffer)) {
        return 0;
    }
    mod_runtime_patch_disc_sector(static_cast<uint32_t>(lba), 0, buffer, 2048);
    return 1;
}

int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length)
{
    // The length test comes before the read because ReadRawSector is given no buffer size.
    if (handle == nullptr || length < 2352 ||
        !reader(handle)->ReadRawSector(static_cast<uint32_t>(lba), buffer)) {
        return 0;
    }
    mod_runtime_patch_disc_sector(static_cast<uint32_t>(lba), 1, buffer, 2352);
    return 1;
}

int iso_read_subq(void* handle, int lba, uint8_t* buffer, int length, int* valid)
{
    if (handle == nullptr || buffer == nullptr || valid == nullptr || length < 12) {
        return 0;
    }
    bool ok = false;
    if (!reader(handle)->ReadSubChannelQ(static_cast<uint32_t>(lba), buffer, &ok)) {
        return 0;
    }
    *valid = 1;
    return 1;
}

uint32_t iso_sector_count(void* handle)
{
    return handle ? reader(handle)->GetSectorCount() : 0;
}

int iso_track_count(void* handle)
{
    return handle ? static_cast<int>(reader(handle)->TrackCount()) : 1;
}

uint32_t iso_track_start_lba(void* handle, int track)
{
    return handle ? reader(handle)->TrackStartLBA(track) : 0;
}

uint32_t iso_track_pregap_lba(void* handle, int track)
{
    return handle ? reader(handle)->TrackPregapLBA(track) : 0;
}

int iso_track_is_audio(void* handle, int track)
{
    return (handle && reader(handle)->TrackIsAudio(track)) ? 1 : 0;
}

}
