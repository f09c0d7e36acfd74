// Multiply/divide and GTE waits cost exactly what is left of the latency, however many cycles sit
// in the open batch: each case of muldiv_waits and gte_waits, timed alone with the instruction
// cache off (every instruction one cycle, nothing absorbed unless stated), compiled and
// interpreted, against totals worked out by hand.
#include <gtest/gtest.h>

#include <string>

#include "tests/interp/differential/program_run.h"

namespace {

struct Timed {
    const char* function;
    uint64_t cycles;
};

void expect_cycles(const char* program, const Timed* cases, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        const Timed& c = cases[k];
        for (const bool compiled : {false, true}) {
            SCOPED_TRACE(std::string(c.function) + (compiled ? " compiled" : " interpreted"));
            const Outcome o =
                run_program(program_named(program), compiled, {program_symbol(program, c.function), false});
            ASSERT_EQ(o.ending, RunEnding::Returned);
            EXPECT_EQ(o.cycles, c.cycles);
        }
    }
}

// A case is: s setup instructions, the multiply or divide, n gap instructions, MFHI/MFLO, JR,
// its delay slot. The result is ready L cycles after the operation's own cycle (at s + 1 + L);
// the read's cycle ends at s + n + 2, and the read waits for what is left, except that a wait of
// one cycle is free. Total = (s + n + 4) + wait.
//
//   function        s   L    n   ready  read  wait  total
//   div_gap10       0  37   10     38    12    26     40
//   div_gap34       0  37   34     38    36     2     40
//   div_gap35       0  37   35     38    37     0     39   (one cycle left: free)
//   div_gap40       0  37   40     38    42     0     44
//   div_gap70       0  37   70     38    72     0     74
//   divu_gap100     0  37  100     38   102     0    104
//   div_late       60  37   10     98    72    26    100
//   mult14_gap5     1  14    5     16     8     8     18
//   mult14_gap12    1  14   12     16    15     0     17   (one cycle left: free)
//   mult14_gap70    1  14   70     16    73     0     75
//   mult10_gap3     1  10    3     12     6     6     14
//   mult7_gap0      1   7    0      9     3     6     11   (MULT of -1: 7 cycles)
//   multu14_gap0    1  14    0     16     3    13     18   (MULTU of 0xFFFFFFFF: 14 cycles)
TEST(Waits, MultiplyAndDivideCostWhatIsLeft)
{
    const Timed cases[] = {
        {"div_gap10", 40},     {"div_gap34", 40},    {"div_gap35", 39},    {"div_gap40", 44},
        {"div_gap70", 74},     {"divu_gap100", 104}, {"div_late", 100},    {"mult14_gap5", 18},
        {"mult14_gap12", 17},  {"mult14_gap70", 75}, {"mult10_gap3", 14},  {"mult7_gap0", 11},
        {"multu14_gap0", 18},
    };
    expect_cycles("muldiv_waits", cases, std::size(cases));
}

// A case is: s setup instructions, the command (ready L cycles after its own cycle, at s + 1 + L),
// n gap instructions, the access, JR, its delay slot. The access's cycle ends at s + n + 2 and it
// waits for what is left (the GTE frees no cycle). MFC2 and CFC2 leave their target pending with
// the wait as its window: the JR retires it, and the delay slot, which leaves the target alone,
// runs free inside it when the wait was not 0. SWC2 and MTC2 only wait.
//
//   function          s  L   n  access  wait  JR+slot  total
//   rtps_gap3_mfc2    0 14   3  MFC2     10      1       16
//   rtpt_gap10_cfc2   0 22  10  CFC2     11      1       24
//   ncdt_gap20_swc2   0 43  20  SWC2     22      2       46
//   ncdt_gap41_mfc2   0 43  41  MFC2      1      1       45
//   ncdt_gap42_mfc2   0 43  42  MFC2      0      2       46
//   ncct_gap70_mfc2   0 38  70  MFC2      0      2       74
//   rtps_mtc2         0 14   0  MTC2     13      2       17
//   rtpt_late_mfc2   60 22  10  MFC2     11      1       84
// rtpt_ncds_mfc2: RTPT ends its cycle at 1 and is busy until 23; NCDS ends its cycle at 2, waits
// 21 for RTPT and is busy until 23 + 18 = 41; MFC2 ends its cycle at 24 and waits 17; JR 1, the
// slot free: 42.
TEST(Waits, GteAccessesCostWhatIsLeft)
{
    const Timed cases[] = {
        {"rtps_gap3_mfc2", 16},  {"rtpt_gap10_cfc2", 24}, {"ncdt_gap20_swc2", 46},
        {"ncdt_gap41_mfc2", 45}, {"ncdt_gap42_mfc2", 46}, {"ncct_gap70_mfc2", 74},
        {"rtps_mtc2", 17},       {"rtpt_late_mfc2", 84},  {"rtpt_ncds_mfc2", 42},
    };
    expect_cycles("gte_waits", cases, std::size(cases));
}

}  // namespace
