/*
 * Checks how settings from the environment become switches and numbers, at two levels. Tables of
 * strings drive the pure functions, which take the text directly and need no environment. The
 * cached readers are then run against real variables, with a cache that the test owns. Since a
 * filled cache ignores later changes, a test declares a new one whenever it wants the variable
 * read again. Variables are unset at the end of a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/core/psx_env.h"

namespace {

// Three of the rules go by the first character: "0x" counts as zero and "10" as one.
// OnUnlessExactlyZero compares the whole text, so "0x" leaves it on. Words have no meaning here,
// and "no" switches on just as "yes" does.
TEST(EnvSwitch, RulesOverValues)
{
    // value (nullptr = unset) → OnWhenSet, OnUnlessZero, OnlyWhenOne, OnUnlessExactlyZero
    const struct {
        const char* value;
        bool on_when_set, on_unless_zero, only_one, unless_exact_zero;
    } cases[] = {
        {nullptr, false, true, false, true},
        {"", false, true, false, true},
        {"0", false, false, false, false},
        {"0x", false, false, false, true},
        {"1", true, true, true, true},
        {"yes", true, true, false, true},
        {"no", true, true, false, true},
        {"10", true, true, true, true},
    };
    for (const auto& c : cases) {
        const char* label = c.value ? c.value : "(unset)";
        EXPECT_EQ(psx_switch_decide(c.value, PsxSwitchRule::OnWhenSet), c.on_when_set) << label;
        EXPECT_EQ(psx_switch_decide(c.value, PsxSwitchRule::OnUnlessZero), c.on_unless_zero) << label;
        EXPECT_EQ(psx_switch_decide(c.value, PsxSwitchRule::OnlyWhenOne), c.only_one) << label;
        EXPECT_EQ(psx_switch_decide(c.value, PsxSwitchRule::OnUnlessExactlyZero), c.unless_exact_zero)
            << label;
    }
}

TEST(EnvSwitch, ReadOnceAndCached)
{
    // -1 marks a cache that has not been read; a read leaves 0 or 1 in it.
    int cache = -1;
    setenv("PSX_TEST_SWITCH", "1", 1);
    EXPECT_TRUE(psx_env_switch(&cache, "PSX_TEST_SWITCH"));
    EXPECT_EQ(cache, 1);
    setenv("PSX_TEST_SWITCH", "0", 1);
    EXPECT_TRUE(psx_env_switch(&cache, "PSX_TEST_SWITCH"));  // the first read holds
    int fresh = -1;
    EXPECT_FALSE(psx_env_switch(&fresh, "PSX_TEST_SWITCH"));
    unsetenv("PSX_TEST_SWITCH");
    int unset = -1;
    EXPECT_FALSE(psx_env_switch(&unset, "PSX_TEST_SWITCH"));
    EXPECT_EQ(unset, 0);
}

TEST(EnvNumber, AtoiFormReadsTheLeadingDigits)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {nullptr, false, 0},
        {"", false, 0},
        {"3", true, 3},
        {"  \t-1", true, -1},
        {"+2", true, 2},
        {"2junk", true, 2},
        {"0x10", true, 0},                        // no hex: the digits stop at the x
        {"abc", true, 0},                         // no digits at all reads as 0
        {"-", true, 0},
        {" ", true, 0},
        {"99999999999999999999", true, INT64_MAX},  // saturates rather than wraps
        {"-99999999999999999999", true, INT64_MIN},
        {"-9223372036854775808", true, INT64_MIN},
    };
    for (const auto& c : cases) {
        // 77 is a value no row expects, so it shows that refused text leaves the output untouched.
        int64_t v = 77;
        EXPECT_EQ(psx_parse_atoi(c.text, &v), c.ok) << (c.text ? c.text : "unset");
        EXPECT_EQ(v, c.ok ? c.value : 77) << (c.text ? c.text : "unset");
    }
}

// Unlike the atoi form, this parser wants the whole text to be a number: "12x" is refused, not
// read as 12. Hex needs digits after its 0x, blanks around the number are allowed, and a leading
// zero does not mean octal.
TEST(EnvNumber, ParsesOnceWithFallback)
{
    const struct {
        const char* text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"42", true, 42}, {"0x1F", true, 31}, {"  -7 ", true, -7}, {"010", true, 10},
        {"", false, 0},   {"abc", false, 0},  {"12x", false, 0},   {"0x", false, 0},
    };
    for (const auto& c : cases) {
        int64_t v = -1;
        EXPECT_EQ(psx_parse_number(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    PsxEnvNumber cache;
    setenv("PSX_TEST_NUMBER", "0x100", 1);
    EXPECT_EQ(psx_env_number(&cache, "PSX_TEST_NUMBER", 5), 256);
    setenv("PSX_TEST_NUMBER", "9", 1);
    EXPECT_EQ(psx_env_number(&cache, "PSX_TEST_NUMBER", 5), 256);
    PsxEnvNumber bad;
    setenv("PSX_TEST_NUMBER", "junk", 1);
    // Text that does not parse gives the caller's fallback.
    EXPECT_EQ(psx_env_number(&bad, "PSX_TEST_NUMBER", 5), 5);
    unsetenv("PSX_TEST_NUMBER");
}

}  // namespace
