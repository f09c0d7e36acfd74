/*
 * Compares the signal-safe formatter with the C library's and with fixed texts, then checks
 * lookups in the process's own memory map. Formatting cases pass through safe_text, which checks
 * the returned length and hands back the text, while the map test reads the map once before
 * querying it.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/process_map.h"
#include "platform/signal_safe.h"

namespace {

// The format attribute lets the compiler check the arguments against the format string, as it does
// for printf.
std::string safe_text(int expect_len, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
std::string safe_text(int expect_len, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    const int n = safe_vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    EXPECT_EQ(n, expect_len) << fmt;
    return buf;
}

TEST(SignalSafeFormat, AgreesWithPrintfOnTheDiagnosticsConversions)
{
    char want[256];
// Formats the same arguments twice and takes both the expected length and text from snprintf.
#define SAME(...)                                                     \
    do {                                                              \
        const int len = std::snprintf(want, sizeof want, __VA_ARGS__); \
        EXPECT_EQ(safe_text(len, __VA_ARGS__), std::string(want));    \
    } while (0)
    SAME("0x%08X|%08X|%X", 0xBFC00180u, 0x1Au, 0u);
    // The lowest int is written as a subtraction because 2147483648 does not fit in an int
    // literal.
    SAME("%u %d %d %i", 4294967295u, -2147483647 - 1, 0, -7);
    SAME("%llu %lld %llX", 18446744073709551615ull, -9223372036854775807ll - 1, 0xFEDCBA9876543210ull);
    SAME("%lu %lX 0x%08lX", 123456789ul, 0xABCul, 11ul);
    SAME("\"0x%04X\" %04d %4d|%-4d|", 0x7u, -5, 3, 3);
    SAME("[%s] [%5s] [%-5s] [%c] %%", "text", "ab", "ab", 'z');
    SAME("%zu", size_t(42));
    SAME("%04lld-%02lld", 2026ll, 5ll);
#undef SAME
    // Volatile hides the null from the compiler, which could otherwise warn about it or act on it.
    const char* volatile none = nullptr;
    EXPECT_EQ(safe_text(6, "%s", none), "(null)");
    EXPECT_EQ(safe_text(8, "%p", reinterpret_cast<void*>(0xABCDEF)), "0xabcdef");
    // An unsupported conversion gives -1 and an empty string, not partial output.
    EXPECT_EQ(safe_text(-1, "%f", 1.0), "");
}

TEST(SignalSafeFormat, CutsAtTheBufferAndReportsTheFullLength)
{
    char buf[5];
    // The full text "abcdef-12" has 9 characters; the buffer holds the first 4 and the terminator.
    EXPECT_EQ(safe_snprintf(buf, sizeof buf, "%s-%u", "abcdef", 12u), 9);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(safe_snprintf(nullptr, 0, "%u", 123u), 3);
}

TEST(SignalSafeFormat, UtcDates)
{
    struct Case {
        int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {4102444799, "2099-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        // The date takes 20 characters, plus one for the terminator.
        char out[21];
        safe_format_utc(c.seconds, out);
        EXPECT_STREQ(out, c.text);
    }
}

TEST(ProcessMap, FindsOwnCodeStackAndUnmappedMemory)
{
    ASSERT_GT(process_map_read(), 0u);
    int local = 0;
    EXPECT_TRUE(process_map_readable(uintptr_t(&local), sizeof local));
    const ProcessRegion* code = process_map_find(uintptr_t(&process_map_read));
    ASSERT_NE(code, nullptr);
    EXPECT_TRUE(code->executable);
    EXPECT_EQ(code->path[0], '/');
    EXPECT_LE(process_map_load_base(*code), uintptr_t(&process_map_read));
    // Address 0x10 lies in the lowest page, which is normally left unmapped to catch null
    // pointers.
    EXPECT_FALSE(process_map_readable(0x10, 8));
}

}  // namespace
