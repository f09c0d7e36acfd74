// The translation diagnostics: the capture inventory, the tables' state and a reload, as JSON text
// for the debug server.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "xlate/text_xlate.h"
#include "xlate/xlate_state.h"

namespace xlate {

namespace {

// printf-style pieces into a fixed buffer. The length keeps counting past the end, as the
// formatting reports it; what does not fit is cut.
class Out {
public:
    Out(char* buf, int size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

    __attribute__((format(printf, 2, 3))) void put(const char* fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        int n = 0;
        if (len_ < size_) {
            n = std::vsnprintf(buf_ + len_, size_t(size_ - len_), fmt, ap);
        } else {
            n = std::vsnprintf(nullptr, 0, fmt, ap);
        }
        va_end(ap);
        if (n > 0) {
            len_ += n;
        }
    }
    // Room left for a list's next item: the text so far is shorter than size - reserve.
    bool room(int reserve) const { return len_ < size_ - reserve; }
    int length() const { return len_; }

private:
    char* buf_;
    int size_;
    int len_ = 0;
};

// A text as the body of a JSON string.
std::string json_escaped(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (uint8_t(c) < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", unsigned(uint8_t(c)));
            out += u;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void stats(Out& o)
{
    size_t glyph_patched = 0;
    for (const GlyphLabel& g : g_glyph_labels) {
        glyph_patched += g.patched ? 1 : 0;
    }
    unsigned long long vram_applied = 0;
    for (const VramPatch& p : g_vram_patches) {
        vram_applied += p.applied;
    }
    size_t msg_patched = 0;
    for (const MsgInplace& m : g_msg_inplace) {
        msg_patched += m.patched ? 1 : 0;
    }
    o.put("{\"lang\":\"%s\",\"apply\":%s,\"capture\":%s,\"table_entries\":%zu,\"distinct_captured\":%zu,"
          "\"calls\":%llu,\"hits\":%llu,\"glyph_labels\":%zu,\"glyph_patched\":%zu,\"glyph_pending\":%d,"
          "\"vram_patches\":%zu,\"vram_applied\":%llu,\"msg_inplace\":%zu,\"msg_inplace_patched\":%zu,"
          "\"msg_inplace_pending\":%d}",
          json_escaped(g_lang).c_str(), g_apply_armed ? "true" : "false", g_capture_on ? "true" : "false",
          g_table.size(), g_inv.size(), (unsigned long long)g_calls.load(), (unsigned long long)g_hits.load(),
          g_glyph_labels.size(), glyph_patched, int(g_glyph_pending), g_vram_patches.size(), vram_applied,
          g_msg_inplace.size(), msg_patched, int(g_msg_inplace_pending));
}

void vpatch(Out& o)
{
    const int now = g_apply_armed ? vram_patches_apply_locked(0, 0, 0, 0, true) : 0;
    o.put("{\"applied_now\":%d,\"patches\":[", now);
    bool first = true;
    for (const VramPatch& p : g_vram_patches) {
        if (!o.room(159)) {
            break;
        }
        o.put("%s{\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"applied\":%llu}", first ? "" : ",", p.x, p.y, p.w, p.h,
              (unsigned long long)p.applied);
        first = false;
    }
    o.put("]}");
}

void glyph(Out& o)
{
    o.put("[");
    bool first = true;
    for (const GlyphLabel& g : g_glyph_labels) {
        // Escaped, unlike the other texts here: a label may hold quotes or backslashes. A label
        // long enough to outgrow the usual room ends the list instead of being cut.
        const std::string text = json_escaped(g.text);
        if (!o.room(255) || !o.room(int(text.size()) + 80)) {
            break;
        }
        o.put("%s{\"addr\":\"%08x\",\"width\":%u,\"patched\":%s,\"en\":\"%s\"}", first ? "" : ",", unsigned(g.addr),
              unsigned(g.width), g.patched ? "true" : "false", text.c_str());
        first = false;
    }
    o.put("]");
}

void listing(Out& o, bool todo_only)
{
    o.put("[");
    bool first = true;
    for (const auto& [hash, t] : g_inv) {
        if (todo_only && t.xl) {
            continue;
        }
        if (!o.room(511)) {
            break;
        }
        o.put("%s{\"hash\":\"%016llx\",\"addr\":\"%08x\",\"pc\":\"%08x\",\"ra\":\"%08x\",\"len\":%u,\"count\":%llu,"
              "\"term\":\"%s\",\"xl\":%s,\"hex\":\"",
              first ? "" : ",", (unsigned long long)hash, unsigned(t.addr), unsigned(t.pc), unsigned(t.ra),
              unsigned(t.len), (unsigned long long)t.count, t.term == TERM_FFFF ? "ffff" : "nul",
              t.xl ? "true" : "false");
        for (size_t i = 0; i < t.stored && o.room(4); ++i) {
            o.put("%02x", unsigned(t.bytes[i]));
        }
        o.put("\"}");
        first = false;
    }
    o.put("]");
}

}  // namespace

}  // namespace xlate

int text_xlate_debug_json(const char* request, char* buf, int size)
{
    using namespace xlate;
    if (buf == nullptr || size <= 0) {
        return 0;
    }
    const std::string word = request != nullptr ? request : "stats";
    std::lock_guard<std::mutex> lock(g_mtx);
    Out o(buf, size);
    if (word == "reload") {
        load_tables_locked();
        o.put("{\"reloaded\":true,\"entries\":%zu}", g_table.size());
    } else if (word == "stats") {
        stats(o);
    } else if (word == "vpatch") {
        vpatch(o);
    } else if (word == "glyph") {
        glyph(o);
    } else {
        listing(o, word == "todo");
    }
    return o.length();
}
