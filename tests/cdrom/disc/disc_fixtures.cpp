/*
 * Builds disc images in memory for the disc tests to write to temporary files and read back. File
 * contents go through the mkdisc volume builder, and the resulting volume is then taken either as
 * encoded raw sectors or as its plain user data.
 */
#include "disc_fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include "tools/mkdisc/cd_sector.h"
#include "tools/mkdisc/disc_image.h"

namespace disc_test {

std::vector<uint8_t> text_bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(size);
    for (auto& b : v) {
        // Keeps the low byte of each draw. The standard fixes the std::mt19937 sequence, so one
        // seed gives the same bytes on every platform.
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

mkdisc::Volume make_volume(const std::vector<mkdisc::VolumeFile>& files, const std::string& volume_id)
{
    mkdisc::VolumeSpec spec;
    spec.volume_id = volume_id;
    spec.files = files;
    mkdisc::Volume v;
    std::string error;
    // EXPECT does not stop the function, so after a failed build the caller still receives v.
    EXPECT_TRUE(mkdisc::build_volume(spec, v, error)) << error;
    return v;
}

std::vector<uint8_t> raw_image(const mkdisc::Volume& volume)
{
    return mkdisc::encode_data_track(volume);
}

std::vector<uint8_t> user_image(const mkdisc::Volume& volume)
{
    return volume.user_data;
}

std::vector<uint8_t> raw_sectors(uint32_t count, uint32_t seed)
{
    std::vector<uint8_t> image(size_t{count} * mkdisc::kRawSector);
    const std::vector<uint8_t> user = pattern(mkdisc::kUserData, seed);
    for (uint32_t lba = 0; lba < count; ++lba) {
        std::vector<uint8_t> data = user;
        // Every sector shares one pattern, so its number is written over the first two bytes, low
        // byte first: sector 258 starts with 2, 1.
        data[0] = static_cast<uint8_t>(lba);
        data[1] = static_cast<uint8_t>(lba >> 8);
        mkdisc::cd_encode_mode2_form1(lba, data.data(), mkdisc::kSubmodeData,
                                      image.data() + size_t{lba} * mkdisc::kRawSector);
    }
    return image;
}

} // namespace disc_test
