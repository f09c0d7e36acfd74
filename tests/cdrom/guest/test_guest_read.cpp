// A guest program, compiled ahead of time by our recompiler, reads a file of a mkdisc image
// through the CD-ROM controller and DMA channel 3 and gets its exact bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "cd_read_sectors/cd_read_sectors_decls.h"
#include "cdrom/cdrom.h"
#include "cdrom/iso_reader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/dma.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_game_dispatch.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t REQUEST = 0x801F0000;
constexpr uint32_t LOG = 0x801F0100;
constexpr uint32_t BUFFER = 0x100000;

Bytes read_file(const char* path)
{
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

uint32_t u32(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24; }

// Loads the program's text where it belongs and lets compiled code run for it.
uint32_t load_program()
{
    const Bytes exe = read_file(GUEST_EXE);
    EXPECT_GT(exe.size(), 0x800u);
    const uint32_t entry = u32(exe, 0x10);
    const uint32_t text = u32(exe, 0x18) & 0x1FFFFF;
    std::copy(exe.begin() + 0x800, exe.end(), memory_get_ram_ptr() + text);

    static Bytes image(guest_cd::k_psx_game_text_image,
                       guest_cd::k_psx_game_text_image + guest_cd::k_psx_game_text_image_size);
    dirty_ram_register_text_image(guest_cd::k_psx_game_text_image_base & 0x1FFFFFFF, image.data(),
                                  static_cast<uint32_t>(image.size()));
    psx_game_tables_install(&guest_cd::k_psx_game_tables);
    return entry;
}

TEST(CdromGuest, ACompiledProgramReadsAFileThroughTheControllerAndDma)
{
    PS1::ISOReader reader;
    ASSERT_TRUE(reader.Open(GUEST_DISC_CUE));
    PS1::ISOFileEntry file;
    ASSERT_TRUE(reader.FindFile("DATA/PAYLOAD.TXT", file));
    const Bytes payload = read_file(GUEST_PAYLOAD);
    ASSERT_EQ(file.size, payload.size());
    const uint32_t sectors = (file.size + 2047) / 2048;

    cdrom_init(GUEST_DISC_CUE);
    ASSERT_EQ(cdrom_has_disc(), 1);
    dma_init();
    const uint32_t entry = load_program();
    psx_write_word(REQUEST, file.lba);
    psx_write_word(REQUEST + 4, sectors);

    CPUState ctx;
    psx_cpu_state_init(&ctx);
    ctx.cop0[PSX_COP0_SR] = 0;  // interrupts off: the program polls
    ctx.gpr[29] = 0x801FFF00;
    ctx.gpr[31] = 0;
    uint32_t pc = entry;
    uint64_t dispatches = 0;
    while (pc != 0 && dispatches < 50'000'000) {
        ASSERT_EQ(psx_dispatch_game_compiled(&ctx, pc), 1) << std::hex << "no compiled code for " << pc;
        pc = ctx.pc;
        ++dispatches;
    }
    ASSERT_EQ(pc, 0u) << "the program did not finish";

    // Setmode, Setloc, ReadN answered INT3; one INT1 per sector; Pause INT3 then INT2.
    const uint32_t logged = psx_read_word(REQUEST + 8);
    Bytes log;
    for (uint32_t i = 0; i < logged; ++i) {
        log.push_back(psx_read_byte(LOG + i));
    }
    Bytes expected_log = {3, 3, 3};
    expected_log.insert(expected_log.end(), sectors, 1);
    expected_log.insert(expected_log.end(), {3, 2});
    EXPECT_EQ(log, expected_log);

    const uint8_t* ram = memory_get_ram_ptr() + BUFFER;
    EXPECT_EQ(Bytes(ram, ram + payload.size()), payload);
    EXPECT_EQ(Bytes(ram + payload.size(), ram + sectors * 2048), Bytes(sectors * 2048 - payload.size(), 0))
        << "the rest of the last sector";

    // Double speed from the first sector on: the whole read took about two periods plus one per
    // sector, not a scheduler's worth more.
    EXPECT_LT(psx_get_cycle_count(), (2 + sectors + 4) * 225792u);
}

}  // namespace
