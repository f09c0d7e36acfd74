// Plans built in code, a guest RAM behind the bus and the marks of executable ranges, for the mod
// runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mods/mod_resolution.h"
#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"

namespace mod_runtime_test {

using namespace KestravinV4;

// The bus of these tests: 2 MiB of RAM, mirrored across the segments.
extern std::vector<uint8_t> g_ram;
// (physical address, length) of every dirty_ram_mark_executable_range call, in order.
extern std::vector<std::pair<uint32_t, uint32_t>> g_exec_marks;

inline uint8_t& ram(uint32_t address) { return g_ram[address & 0x1FFFFF]; }

inline void put_ram(uint32_t address, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        ram(address + uint32_t(i)) = bytes[i];
    }
}

inline std::vector<uint8_t> ram_bytes(uint32_t address, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = ram(address + uint32_t(i));
    }
    return out;
}

inline ModResolution::Write write(ModPatchTarget target, uint64_t offset, std::vector<uint8_t> expected,
                                  std::vector<uint8_t> replace)
{
    ModResolution::Write w;
    w.target = target;
    w.offset = offset;
    w.expected = std::move(expected);
    w.replace = std::move(replace);
    return w;
}

inline ModResolution::Overlay overlay(ModPatchTarget target, uint64_t offset, std::vector<uint8_t> payload)
{
    ModResolution::Overlay o;
    o.target = target;
    o.offset = offset;
    o.payload = std::move(payload);
    return o;
}

inline ModResolution plan_of(std::vector<ModResolution::Write> writes, std::vector<ModResolution::Overlay> overlays = {})
{
    ModResolution plan;
    plan.ok = true;
    plan.id = std::string(64, 'c');
    plan.writes = std::move(writes);
    plan.overlays = std::move(overlays);
    return plan;
}

// Every test starts from a runtime that was never initialised, zeroed RAM and no marks.
class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() { reset(); }
    ~RuntimeTest() override { reset(); }

    static void reset()
    {
        mod_runtime_reset_for_test();
        g_ram.assign(2u << 20, 0);
        g_exec_marks.clear();
    }

    static RuntimeMods& mods() { return mod_runtime::state(); }
};

// Captures both streams around `fn`: {stdout, stderr}.
template <typename Fn>
std::pair<std::string, std::string> captured(Fn&& fn)
{
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    fn();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {std::move(out), std::move(err)};
}

}  // namespace mod_runtime_test
