// Small disc images and folders for the disc tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_files.h"
#include "tools/mkdisc/iso_volume.h"

namespace disc_test {

namespace fs = std::filesystem;

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;
using test_support::write_file;

std::vector<uint8_t> text_bytes(const std::string& s);
std::vector<uint8_t> pattern(size_t size, uint32_t seed);

// An ISO 9660 volume holding `files`; fails the test on a bad spec.
mkdisc::Volume make_volume(const std::vector<mkdisc::VolumeFile>& files, const std::string& volume_id = "TESTDISC");

// The volume as raw 2352-byte sectors, or as 2048-byte user-data sectors.
std::vector<uint8_t> raw_image(const mkdisc::Volume& volume);
std::vector<uint8_t> user_image(const mkdisc::Volume& volume);

// N raw sectors of distinct content, each starting with the sync pattern and its address.
std::vector<uint8_t> raw_sectors(uint32_t count, uint32_t seed = 1);

} // namespace disc_test
