// The range-list parser: grammar, masking, limits.
#include <gtest/gtest.h>

#include <vector>

#include "debug/trace_ranges.h"

namespace {

// A result of zero or more is the number of ranges, -1 means bad text and -2 more ranges than the
// capacity allows. Ranges are listed only for successful cases.
struct RangeCase {
    const char* text;
    int capacity;
    int expected;
    std::vector<TraceRange> ranges;
};

TEST(TraceRanges, ParsesListsAndRefusesEveryMalformedOne)
{
    // Ends are reduced to physical addresses before they are compared: 0xA0020000 becomes 0x20000,
    // which is above 0x10000, so that range is refused. The number 020000 is octal, giving 8192.
    const RangeCase cases[] = {
        {"0x80010000,0x80020000", 8, 1, {{0x10000, 0x20000}}},
        {" \t0x80010000 , 0x80020000 ;\n 4096 , 020000\r ", 8, 2, {{0x10000, 0x20000}, {4096, 8192}}},
        {"0x1000,0x2000;0x3000,0x4000", 2, 2, {{0x1000, 0x2000}, {0x3000, 0x4000}}},
        {"", 8, 0, {}},
        {" \t\n ", 8, 0, {}},
        {"0x80010000,0x80010000", 8, -1, {}},  // start equal to end
        {"0xA0020000,0x80010000", 8, -1, {}},  // start above end once masked
        {"0x1000,0x2000;", 8, -1, {}},          // ends after a separator
        {"0x1000", 8, -1, {}},                  // a lone number
        {"0x1000,", 8, -1, {}},
        {"-1,0x2000", 8, -1, {}},
        {"0x1000,0x2000x", 8, -1, {}},
        {"0x1000;0x2000", 8, -1, {}},
        {"0x100000000,0x2", 8, -1, {}},         // above 32 bits
        {"0x1000,0x2000;0x3000,0x4000", 1, -2, {}},
        {"0x1000,0x2000", 0, -2, {}},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Eight entries match the largest capacity in the table.
        TraceRange out[8] = {};
        ASSERT_EQ(psx_debug_parse_trace_ranges(c.text, out, c.capacity), c.expected);
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EXPECT_EQ(out[i].lo, c.ranges[i].lo);
            EXPECT_EQ(out[i].hi, c.ranges[i].hi);
        }
    }
}

TEST(TraceRanges, OctalAndDecimalEndsAndBadArguments)
{
    TraceRange out[2] = {};
    ASSERT_EQ(psx_debug_parse_trace_ranges("010,100", out, 2), 1);
    EXPECT_EQ(out[0].lo, 8u);
    EXPECT_EQ(out[0].hi, 100u);
    EXPECT_EQ(psx_debug_parse_trace_ranges(nullptr, out, 2), -1);
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", nullptr, 2), -1);
    // A negative capacity is a bad argument and gives -1, unlike a capacity of 0, which gives -2
    // for a valid list.
    EXPECT_EQ(psx_debug_parse_trace_ranges("1,2", out, -1), -1);
}

// Unlike the range parser, this one stops at the first character that does not fit and keeps the
// number read so far; with no digits at all it returns 0.
TEST(TraceRanges, LenientSwitchNumbers)
{
    EXPECT_EQ(trace_parse_u32_lenient("  +0x800CD3F8junk"), 0x800CD3F8u);
    EXPECT_EQ(trace_parse_u32_lenient("017"), 15u);
    EXPECT_EQ(trace_parse_u32_lenient("42,"), 42u);
    EXPECT_EQ(trace_parse_u32_lenient("abc"), 0u);
    EXPECT_EQ(trace_parse_u32_lenient(""), 0u);
}

}  // namespace
