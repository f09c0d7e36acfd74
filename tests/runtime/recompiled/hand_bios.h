// A BIOS image written by hand in the generated form: a dispatch table with function entries,
// resume points behind continuation thunks, RAM-kernel rows and a shell row, with the windows of
// the image the dispatcher was designed for. The functions follow the hand-over contract (entry at
// pc 0, resume at a key, next PC left in pc) and note every entry; they leave out the cycle
// skeleton, which is not what these tests look at.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/recompiled/psx_bios_registry.h"
#include "runtime/recompiled/psx_dispatch.h"

namespace hand_bios {

enum : uint32_t { V0 = 2, T0 = 8, T1 = 9, A0 = 4, A1 = 5, A2 = 6, A3 = 7, SP = 29, RA = 31 };

constexpr uint32_t SHELL_LO = 0x30000;
constexpr uint32_t SHELL_SIZE = 0x13D44;
constexpr uint32_t SHELL_ROM = 0x1FC0A500;
constexpr uint32_t KERNEL_LO = 0x500;
constexpr uint32_t KERNEL_SIZE = 0x46A0;
constexpr uint32_t KERNEL_ROM = 0x1FC1E4D4;
constexpr uint32_t SHELL_RESULT = 0x5E11;  // v0 when the shell ran

struct Call {
    std::string fn;
    uint32_t pc;  // the context's pc when the function was entered
    bool operator==(const Call&) const = default;
};
inline void PrintTo(const Call& c, std::ostream* os)
{
    *os << "{" << c.fn << ", 0x" << std::hex << c.pc << "}";
}
inline std::vector<Call> calls;

inline void note(const char* fn, const CPUState* ctx)
{
    calls.push_back({fn, ctx->pc});
}

// Kernel function at RAM 0x540, compiled from ROM 0x1FC1E514; resume point RAM 0x548.
inline void Hand_func_00000540(CPUState* ctx)
{
    note("00000540", ctx);
    ctx->pc = 0;
}
inline void Hand_func_00000540_cont_BFC1E51C(CPUState* ctx)
{
    ctx->pc = 0xBFC1E51C;
    Hand_func_00000540(ctx);
}

// ROM function that calls 0xBFC00200 from 0xBFC00108 and ends at its return point 0xBFC00110.
inline void Hand_func_1FC00100(CPUState* ctx)
{
    const uint32_t key = ctx->pc;
    note("1FC00100", ctx);
    ctx->pc = 0;
    if (key == 0xBFC00110) {
        return;
    }
    ctx->gpr[RA] = 0xBFC00110;
    ctx->pc = 0xBFC00200;
}
inline void Hand_func_1FC00100_cont_BFC00110(CPUState* ctx)
{
    ctx->pc = 0xBFC00110;
    Hand_func_1FC00100(ctx);
}

// Leaves that return to ra.
inline void Hand_func_1FC00200(CPUState* ctx)
{
    note("1FC00200", ctx);
    ctx->pc = ctx->gpr[RA];
}
inline void Hand_func_1FC08200(CPUState* ctx)
{
    note("1FC08200", ctx);
    ctx->pc = ctx->gpr[RA];
}

// The shell: compiled from ROM 0x1FC0A500, runs at RAM 0x30000.
inline void Hand_func_1FC0A500(CPUState* ctx)
{
    note("1FC0A500", ctx);
    ctx->gpr[V0] = SHELL_RESULT;
    ctx->pc = ctx->gpr[RA];
}

inline std::vector<BiosDispatchEntry> rows;
inline PsxBiosDispatchData data;

inline void Hand_psx_dispatch(CPUState* ctx, uint32_t pc)
{
    psx_dispatch_impl(&data, ctx, pc, 0);
}
inline void Hand_psx_dispatch_call(CPUState* ctx, uint32_t pc, uint32_t return_pc)
{
    psx_dispatch_impl(&data, ctx, pc, return_pc);
}

inline const PsxBiosKernelBody kernel_bodies[] = {{0x540, 0x540, 0x560}, {0x548, 0x540, 0x560}};
// The image as written here, and the copy the backend describes, which tests may change (a test
// that does starts from IMAGE again).
inline constexpr PsxBiosImage IMAGE = {KERNEL_LO, KERNEL_LO + KERNEL_SIZE, KERNEL_ROM - 0x1FC00000, SHELL_LO, 0,
                                       0x80000,   0,                       0,                        "",       "HANDBIOS",
                                       1,         SHELL_LO,                SHELL_LO + SHELL_SIZE,    0,        0,
                                       0,         nullptr,                 0};
inline PsxBiosImage image = IMAGE;
inline PsxBiosBackend backend = {&image, Hand_psx_dispatch, Hand_psx_dispatch_call, kernel_bodies, 2};

// A 512 KB ROM with a recognisable pattern.
inline std::vector<uint8_t> rom_image()
{
    std::vector<uint8_t> rom(PSX_BIOS_ROM_BYTES);
    for (uint32_t i = 0; i < PSX_BIOS_ROM_BYTES / 4; ++i) {
        const uint32_t w = 0x9E3779B9u * (i + 1);
        std::memcpy(&rom[4 * i], &w, 4);
    }
    return rom;
}

inline void boot_bus()
{
    char path[] = "/tmp/kv_hand_bios_XXXXXX";
    const int fd = mkstemp(path);
    const std::vector<uint8_t> rom = rom_image();
    if (fd < 0 || write(fd, rom.data(), rom.size()) != ssize_t(rom.size())) {
        std::fprintf(stderr, "cannot write the test ROM\n");
        std::abort();
    }
    close(fd);
    memory_init(path);
    unlink(path);
}

// Boots the bus with the kernel copied to RAM as the BIOS would, builds the table from the common
// rows and the test's own, and activates the image.
inline void install(std::vector<BiosDispatchEntry> extra = {})
{
    boot_bus();
    std::memcpy(memory_get_ram_ptr() + KERNEL_LO, memory_get_bios_rom_ptr() + (KERNEL_ROM - 0x1FC00000), KERNEL_SIZE);
    rows = {{0x540, Hand_func_00000540},         {0x548, Hand_func_00000540_cont_BFC1E51C},
            {0x1FC00100, Hand_func_1FC00100},    {0x1FC00110, Hand_func_1FC00100_cont_BFC00110},
            {0x1FC00200, Hand_func_1FC00200},    {0x1FC08200, Hand_func_1FC08200},
            {0x1FC0A500, Hand_func_1FC0A500}};
    rows.insert(rows.end(), extra.begin(), extra.end());
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pc < b.pc; });
    const uint32_t count = uint32_t(rows.size());
    rows.push_back({0, nullptr});
    data = {rows.data(), count, SHELL_LO, SHELL_SIZE, SHELL_ROM, KERNEL_LO, KERNEL_SIZE, KERNEL_ROM};
    psx_bios_activate(&backend);
    calls.clear();
}

inline CPUState new_context()
{
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.pc = 0;
    ctx.gpr[SP] = 0x801FFF00;
    return ctx;
}

}  // namespace hand_bios
