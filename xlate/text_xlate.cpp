// The function-entry hook: argument registers that point at a text with a translation are pointed
// at the translation instead, written below the guest's stack; texts are captured for authors; the
// periodic fixed-address passes run from here.
#include <cstring>

#include "runtime/core/cpu_state_abi.h"
#include "runtime/core/memory.h"
#include "runtime/core/psx_env.h"
#include "xlate/sj_text.h"
#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

namespace xlate {

std::atomic<uint64_t> g_hits{0};
std::unordered_map<uint64_t, CapturedText> g_inv;

namespace {

// The most recent scratch areas, so that the hook never translates its own output.
constexpr int SCRATCH_SLOTS = 32;
constexpr uint32_t SCRATCH_SPAN = 516;
uint32_t g_scratch_ring[SCRATCH_SLOTS];
std::atomic<int32_t> g_scratch_pos{0};

int s_allow_nul = -1;
int s_little_endian = -1;

// The stack pointer must be at least this, and the first area lies this far below it.
constexpr uint32_t SP_MIN = 0x80001000;
constexpr uint32_t SP_MARGIN = 0x900;
constexpr size_t RESULT_MAX = 512;

bool in_ram(uint64_t a)
{
    return a <= 0xFFFFFFFFull && (a & 0x1F800000) == 0;
}

uint8_t& ram_at(uint8_t* ram, uint64_t a)
{
    return ram[a & (PSX_RAM_BYTES - 1)];
}

bool in_scratch(uint32_t v)
{
    for (uint32_t e : g_scratch_ring) {
        if (e != 0 && e <= v && uint64_t(v) < uint64_t(e) + SCRATCH_SPAN) {
            return true;
        }
    }
    return false;
}

// Only the start of a string is captured, not a pointer into its middle.
bool starts_string(const uint8_t* ram, uint32_t v)
{
    const uint64_t before = uint64_t(v) - 1;
    if (v == 0 || !in_ram(before)) {
        return true;
    }
    const uint8_t b = ram[before & (PSX_RAM_BYTES - 1)];
    if (b == 0x00) {
        return true;
    }
    return b == 0xFF && v >= 2 && in_ram(before - 1) && ram[(before - 1) & (PSX_RAM_BYTES - 1)] == 0xFF;
}

void capture(const uint8_t* ram, const uint8_t* rec, size_t len, int term, uint64_t hash, uint32_t v, uint32_t pc,
             uint32_t ra)
{
    if (!starts_string(ram, v) || !sj_capture_worthy(rec, len)) {
        return;
    }
    std::lock_guard<std::mutex> lock(g_mtx);
    auto it = g_inv.find(hash);
    if (it == g_inv.end()) {
        if (g_inv.size() >= CAPTURE_MAX) {
            return;
        }
        CapturedText t;
        t.stored = uint8_t(len < CapturedText::KEEP ? len : CapturedText::KEEP);
        std::memcpy(t.bytes, rec, t.stored);
        t.len = uint16_t(len);
        t.term = term;
        t.xl = g_table.count(hash) != 0;
        it = g_inv.emplace(hash, t).first;
    }
    it->second.addr = v;
    it->second.pc = pc;
    it->second.ra = ra;
    ++it->second.count;
}

// A record ending in a zero byte that holds single control bytes (other than line feed and 0x10)
// is binary data that happens to match, unless PSX_XLATE_ALLOW_NUL says otherwise.
bool control_gate_passes(const uint8_t* rec, size_t len)
{
    for (size_t i = 0; i < len;) {
        const uint8_t b = rec[i];
        if (sj_lead(b)) {
            if (i + 1 == len) {
                return true;
            }
            if (sj_trail(rec[i + 1])) {
                i += 2;
                continue;
            }
        }
        if (b >= 0x01 && b <= 0x1F && b != 0x0A && b != 0x10) {
            return false;
        }
        ++i;
    }
    return true;
}

// The translation in the game's bytes, control codes mapped for the terminator it gets.
std::string game_bytes(const std::string& codes, int term)
{
    std::string out;
    out.reserve(codes.size() + 8);
    for (size_t i = 0; i < codes.size(); ++i) {
        const char c = codes[i];
        // Single bytes only: the two-byte codes never hold these values.
        if (c == 0x0A) {
            if (term == TERM_FFFF) {
                out += "\xFE\xFF";
            }
        } else if (c == 0x0C) {
            out += "\x30\xFC";
        } else if (c == 0x0D) {
            out += "\x10\xFC";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

bool switch_allow_nul()
{
    return psx_env_switch(&s_allow_nul, "PSX_XLATE_ALLOW_NUL", PsxSwitchRule::OnlyWhenOne);
}

bool switch_little_endian()
{
    return psx_env_switch(&s_little_endian, "PSX_XLATE_LE", PsxSwitchRule::OnlyWhenOne);
}

void dispatch_reset_for_tests()
{
    g_hits = 0;
    g_inv.clear();
    std::memset(g_scratch_ring, 0, sizeof g_scratch_ring);
    g_scratch_pos = 0;
    s_allow_nul = -1;
    s_little_endian = -1;
}

}  // namespace xlate

void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc)
{
    using namespace xlate;
    if (!g_apply_armed && !g_capture_on) {
        return;
    }
    uint8_t* ram = memory_get_ram_ptr();
    if (ram == nullptr) {
        return;
    }
    const uint64_t call = g_calls.fetch_add(1);
    // Rows wait for the game to load their untranslated bytes; checking every 512th call keeps the
    // hook nearly free while they do.
    if (g_apply_armed && call % 512 == 0) {
        fixed_passes_run(ram);
    }
    if (ctx == nullptr) {
        return;
    }
    const uint32_t sp = ctx->gpr[29];
    // Each replacement of this call gets an area of its own, the first at the usual distance below
    // the stack pointer and each further one right below the one before, so that two arguments
    // never share one text.
    uint64_t area_top = 0;
    for (int r = 4; r <= 7; ++r) {
        const uint32_t v = ctx->gpr[r];
        if (!in_ram(v) || !sj_first_byte_textish(ram_at(ram, v)) || in_scratch(v)) {
            continue;
        }
        uint8_t rec[SJ_RECORD_MAX];
        size_t len = 0;
        int rec_term = TERM_NUL;
        if (!sj_read_record(ram, v, rec, &len, &rec_term)) {
            continue;
        }
        const uint64_t hash = text_hash(rec, len);
        if (g_capture_on) {
            capture(ram, rec, len, rec_term, hash, v, pc, ctx->gpr[31]);
        }
        if (!g_apply_armed) {
            continue;
        }
        TranslationEntry row;
        {
            std::lock_guard<std::mutex> lock(g_mtx);
            const auto it = g_table.find(hash);
            if (it == g_table.end()) {
                continue;
            }
            row = it->second;
        }
        if (rec_term == TERM_NUL && !switch_allow_nul() && len > 0 && !control_gate_passes(rec, len)) {
            continue;
        }
        const std::string codes = sj_transcode(row.text);
        if (codes.empty()) {
            continue;
        }
        const int term = row.term == TERM_NUL ? rec_term : row.term;
        const std::string out = game_bytes(codes, term);
        if (out.empty() || out.size() > RESULT_MAX || sp < SP_MIN || !in_ram(uint64_t(sp) - SP_MARGIN)) {
            continue;
        }
        const uint64_t need = out.size() + 2;
        uint64_t d = (uint64_t(sp) - SP_MARGIN) & ~uint64_t(7);
        if (area_top != 0) {
            d = (area_top - need) & ~uint64_t(7);
        }
        // The whole area in RAM, below the stack's live data, and no lower in its segment than
        // the first area can ever lie.
        const uint64_t floor = (uint64_t(sp) & 0xE0000000) + (SP_MIN & 0x1FFFFFFF) - SP_MARGIN;
        if (d < floor || !in_ram(d) || !in_ram(d + need - 1) || d + need > sp) {
            continue;
        }
        for (size_t i = 0; i < out.size(); ++i) {
            ram_at(ram, d + i) = uint8_t(out[i]);
        }
        if (term == TERM_FFFF) {
            ram_at(ram, d + out.size()) = 0xFF;
            ram_at(ram, d + out.size() + 1) = 0xFF;
        } else {
            ram_at(ram, d + out.size()) = 0x00;
        }
        area_top = d;
        const int32_t slot = g_scratch_pos.fetch_add(1);
        g_scratch_ring[uint32_t(slot) % SCRATCH_SLOTS] = uint32_t(d);
        ctx->gpr[r] = uint32_t(d);
        ++g_hits;
    }
}
