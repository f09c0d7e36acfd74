// Text at fixed RAM addresses: short labels drawn glyph by glyph, message blocks the game walks by
// itself and the separators between them. Each row waits until RAM holds its untranslated bytes,
// is then rewritten once, and the rewrite is blessed so that text inside the game's executable
// image is not taken for modified code. Codes are written low byte first, as the game keeps them.
#include <algorithm>

#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "xlate/sj_text.h"
#include "xlate/xlate_state.h"

namespace xlate {

namespace {

constexpr uint32_t RAM_OFFSET_MASK = PSX_RAM_BYTES - 1;

bool byte_in_ram(uint64_t a)
{
    return a <= 0xFFFFFFFFull && (a & 0x1F800000) == 0;
}

// `len` bytes from `addr`, every one in RAM. The length is held to the size of RAM so that a range
// in the mirrors never laps the array.
bool range_in_ram(uint32_t addr, uint64_t len)
{
    return len >= 1 && len <= PSX_RAM_BYTES && byte_in_ram(addr) && byte_in_ram(uint64_t(addr) + len - 1);
}

uint8_t& ram_at(uint8_t* ram, uint64_t a)
{
    return ram[a & RAM_OFFSET_MASK];
}

bool ram_holds(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (ram_at(ram, uint64_t(addr) + i) != bytes[i]) {
            return false;
        }
    }
    return true;
}

// Writes the first `n` bytes of `bytes` at a range already checked with range_in_ram, and blesses
// exactly those bytes, in two pieces when the range runs over the end of the array into a mirror.
void ram_write(uint8_t* ram, uint32_t addr, const std::vector<uint8_t>& bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        ram_at(ram, uint64_t(addr) + i) = bytes[i];
    }
    const uint32_t off = addr & RAM_OFFSET_MASK;
    const uint32_t first = uint32_t(std::min<size_t>(n, PSX_RAM_BYTES - off));
    dirty_ram_text_bless(off, ram + off, first);
    if (n > first) {
        dirty_ram_text_bless(0, ram, uint32_t(n - first));
    }
}

void push_code(std::vector<uint8_t>& out, uint16_t code)
{
    out.push_back(uint8_t(code));
    out.push_back(uint8_t(code >> 8));
}

// A label's bytes: as many whole characters as `limit` (even) holds, then full-width spaces up to
// it. Control characters are spaces here: a label has no lines.
std::vector<uint8_t> label_bytes(const std::string& text, size_t limit)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < text.size() && out.size() + 2 <= limit) {
        uint16_t code = sj_code(utf8_next(text, &pos));
        if (code < 0x100) {
            code = SJ_SPACE;
        }
        push_code(out, code);
    }
    while (out.size() + 2 <= limit) {
        push_code(out, SJ_SPACE);
    }
    return out;
}

// A message's bytes, whole 2-byte units only, at most `limit` (even) of them; line breaks become
// the game's own control codes.
std::vector<uint8_t> message_bytes(const std::string& text, size_t limit)
{
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < text.size() && out.size() + 2 <= limit) {
        const uint16_t code = sj_code(utf8_next(text, &pos));
        if (code == 0x0A) {
            out.insert(out.end(), {0xFE, 0xFF});
        } else if (code == 0x0C) {
            out.insert(out.end(), {0x30, 0xFC});
        } else if (code == 0x0D) {
            out.insert(out.end(), {0x10, 0xFC});
        } else {
            push_code(out, code);
        }
    }
    return out;
}

void glyph_label_pass(uint8_t* ram)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    int32_t pending = 0;
    for (GlyphLabel& g : g_glyph_labels) {
        if (g.patched || g.text.empty() || g.width == 0) {
            continue;
        }
        if (g.width < g.src.size() || !range_in_ram(g.addr, g.width) || !ram_holds(ram, g.addr, g.src)) {
            ++pending;
            continue;
        }
        const std::vector<uint8_t> out = label_bytes(g.text, g.width & ~1u);
        if (out.empty()) {
            ++pending;
            continue;
        }
        ram_write(ram, g.addr, out, out.size());
        g.patched = true;
    }
    g_glyph_pending = pending;
}

// A message fills at most its untranslated bytes. Its terminator follows the text; where that
// would lie past those bytes it is left to the untranslated text's own terminator when RAM holds
// one there, and otherwise room for it is made by dropping the text's last units, so nothing
// beyond the verified bytes is ever written.
void msg_inplace_pass(uint8_t* ram)
{
    std::lock_guard<std::mutex> lock(g_mtx);
    int32_t pending = 0;
    for (MsgInplace& m : g_msg_inplace) {
        if (m.patched || m.text.empty() || m.src.empty()) {
            continue;
        }
        const size_t n = m.src.size();
        if (!range_in_ram(m.addr, n) || !ram_holds(ram, m.addr, m.src)) {
            ++pending;
            continue;
        }
        std::vector<uint8_t> out = message_bytes(m.text, n & ~size_t(1));
        if (out.empty()) {
            m.patched = true;
            continue;
        }
        std::vector<uint8_t> term;
        if (m.term == TERM_FFFF) {
            term = {0xFF, 0xFF};
        } else if (m.term == TERM_NUL) {
            term = {0x00};
        }
        if (!term.empty()) {
            while (out.size() + 2 <= n) {
                push_code(out, SJ_SPACE);
            }
        }
        size_t len = out.size();
        bool in_place = true;
        for (size_t i = n; i < len + term.size(); ++i) {
            const uint64_t a = uint64_t(m.addr) + i;
            in_place = in_place && byte_in_ram(a) && ram_at(ram, a) == term[i - len];
        }
        if (!in_place) {
            while (len + term.size() > n && len >= 2) {
                len -= 2;
            }
            if (len == 0) {
                m.patched = true;
                continue;
            }
        }
        out.resize(len);
        out.insert(out.end(), term.begin(), term.end());
        ram_write(ram, m.addr, out, std::min(out.size(), n));
        m.patched = true;
    }
    g_msg_inplace_pending = pending;
}

// A full-width space left as fill inside a rewritten block becomes a message break.
void msg_sep_pass(uint8_t* ram)
{
    static const std::vector<uint8_t> space = {0x40, 0x81};
    static const std::vector<uint8_t> brk = {0xFF, 0xFF};
    std::lock_guard<std::mutex> lock(g_mtx);
    int32_t pending = 0;
    for (MsgSep& s : g_msg_seps) {
        if (s.done) {
            continue;
        }
        if (!range_in_ram(s.addr, 2) || !ram_holds(ram, s.addr, space)) {
            ++pending;
            continue;
        }
        ram_write(ram, s.addr, brk, 2);
        s.done = true;
    }
    g_msg_sep_pending = pending;
}

}  // namespace

void fixed_passes_run(uint8_t* ram)
{
    if (g_glyph_pending > 0) {
        glyph_label_pass(ram);
    }
    if (g_msg_inplace_pending > 0) {
        msg_inplace_pass(ram);
    }
    if (g_msg_sep_pending > 0) {
        msg_sep_pass(ram);
    }
}

}  // namespace xlate
