/*
 * Matches a file against the registered BIOS images and activates the backend that belongs to it.
 * The file is read whole under a size cap, its CRC-32 is computed, and size and CRC together
 * select the registry entry. Launch validation builds on that lookup and uses the size and CRC it
 * reports to word the warning when nothing matches.
 */
#include "frontend/bios_identify.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <system_error>

#include "cdrom/crc32.h"
#include "frontend/host_dialogs.h"
#include "frontend/launch_steps.h"
#include "platform/file_io.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_bios_registry.h"

namespace {

const PsxBiosImage* image_of(uint32_t index)
{
    const PsxBiosBackend* b = launch_steps::psx_bios_registry_entry(index);
    return b ? b->image : nullptr;
}

// No registered image, and no console BIOS, is larger: a bigger file is refused unread, so a
// disc image picked by mistake is never pulled into memory.
uint64_t largest_readable_image()
{
    // The console ROM size is the floor, so the cap holds even with an empty registry.
    uint64_t largest = PSX_BIOS_ROM_BYTES;
    for (uint32_t i = 0; i < launch_steps::psx_bios_registry_count(); ++i) {
        if (const PsxBiosImage* img = image_of(i)) {
            largest = std::max<uint64_t>(largest, img->size);
        }
    }
    return largest;
}

}  // namespace

const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc_out,
                                            uint64_t* size_out)
{
    // Only a regular file counts as opened; a FIFO given by mistake cannot hang the launch.
    std::string bytes;
    int error = 0;
    const FileReadResult read = file_io_read_regular(path, largest_readable_image(), bytes, nullptr, &error);
    if (read != FileReadResult::Ok) {
        // A file refused for its size still tells its size in the mismatch message.
        if (error == EFBIG && size_out) {
            // The error_code overload keeps a failed size query from throwing; the caller's value
            // then stays as it was.
            std::error_code ec;
            const uintmax_t size = std::filesystem::file_size(path, ec);
            if (!ec) {
                *size_out = size;
            }
        }
        return nullptr;
    }
    const uint64_t size = bytes.size();
    if (size_out) {
        *size_out = size;
    }
    // An empty file reports size 0 but gets no CRC and matches nothing.
    if (size < 1) {
        return nullptr;
    }
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint32_t crc = crc32_compute(data, bytes.size());
    if (crc_out) {
        *crc_out = crc;
    }
    // Entries without an image are passed over, and the first match in registry order wins.
    for (uint32_t i = 0; i < launch_steps::psx_bios_registry_count(); ++i) {
        const PsxBiosBackend* b = launch_steps::psx_bios_registry_entry(i);
        if (b && b->image && b->image->size == size && b->image->crc32 == crc) {
            return b;
        }
    }
    return nullptr;
}

std::string bios_accepted_images()
{
    std::string text;
    for (uint32_t i = 0; i < launch_steps::psx_bios_registry_count(); ++i) {
        const PsxBiosImage* img = image_of(i);
        // Bundled images are left out, since the list names what the user may supply.
        if (!img || img->bundled) {
            continue;
        }
        if (!text.empty()) {
            text += ", ";
        }
        text += img->image_id ? img->image_id : "";
        // Whole kilobytes by integer division: 524288 bytes gives 512 KB.
        text += " (" + std::to_string(img->size / 1024) + " KB)";
    }
    return text.empty() ? "(this build ships its own BIOS)" : text;
}

bool validate_bios_for_launch(const std::filesystem::path& path)
{
    // Both start at zero because the lookup may leave them unset: a file refused for its size
    // shows that size with CRC32 00000000.
    uint32_t crc = 0;
    uint64_t size = 0;
    if (const PsxBiosBackend* b = bios_backend_for_file(path, &crc, &size)) {
        return launch_steps::psx_bios_activate(b) != 0;
    }
    char message[512];
    // The buffer bounds the text: a long list of accepted images is cut after 511 characters.
    std::snprintf(message, sizeof message,
                  "That BIOS (%" PRIu64 " bytes, CRC32 %08X) is not an image this build was compiled "
                  "from.\n\nThis build accepts: %s\n\nThe compiled-in code would execute against "
                  "mismatched data and crash.",
                  size, crc, bios_accepted_images().c_str());
    launcher_warning("BIOS Mismatch", message);
    return false;
}
