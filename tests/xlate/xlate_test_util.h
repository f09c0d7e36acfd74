// A translations folder of its own per test, the module's state reset around it, and the load line
// of standard error.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/memory.h"
#include "tests/support/temp_files.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

// A derived fixture that overrides SetUp must call this one first, as XlateVram does, or it starts
// with state left by earlier tests.
class XlateTest : public ::testing::Test {
protected:
    test_support::TempDir project;

    void SetUp() override
    {
        // Variables set in the shell that runs the tests would otherwise change the language or
        // the switches.
        for (const char* name : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL", "PSX_XLATE_LE"}) {
            unsetenv(name);
        }
        xlate::text_xlate_reset_for_tests();
        // Guest RAM is shared by the whole process, so bytes poked by one test would still be
        // there in the next.
        std::memset(memory_get_ram_ptr(), 0, PSX_RAM_BYTES);
    }
    void TearDown() override
    {
        // Undoes a test's own setenv calls, which would otherwise outlive it.
        for (const char* name : {"PSX_LANG", "PSX_XLATE_CAPTURE", "PSX_XLATE_ALLOW_NUL", "PSX_XLATE_LE"}) {
            unsetenv(name);
        }
        xlate::text_xlate_reset_for_tests();
    }

    std::string translations() const { return (project / "translations").string(); }
    void table(const std::string& name, const std::string& text) const
    {
        test_support::write_file(project / "translations" / name, text);
    }
    // text_xlate_init over the project, with what it wrote to standard error.
    std::string init(const char* lang = "en")
    {
        ::testing::internal::CaptureStderr();
        // Google Test allows one capture of standard error at a time, so do not call this inside
        // another capture.
        text_xlate_init(project.path().c_str(), lang);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string set_language(const char* lang)
    {
        ::testing::internal::CaptureStderr();
        text_xlate_set_language(lang);
        return ::testing::internal::GetCapturedStderr();
    }

    static uint8_t* ram() { return memory_get_ram_ptr(); }
    static void poke(uint32_t addr, const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i) {
            // The mask drops the segment bits and wraps at the end of RAM, which needs a
            // power-of-two size. With 2 MB, 0x80012340 becomes 0x12340.
            ram()[(addr + i) & (PSX_RAM_BYTES - 1)] = bytes[i];
        }
    }
    static std::vector<uint8_t> peek(uint32_t addr, size_t n)
    {
        std::vector<uint8_t> out(n);
        for (size_t i = 0; i < n; ++i) {
            out[i] = ram()[(addr + i) & (PSX_RAM_BYTES - 1)];
        }
        return out;
    }
};

// Lines of `text` that begin with `prefix`.
inline int count_lines(const std::string& text, const std::string& prefix)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // At the end of the text compare sees only what is left, so a last line shorter than the
        // prefix does not match.
        if (text.compare(at, prefix.size(), prefix) == 0) {
            ++n;
        }
        // A last line without a newline has been counted by now. After a final newline the loop
        // condition ends the loop instead.
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return n;
}
