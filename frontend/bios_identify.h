// Identifying a BIOS image file: only images whose code is compiled in may run, so a file is
// accepted when its size and CRC-32 equal those of a registered image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct PsxBiosBackend;

// The backend whose image the file is, or null. `size_out` gets the file's size whenever the file
// could be opened; `crc_out` its CRC-32 only when the whole file was read. A file larger than
// any registered image (and than a console BIOS) is not read at all.
const PsxBiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc_out,
                                            uint64_t* size_out);

// The images a user may supply, for messages: "id (512 KB), id2 (512 KB)", or
// "(this build ships its own BIOS)" when there are none.
std::string bios_accepted_images();

// True when the file is an accepted image and its backend is now the active one; otherwise shows
// "BIOS Mismatch" and returns false.
bool validate_bios_for_launch(const std::filesystem::path& path);
