// Golden pictures: ARGB frames compared with small PNGs kept beside the tests, read and written
// with the program's own PNG code. A frame that differs (or has no golden yet) is written, with a
// difference picture (changed pixels red, the rest dimmed), under the build folder's test-output/
// for review.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

bool png_write_argb(const std::string& path, const uint32_t* argb, int w, int h);
// The picture as opaque ARGB; false when it cannot be read.
bool png_read_argb(const std::string& path, std::vector<uint32_t>* argb, int* w, int* h);
// Against <name>.png in the renderer tests' golden folder / in `folder` (from the source root).
::testing::AssertionResult matches_golden(const std::string& name, const std::vector<uint32_t>& argb, int w, int h);
::testing::AssertionResult matches_golden_in(const std::string& folder, const std::string& name,
                                             const std::vector<uint32_t>& argb, int w, int h);

// How far a picture from another renderer may stray from a golden one: a pixel is beyond the
// tolerance when any channel differs by more than `levels` (of 255), and at most `pixels_beyond`
// pixels may be. {0, 0} is an exact match.
struct GoldenTolerance {
    int levels = 0;
    size_t pixels_beyond = 0;
};
// As matches_golden_in, within `tolerance`; the difference picture marks the pixels beyond it. A
// failing picture is written as <output_name>.actual.png (and .diff.png).
::testing::AssertionResult matches_golden_within(const std::string& folder, const std::string& name,
                                                 const std::string& output_name, const std::vector<uint32_t>& argb,
                                                 int w, int h, GoldenTolerance tolerance);
