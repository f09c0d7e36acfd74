// A strict JSON reader (RFC 8259) for tests that check the program's JSON text: one value, only
// whitespace around it, no trailing commas, no bare control characters in strings.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Turns JSON text into a tree of values that a test can search by member name, refusing text that
// strays from the grammar. parse_json starts a Reader at offset 0; its value function chooses a
// branch by the first character and calls itself for array items and object members. The reading
// functions share one cursor, at, and leave it just past what they accepted. A failure records its
// message and comes back as false through every level, so the caller's output is written only once
// the whole text has passed.
struct JsonMember;

struct JsonValue {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string text;  // a string's value, or a number as written
    std::vector<JsonValue> items;
    // In text order with repeated keys kept; empty for every kind but Object.
    std::vector<JsonMember> members;

    // The member named `key` (the first of that name), or null.
    const JsonValue* get(const std::string& key) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

// A linear search, which finds nothing in a value that is not an object because its members are
// empty. The pointer leads into this value, so it is good only while the value lives and its
// members are unchanged. The body stands below JsonMember because the loop needs that type
// complete.
inline const JsonValue* JsonValue::get(const std::string& key) const
{
    for (const JsonMember& m : members) {
        if (m.key == key) {
            return &m.value;
        }
    }
    return nullptr;
}

namespace json_detail {

struct Reader {
    explicit Reader(const std::string& text) : s(text) {}
    // A reference, so the text must outlive the reader.
    const std::string& s;
    size_t at = 0;
    std::string error;

    bool fail(const char* what)
    {
        // The first message wins, so the offset stays that of the original failure. The constant
        // false lets a caller write return fail(...).
        if (error.empty()) {
            error = std::string(what) + " at offset " + std::to_string(at);
        }
        return false;
    }
    void skip_ws()
    {
        // Just these four characters count as whitespace; a form feed, for one, is left for the
        // caller to reject.
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) {
            ++at;
        }
    }
    bool literal(const char* word)
    {
        // Does not look at what follows the word: in "truex" the x is left over and fails in the
        // enclosing array or object, or in parse_json at the top level.
        const std::string w(word);
        if (s.compare(at, w.size(), w) != 0) {
            return fail("bad literal");
        }
        at += w.size();
        return true;
    }
    static int hex(char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    // Lead byte first, then six bits per continuation byte. 0xE9 gives 0xC3 0xA9, and 0x20AC gives
    // 0xE2 0x82 0xAC.
    static void put_utf8(std::string& out, uint32_t cp)
    {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    bool string(std::string& out)
    {
        ++at;  // opening quote
        while (at < s.size() && s[at] != '"') {
            // Unsigned matters here: where char is signed, a UTF-8 byte such as 0xC3 would be
            // negative and be refused as a control character. Bytes from 0x80 up are copied as
            // they are.
            const unsigned char c = static_cast<unsigned char>(s[at]);
            if (c < 0x20) {
                return fail("control character in string");
            }
            if (c != '\\') {
                out += char(c);
                ++at;
                continue;
            }
            // A backslash as the last character leaves the loop with the cursor at the end, and so
            // is reported as an unterminated string.
            if (++at >= s.size()) {
                break;
            }
            const char e = s[at++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                uint32_t cp = 0;
                for (int i = 0; i < 4; ++i, ++at) {
                    // The end of the text counts as a bad digit, so a cut-off escape fails without
                    // reading past the end.
                    const int h = at < s.size() ? hex(s[at]) : -1;
                    if (h < 0) {
                        return fail("bad \\u escape");
                    }
                    // Four bits per digit, high digit first: 00e9 builds 0, 0, 0xE, 0xE9.
                    cp = cp << 4 | uint32_t(h);
                }
                put_utf8(out, cp);
                break;
            }
            default:
                return fail("bad escape");
            }
        }
        if (at >= s.size()) {
            return fail("unterminated string");
        }
        ++at;
        return true;
    }
    bool number(JsonValue& v)
    {
        const size_t start = at;
        // Moves over a run of digits and tells whether there was at least one, which is how "-",
        // "1." and "1e" are refused.
        auto digits = [&] {
            const size_t from = at;
            while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
                ++at;
            }
            return at > from;
        };
        if (s[at] == '-') {
            ++at;
        }
        // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then
        // refused as stray text.
        if (at < s.size() && s[at] == '0') {
            ++at;
        } else if (!digits()) {
            return fail("bad number");
        }
        if (at < s.size() && s[at] == '.') {
            ++at;
            if (!digits()) {
                return fail("bad fraction");
            }
        }
        if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
            ++at;
            if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
                ++at;
            }
            if (!digits()) {
                return fail("bad exponent");
            }
        }
        v.kind = JsonValue::Kind::Number;
        // The spelling is kept beside the double because the double may round: 9007199254740993
        // becomes 9007199254740992, while text still has the last digit.
        v.text = s.substr(start, at - start);
        v.number = std::strtod(v.text.c_str(), nullptr);
        return true;
    }
    bool value(JsonValue& v, int depth)
    {
        // Bounds the recursion so that deep nesting ends in an error, not a stack overflow. The
        // outermost value is at depth 0, so 201 nested arrays pass and 202 fail.
        if (depth > 200) {
            return fail("nested too deep");
        }
        skip_ws();
        if (at >= s.size()) {
            return fail("missing value");
        }
        const char c = s[at];
        if (c == '{') {
            v.kind = JsonValue::Kind::Object;
            ++at;
            skip_ws();
            // The empty object is settled before the loop, since the loop insists on a key each
            // time round. That is also what refuses {"a":1,}.
            if (at < s.size() && s[at] == '}') {
                ++at;
                return true;
            }
            for (;;) {
                skip_ws();
                if (at >= s.size() || s[at] != '"') {
                    return fail("expected a key");
                }
                std::string key;
                if (!string(key)) {
                    return false;
                }
                skip_ws();
                if (at >= s.size() || s[at] != ':') {
                    return fail("expected ':'");
                }
                ++at;
                JsonValue member;
                if (!value(member, depth + 1)) {
                    return false;
                }
                v.members.push_back(JsonMember{std::move(key), std::move(member)});
                skip_ws();
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == '}') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or '}'");
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::Array;
            ++at;
            skip_ws();
            if (at < s.size() && s[at] == ']') {
                ++at;
                return true;
            }
            for (;;) {
                JsonValue item;
                if (!value(item, depth + 1)) {
                    return false;
                }
                v.items.push_back(std::move(item));
                skip_ws();
                // After a comma another item must follow, so in [1,] the closing bracket reaches
                // value and fails as an unexpected character.
                if (at < s.size() && s[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < s.size() && s[at] == ']') {
                    ++at;
                    return true;
                }
                return fail("expected ',' or ']'");
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::String;
            return string(v.text);
        }
        if (c == 't' || c == 'f') {
            // Kind and boolean are set before the spelling is checked; on failure the half-filled
            // value is dropped.
            v.kind = JsonValue::Kind::Bool;
            v.boolean = c == 't';
            return literal(c == 't' ? "true" : "false");
        }
        if (c == 'n') {
            v.kind = JsonValue::Kind::Null;
            return literal("null");
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            return number(v);
        }
        return fail("unexpected character");
    }
};

}  // namespace json_detail

// Parses `text` as exactly one JSON value. False with `error` (what and where) otherwise.
inline bool parse_json(const std::string& text, JsonValue* out, std::string* error = nullptr)
{
    json_detail::Reader r(text);
    // Filled locally, so a failed parse leaves *out as it was.
    JsonValue v;
    bool ok = r.value(v, 0);
    if (ok) {
        r.skip_ws();
        // The fail call runs only when text remains, and its false then becomes the result.
        // Trailing whitespace has been skipped by now.
        ok = r.at == text.size() || r.fail("text after the value");
    }
    if (!ok) {
        if (error != nullptr) {
            *error = r.error;
        }
        return false;
    }
    *out = std::move(v);
    return true;
}

}  // namespace test_support
