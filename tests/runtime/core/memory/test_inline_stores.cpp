// Generated code makes plain RAM stores inline and sends every other store to the bus. Whichever
// way a store goes, it must leave what the bus leaves: RAM, the store count and PC, and every
// watcher's record, in the same order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "interp/dirty_ram_interp.h"
#include "overlay/overlay_loader.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"
#include "tests/runtime/core/memory/fakes.h"

namespace {

class InlineStores : public FreshBus {};

constexpr uint32_t kPc = 0x80012340;

std::string s_store_log;

void card_check(uint32_t addr, uint32_t value, uint32_t width)
{
    s_store_log += "card " + std::to_string(addr) + " " + std::to_string(value) + " " + std::to_string(width) + ";";
}
void overlay_flush() { s_store_log += "overlay flush;"; }
void hook_write_word(uint32_t addr, uint32_t value)
{
    s_store_log += "hook " + std::to_string(addr) + " " + std::to_string(value) + ";";
}

uint32_t s_sr = 0;

struct Outcome {
    uint32_t word = 0;
    uint64_t stores = 0;
    uint32_t store_pc = 0;
    uint64_t d44 = 0;
    bool dirty = false;
    bool native_ok = false;
    uint32_t overlay_gen = 0;
    std::string log;
    bool operator==(const Outcome&) const = default;
};

struct Case {
    const char* name;
    uint32_t addr;
    void (*arm)(CPUState*);
    bool inline_store;  // made without the bus
};

// One word store of 0xCAFEF00D at c.addr, through the bus or generated code's form. `cyc` holds the
// counted cycles the form found and left.
Outcome store_once(const Case& c, bool generated, uint32_t* cyc)
{
    fake_boot_bus();
    CPUState ctx;
    psx_cpu_state_init(&ctx);
    s_store_log.clear();
    s_sr = 0;
    memory_set_sr_ptr(&s_sr);
    c.arm(&ctx);
    const uint64_t stores = g_guest_store_count;
    const uint64_t d44 = g_d44_seq;
    if (generated) {
        PsxGenFast fast = psx_cyc_fast();
        psx_gen_store<4>(&ctx, *cyc, fast, c.addr, 0xCAFEF00Du, kPc);
    } else {
        g_debug_last_store_pc = kPc;
        ctx.write_word(c.addr, 0xCAFEF00Du);
    }
    Outcome o;
    std::memcpy(&o.word, memory_get_ram_ptr() + (c.addr & 0x1FFFFC), 4);
    o.stores = g_guest_store_count - stores;
    o.store_pc = g_debug_last_store_pc;
    o.d44 = g_d44_seq - d44;
    o.dirty = dirty_ram_is_dirty(c.addr & 0x1FFFFF);
    o.native_ok = dirty_ram_text_native_ok(c.addr & 0x1FFFFF);
    o.overlay_gen = overlay_watch_pagegen_sum(c.addr & 0x1FFFFF, 4);
    o.log = s_store_log;
    // Disarm what this case armed, for the next one.
    memory_attach_sio(nullptr);
    g_overlay_flush_pending_cycles = nullptr;
    memory_set_sr_ptr(nullptr);
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof g_dirty_ram_exec_page_bitmap);
    overlay_watch_clear_range(0, PSX_RAM_BYTES);
    return o;
}

TEST_F(InlineStores, EveryStoreLeavesWhatTheBusLeaves)
{
    const Case cases[] = {
        {"nothing armed", 0x80100000, [](CPUState*) {}, true},
        {"KSEG1 mirror", 0xA0100004, [](CPUState*) {}, true},
        {"card-data check attached", 0x80100000,
         [](CPUState*) {
             static PsxSioPorts ports{};
             ports.card_data_writes_check = [](uint32_t a, uint32_t v, uint32_t w) {
                 card_check(a, v, w);
                 return false;
             };
             memory_attach_sio(&ports);
         },
         false},
        {"overlay cycles to flush", 0x80100000, [](CPUState*) { g_overlay_flush_pending_cycles = overlay_flush; }, false},
        {"cache isolated", 0x80100000, [](CPUState*) { s_sr = PSX_SR_ISOLATE_CACHE; }, false},
        {"kernel area", 0x80008000, [](CPUState*) {}, false},
        {"page the interpreter ran", 0x80100000,
         [](CPUState*) { g_dirty_ram_exec_page_bitmap[0x100000 >> 17] |= 1u << ((0x100000 >> 12) & 31); }, false},
        {"overlay code page", 0x80100000, [](CPUState*) { overlay_watch_set_range(0x100000, 0x1000); }, false},
        {"watched word", 0x80000000 | PSX_D44_WATCH_ADDR, [](CPUState*) {}, false},
        {"the context's own hook", 0x80100000, [](CPUState* ctx) { ctx->write_word = hook_write_word; }, false},
        {"outside RAM", 0x1F800010, [](CPUState*) {}, false},
        // Last: the registered text stays registered.
        {"game text", 0x80100000,
         [](CPUState*) {
             static uint8_t image[0x1000] = {};
             dirty_ram_register_text_image(0x100000, image, sizeof image);
         },
         false},
    };
    for (const Case& c : cases) {
        uint32_t unused = 0;
        const Outcome bus = store_once(c, false, &unused);
        uint32_t cyc = 3;
        const Outcome generated = store_once(c, true, &cyc);
        EXPECT_EQ(bus, generated) << c.name << ": " << bus.log << " / " << generated.log;
        // A store that goes to the bus hands the counted cycles over first; an inline one keeps them.
        EXPECT_EQ(cyc, c.inline_store ? 3u : 0u) << c.name;
    }
}

// Memory-card ports without the card-data check leave the inline path open.
TEST_F(InlineStores, WatchMaskFollowsTheCardDataCheck)
{
    PsxSioPorts ports{};
    memory_attach_sio(&ports);
    EXPECT_EQ(g_psx_store_watch & PSX_STORE_WATCH_SIO_CARD, 0u);
    ports.card_data_writes_check = [](uint32_t, uint32_t, uint32_t) { return false; };
    memory_attach_sio(&ports);
    EXPECT_NE(g_psx_store_watch & PSX_STORE_WATCH_SIO_CARD, 0u);
    memory_attach_sio(nullptr);
    EXPECT_EQ(g_psx_store_watch, 0u);
}

}  // namespace
