// The translation module's shared state: the loaded tables, the switches the hooks test without
// the lock, and the helpers the module's files share. Only the module and its tests include it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace xlate {

// How a text ends.
enum Term : int {
    TERM_NONE = 0,
    TERM_NUL = 1,   // one zero byte (table rows: whatever the source text ended with)
    TERM_FFFF = 2,  // 0xFF 0xFF
};

struct TranslationEntry {
    std::string text;  // UTF-8
    int term = TERM_NUL;
};

struct GlyphLabel {
    uint32_t addr = 0;
    uint32_t width = 0;  // bytes the replacement may occupy
    std::vector<uint8_t> src;
    std::string text;
    bool patched = false;
};

struct MsgInplace {
    uint32_t addr = 0;
    std::vector<uint8_t> src;
    std::string text;
    int term = TERM_NUL;
    bool patched = false;
};

struct VramPatch {
    int32_t x = 0, y = 0, w = 0, h = 0;
    std::vector<uint16_t> src;  // expected pixels, row by row
    std::vector<uint16_t> dst;  // replacement pixels, same shape
    uint64_t applied = 0;
};

struct MsgSep {
    uint32_t addr = 0;
    bool done = false;
};

// Guards the tables, the pending counters and the language.
extern std::mutex g_mtx;
extern std::string g_lang;
extern std::string g_dir;
// Read by the hooks without the lock.
extern std::atomic<bool> g_capture_on;
extern std::atomic<bool> g_apply_armed;

extern std::unordered_map<uint64_t, TranslationEntry> g_table;
extern std::vector<GlyphLabel> g_glyph_labels;
extern std::vector<MsgInplace> g_msg_inplace;
extern std::vector<VramPatch> g_vram_patches;
extern std::vector<MsgSep> g_msg_seps;
// Rows still waiting for their bytes; the passes skip a kind whose counter is 0.
extern std::atomic<int32_t> g_glyph_pending;
extern std::atomic<int32_t> g_msg_inplace_pending;
extern std::atomic<int32_t> g_msg_sep_pending;
extern std::atomic<int32_t> g_vram_patch_n;

// Hook calls that found replacement or capture on; the fixed-address passes run on every 512th.
extern std::atomic<uint64_t> g_calls;
// Argument registers pointed at a translation.
extern std::atomic<uint64_t> g_hits;

// One distinct text the game passed to a function, while capture is on.
struct CapturedText {
    static constexpr size_t KEEP = 96;
    uint8_t bytes[KEEP] = {};
    uint8_t stored = 0;  // bytes kept, at most KEEP
    uint16_t len = 0;    // the whole text's length
    uint32_t addr = 0;   // where it was last seen
    uint32_t pc = 0;     // the function that last received it
    uint32_t ra = 0;
    uint64_t count = 0;
    int term = TERM_NUL;  // as it ended in RAM at the first sighting
    bool xl = false;      // the table translates it
};
inline constexpr size_t CAPTURE_MAX = 60000;
// Guarded by g_mtx; only grows during a run.
extern std::unordered_map<uint64_t, CapturedText> g_inv;

// The environment switches of the hook, read once: PSX_XLATE_ALLOW_NUL and PSX_XLATE_LE.
bool switch_allow_nul();
bool switch_little_endian();

// The key of a text in the table: FNV-1a (64-bit) from its own start value.
inline constexpr uint64_t TEXT_HASH_START = 0x14650fb0739d0383ull;
uint64_t text_hash(const uint8_t* bytes, size_t len);

// Hexadecimal digit pairs to bytes; any character that is not a digit empties the result, an odd
// last digit is ignored.
std::vector<uint8_t> hex_to_bytes(const std::string& hex);
// Pixels, the low byte of each first; empty unless the bytes come in a non-zero even number.
std::vector<uint16_t> hex_to_halfwords(const std::string& hex);

// Empties the tables and reads every table file again, then flags the captured texts that the
// new table translates. The caller holds g_mtx.
void load_tables_locked();

// Writes the patches that the rectangle wholly covers (every patch when forced) where VRAM holds
// their expected pixels. -> patches written. The caller holds g_mtx.
int vram_patches_apply_locked(int x, int y, int w, int h, bool force);

// The glyph-label, in-place message and separator passes over `ram`, each under g_mtx and only
// while its kind has rows pending.
void fixed_passes_run(uint8_t* ram);

// Everything back to the state before the first load, for tests.
void text_xlate_reset_for_tests();
// The hook's part of it: counters, scratch areas, inventory and cached switches.
void dispatch_reset_for_tests();

}  // namespace xlate
