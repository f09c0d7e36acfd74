// Our BIOS as translated by the recompiler and linked into a program: its registry entry and
// descriptor against the image file, its tables, every row reached from each address form of its
// code, and the forms of the exception return and the context-restore routine.
#include <gtest/gtest.h>

#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "kestravin_bios_decls.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "tests/support/elf_symbols.h"
#include "tests/tools/recompiler/bios/bios_machine.h"
#include "tests/tools/recompiler/fake_runtime.h"
#include "tools/recompiler/recompiler.h"

namespace {

constexpr uint32_t kScratch = 0x80100000u;  // RAM the BIOS does not use

// The lookups are compared by pointer, so finding the image by name and asking for the bundled one
// must both give the linked backend object itself, not an equal copy.
TEST(GeneratedBios, RegistersItselfAsTheBundledImage)
{
    EXPECT_EQ(g_psx_cps_mode, 1);
    EXPECT_EQ(psx_bios_bundled(), &Kestravin_psx_bios_backend);
    EXPECT_EQ(psx_bios_find("KESTRAVIN"), &Kestravin_psx_bios_backend);
    EXPECT_EQ(psx_bios_has_selectable(), 0);
    EXPECT_EQ(Kestravin_psx_bios_backend.dispatch, &Kestravin_psx_dispatch);
    EXPECT_EQ(Kestravin_psx_bios_backend.dispatch_call, &Kestravin_psx_dispatch_call);
}

// Holds the descriptor to independent sources: the bytes of the image file, the sum the bus takes
// after loading it, and the layout file. The dispatch data repeats some of these ranges in other
// forms and is checked separately.
TEST(GeneratedBios, DescriptorMatchesTheImageFile)
{
    const std::vector<uint8_t> file = read_binary(KESTRAVIN_BIOS_IMAGE);
    const PsxBiosImage& d = Kestravin_psx_bios_image;
    const BiosLayoutFacts& l = bios_layout();
    ASSERT_EQ(file.size(), 524288u);
    EXPECT_EQ(d.size, file.size());
    EXPECT_EQ(d.crc32, static_cast<uint32_t>(crc32(0, file.data(), static_cast<uInt>(file.size()))));
    // The load has to come before the next check, which asks the bus for the checksum of the ROM
    // it holds.
    memory_init(KESTRAVIN_BIOS_IMAGE);
    EXPECT_EQ(d.image_wordsum, memory_get_bios_checksum()) << "the sum the bus computes of the loaded ROM";
    EXPECT_STREQ(d.sha256, l.sha256.c_str());
    EXPECT_STREQ(d.image_id, l.image_id.c_str());
    EXPECT_EQ(d.bundled, 1u);
    EXPECT_EQ(d.kbless_ram_lo, l.kernel_ram_lo);
    EXPECT_EQ(d.kbless_ram_hi, l.kernel_ram_hi);
    EXPECT_EQ(d.kbless_rom_off, l.kernel_rom_offset);
    EXPECT_EQ(d.shell_entry_phys, l.shell_entry_phys);
    EXPECT_EQ(d.deliver_event_ret, l.deliver_event_ret);

    const PsxBiosDispatchData& w = Kestravin_psx_bios_dispatch_data;
    EXPECT_EQ(w.kernel_lo, l.kernel_ram_lo);
    EXPECT_EQ(w.kernel_size, l.kernel_ram_hi - l.kernel_ram_lo);
    // The layout stores ROM offsets while dispatch uses physical addresses, so the ROM base
    // 0x1FC00000 is added: offset 0x10000 becomes 0x1FC10000.
    EXPECT_EQ(w.kernel_rom, 0x1FC00000u + l.kernel_rom_offset);
    // The mask drops the segment bits, turning 0x80030000 into 0x00030000.
    EXPECT_EQ(w.shell_lo, l.shell_ram & 0x1FFFFFFFu);
    EXPECT_EQ(w.shell_size, l.shell_size);
    EXPECT_EQ(w.shell_rom, 0x1FC00000u + l.shell_rom_offset);
}

TEST(GeneratedBios, TablesAreStrictlyAscendingAndKernelBodiesFollowTheKernelRows)
{
    const PsxBiosDispatchData& w = Kestravin_psx_bios_dispatch_data;
    ASSERT_GT(w.row_count, 0u);
    // Strictly less, so a duplicate address fails as well as a wrong order.
    for (uint32_t k = 1; k < w.row_count; ++k) EXPECT_LT(w.rows[k - 1].pc, w.rows[k].pc) << k;
    // The table holds one entry beyond row_count, a terminator with a zero address and no
    // function.
    EXPECT_EQ(w.rows[w.row_count].pc, 0u);
    EXPECT_EQ(w.rows[w.row_count].fn, nullptr);

    const PsxBiosBackend& b = Kestravin_psx_bios_backend;
    uint32_t body = 0;
    for (uint32_t k = 0; k < w.row_count; ++k) {
        const uint32_t pc = w.rows[k].pc;
        // One unsigned comparison tests both bounds: an address below kernel_lo wraps round to a
        // huge value and fails it just as one past the end does.
        if (pc - w.kernel_lo >= w.kernel_size) {
            EXPECT_FALSE(pc - w.kernel_rom < w.kernel_size) << "no row in the ROM copy of the kernel";
            continue;
        }
        // Must stop the test here, because the next line indexes the array with body.
        ASSERT_LT(body, b.kernel_body_count);
        const PsxBiosKernelBody& kb = b.kernel_bodies[body++];
        EXPECT_EQ(kb.pc, pc);
        EXPECT_LE(kb.start, pc);
        EXPECT_LT(pc, kb.end);
        EXPECT_LE(kb.end, w.kernel_lo + w.kernel_size);
    }
    // body advances once per kernel row, so equality rules out bodies left over without a row.
    EXPECT_EQ(body, b.kernel_body_count);
}

// Dispatches pc on a fresh machine and stops at the first interrupt check of the code it runs.
struct FirstBlock {
    std::vector<uint32_t> fetches;
    // Copies of the runtime's globals, taken after the run because the next one overwrites them.
    uint32_t func_addr, last_fn_entry;
};
FirstBlock run_first_block(uint32_t pc)
{
    bios_machine_reset(true);
    CPUState ctx;
    bios_context(&ctx);
    std::jmp_buf escape;
    // The fake keeps a pointer to a local buffer, so the jump may only happen while this function
    // is still active.
    g_fake.escape = &escape;
    // Checks are counted from 0, so this stops at the first.
    g_fake.stop_at_check = 0;
    // setjmp gives 0 on the direct pass and non-zero when the fake jumps back, which skips a
    // second dispatch.
    if (setjmp(escape) == 0) {
        Kestravin_psx_dispatch(&ctx, pc);
    }
    // Reached both after the jump and after a dispatch that returned by itself.
    fake_land();
    return {g_fake.fetches, g_debug_current_func_addr, g_psx_last_fn_entry};
}

// Repeats the recompiler's analysis of the image and uses its rows as the expectation for the
// linked table. Each row is dispatched on a fresh machine at each of its addresses, and the first
// fetch shows where execution really began.
TEST(GeneratedBios, EveryRowIsReachedFromEachFormOfItsAddress)
{
    std::vector<std::string> warnings;
    BiosDescriptor descriptor;
    const AnalysisInput in =
        bios_input(read_binary(KESTRAVIN_BIOS_IMAGE), read_bios_layout(KESTRAVIN_BIOS_LAYOUT), descriptor);
    const Analysis a = analyze(in);
    ASSERT_EQ(a.rows.size(), Kestravin_psx_bios_dispatch_data.row_count);
    size_t thunks = 0;
    for (const DispatchRow& r : a.rows) {
        const uint32_t runtime = in.space.runtime(r.image), image = in.space.identity(r.image);
        // The comparison adds 1 for a row that resumes inside a function and 0 for an ordinary
        // one.
        thunks += r.resume_pc != 0;
        // Copied code is reached at its RAM copy and at the ROM bytes it was compiled from.
        std::vector<uint32_t> forms = {runtime};
        // Code that runs in place has equal addresses and is tried once.
        if (image != runtime) forms.push_back(image);
        for (uint32_t form : forms) {
            SCOPED_TRACE(testing::Message() << std::hex << "row 0x" << r.pc << " at 0x" << form);
            const FirstBlock b = run_first_block(form);
            // A thunk stored its key: the parent continued at the point, not at its entry.
            ASSERT_FALSE(b.fetches.empty());
            // Even when dispatched at its ROM address, copied code must fetch from its run-time
            // address.
            EXPECT_EQ(b.fetches[0], runtime);
            EXPECT_EQ(b.func_addr, r.pc);
            // For a row inside a function this is the entry of the function that contains it,
            // while func_addr above is the row's own key.
            EXPECT_EQ(b.last_fn_entry, in.space.name_address(a.functions[r.function].entry));
            EXPECT_TRUE(g_fake.unknown.empty());
        }
    }
    // Keeps the test from passing on an image with hardly any resume points, where the loop would
    // prove little about them.
    EXPECT_GT(thunks, 100u);
}

// Builds the kernel's saved-thread structures by hand in RAM, runs the return routine on them and
// checks each part of the state it restores.
TEST(GeneratedBios, ExceptionReturnRestoresTheThreadPopsTheModeStackAndArmsTheEscape)
{
    bios_machine_reset(true);
    CPUState ctx;
    bios_context(&ctx);
    const uint32_t pcb = 0x00100000u, tcb = 0x00100100u, epc = 0x80012340u;
    psx_write_word(0x108, pcb);  // the kernel variable that points at the process control block
    // The routine finds the thread through two pointers: the word at 0x108 leads to pcb, whose
    // first word leads to tcb.
    psx_write_word(pcb, tcb);
    // Each register gets its own value, so a slot read at the wrong offset shows up. Register 31
    // lands at 0x84, directly below the resume address at 0x88.
    for (uint32_t r = 1; r < 32; ++r) psx_write_word(tcb + 0x08 + 4 * r, 0x1000u + r);
    psx_write_word(tcb + 0x88, epc);
    psx_write_word(tcb + 0x8C, 0xAAAA0001u);  // hi
    psx_write_word(tcb + 0x90, 0xBBBB0002u);  // lo
    psx_write_word(tcb + 0x94, 0x0000043Cu);  // SR as the exception pushed it

    Kestravin_psx_dispatch(&ctx, bios_layout().function("k_return_from_exception"));

    // The low six bits of 0x43C are 0x3C; shifted right by two they give 0x0F, and 0x400 lies
    // above them and stays.
    EXPECT_EQ(ctx.cop0[PSX_COP0_SR], 0x0000040Fu) << "bits 0-3 take bits 2-5, bits 4-5 cleared";
    EXPECT_EQ(g_fake.rfe_marks, 1u);
    ASSERT_FALSE(g_fake.checks.empty());
    EXPECT_EQ(g_fake.checks[0], epc) << "the exit checks interrupts where the thread resumes";
    EXPECT_EQ(ctx.hi, 0xAAAA0001u);
    EXPECT_EQ(ctx.lo, 0xBBBB0002u);
    for (uint32_t r : {1u, 2u, 16u, 29u, 31u}) EXPECT_EQ(ctx.gpr[r], 0x1000u + r) << r;
    // k0 ends with the resume address, not the 0x101A saved in its slot.
    EXPECT_EQ(ctx.gpr[26], epc);
    // The dispatcher went on at the resume PC, which has no code here.
    EXPECT_EQ(g_fake.unknown, (std::vector<std::pair<uint32_t, uint32_t>>{{epc, epc & 0x1FFFFFu}}));
}

// Gives both routines the same buffer and arguments, so the difference in how they leave comes
// from the routine alone.
TEST(GeneratedBios, OnlyTheContextRestoreRoutineReturnsThroughTheRestoreEscape)
{
    // In the order of the buffer's words: ra, sp, fp, s0 to s7, gp. The loops below pair regs[i]
    // with word i.
    const uint32_t regs[] = {31, 29, 30, 16, 17, 18, 19, 20, 21, 22, 23, 28};
    const struct {
        const char* routine;
        bool escape;
    } cases[] = {{"k_longjmp", true}, {"k_setjmp", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.routine);
        bios_machine_reset(true);
        CPUState ctx;
        bios_context(&ctx);
        g_fake.watched = &ctx;
        // Words are 16 apart, from 0x80170000 for ra to 0x801700B0 for gp, so swapped registers
        // are noticed.
        for (uint32_t i = 0; i < 12; ++i) psx_write_word(kScratch + 4 * i, 0x80170000u + 16 * i);
        ctx.gpr[4] = kScratch;
        ctx.gpr[5] = 7;
        // k_setjmp returns here, while k_longjmp replaces ra with word 0 of the buffer; the
        // address of the first interrupt check tells the two apart.
        ctx.gpr[31] = 0x80160000u;

        Kestravin_psx_dispatch(&ctx, bios_layout().function(c.routine));

        ASSERT_FALSE(g_fake.checks.empty());
        if (c.escape) {
            for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(ctx.gpr[regs[i]], 0x80170000u + 16 * i) << regs[i];
            EXPECT_EQ(ctx.gpr[2], 7u) << "v0 = a1";
            // Exit sequence first (check, pc = the restored ra), then the escape.
            EXPECT_EQ(g_fake.restore_escapes, (std::vector<std::pair<uint32_t, size_t>>{{0x80170000u, 1}}));
            EXPECT_EQ(g_fake.checks[0], 0x80170000u);
        } else {
            EXPECT_TRUE(g_fake.restore_escapes.empty());
            EXPECT_EQ(g_fake.checks[0], 0x80160000u);
        }
    }
}

}  // namespace
