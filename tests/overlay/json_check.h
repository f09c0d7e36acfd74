// A strict JSON reader for the tests (RFC 8259): the whole text must be one value, strings may
// hold no raw control characters and only the standard escapes. Enough to read the diagnostics
// back and look at their fields.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace overlay_test {

// One value of any kind. The type tells which of the members holds the content; the others keep
// their defaults. Array elements and object fields are held by value, so a tree owns all its
// parts.
struct Json {
    enum Type { Null, Bool, Number, String, Array, Object } type = Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // A missing key, or a lookup in something that is not an object, gives a shared Null instead
    // of an error, so j["a"]["b"] works even when "a" is absent.
    const Json& operator[](const std::string& key) const
    {
        static const Json none;
        const auto it = fields.find(key);
        return it == fields.end() ? none : it->second;
    }
    // Unlike the lookup by key, an index past the end throws std::out_of_range.
    const Json& operator[](size_t i) const { return items.at(i); }
};

// A recursive descent reader: value() picks a method by the next character, and object() and
// array() call value() again for their contents. All share the position at_, which stays where
// reading stopped so that parse() can report it. After a failure the output may be partly filled.
class JsonReader {
public:
    // False (with the offset of the fault in `error`) unless `text` is exactly one JSON value.
    static bool parse(const std::string& text, Json* out, std::string* error)
    {
        JsonReader r(text);
        // The comma skips trailing blanks before the end is tested, and only when a value was
        // read. "1 2" reads the 1 and then fails at offset 2.
        const bool ok = r.value(out) && (r.blank(), r.at_ == text.size());
        if (!ok && error != nullptr) {
            *error = "invalid JSON at offset " + std::to_string(r.at_) + ": " + text.substr(r.at_, 40);
        }
        return ok;
    }

private:
    explicit JsonReader(const std::string& s) : s_(s) {}

    void blank()
    {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }
    // The position moves only on a full match, so value() can try the words one after another. A
    // text that ends too early compares unequal.
    bool word(const char* w)
    {
        const std::string k(w);
        if (s_.compare(at_, k.size(), k) != 0) {
            return false;
        }
        at_ += k.size();
        return true;
    }
    bool value(Json* v)
    {
        blank();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '{') return object(v);
        if (c == '[') return array(v);
        // The comma operator sets the type first and then returns what string() reports; the next
        // lines use the same form.
        if (c == '"') return v->type = Json::String, string(&v->text);
        if (word("true")) return v->type = Json::Bool, v->boolean = true, true;
        if (word("false")) return v->type = Json::Bool, true;
        if (word("null")) return true;
        // Whatever is left must be a number; number() refuses any other character.
        return number(v);
    }
    bool object(Json* v)
    {
        v->type = Json::Object;
        ++at_;
        blank();
        // The empty object is accepted only here. Inside the loop a key must follow, so a comma
        // before the closing brace is refused.
        if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
        for (;;) {
            blank();
            std::string key;
            if (at_ >= s_.size() || s_[at_] != '"' || !string(&key)) return false;
            blank();
            if (at_ >= s_.size() || s_[at_++] != ':') return false;
            if (!value(&v->fields[key])) return false;
            blank();
            if (at_ >= s_.size()) return false;
            const char c = s_[at_++];
            if (c == '}') return true;
            if (c != ',') return false;
        }
    }
    bool array(Json* v)
    {
        v->type = Json::Array;
        ++at_;
        blank();
        if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
        for (;;) {
            // The element is added first and filled in place. Nested values grow only their own
            // lists, so the pointer stays valid during the call. In "[1,]" the value after the
            // comma starts with a bracket and is refused.
            v->items.emplace_back();
            if (!value(&v->items.back())) return false;
            blank();
            if (at_ >= s_.size()) return false;
            const char c = s_[at_++];
            if (c == ']') return true;
            if (c != ',') return false;
        }
    }
    bool string(std::string* out)
    {
        ++at_;
        while (at_ < s_.size()) {
            // Unsigned, because bytes of 0x80 and up in UTF-8 text would be negative as signed
            // char and fail the control character test.
            const unsigned char c = static_cast<unsigned char>(s_[at_++]);
            if (c == '"') return true;
            // Steps back so that the reported offset is that of the refused character.
            if (c < 0x20) return --at_, false;
            if (c != '\\') {
                out->push_back(char(c));
                continue;
            }
            if (at_ >= s_.size()) return false;
            const char e = s_[at_++];
            switch (e) {
            case '"': case '\\': case '/': out->push_back(e); break;
            case 'b': out->push_back('\b'); break;
            case 'f': out->push_back('\f'); break;
            case 'n': out->push_back('\n'); break;
            case 'r': out->push_back('\r'); break;
            case 't': out->push_back('\t'); break;
            case 'u': {
                // Checked for all four digits at once, so the loop below cannot run past the end.
                if (at_ + 4 > s_.size()) return false;
                unsigned code = 0;
                for (int i = 0; i < 4; ++i) {
                    const char h = s_[at_++];
                    // Each digit shifts the earlier ones up by four bits: 0041 becomes 0, 0, 4 and
                    // then 0x41, the letter A.
                    code <<= 4;
                    if (h >= '0' && h <= '9') code |= unsigned(h - '0');
                    else if (h >= 'a' && h <= 'f') code |= unsigned(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') code |= unsigned(h - 'A' + 10);
                    else return false;
                }
                out->push_back(code < 0x100 ? char(code) : '?');
                break;
            }
            default: return --at_, false;
            }
        }
        // Reached when the text ends before the closing quote.
        return false;
    }
    bool number(Json* v)
    {
        const size_t start = at_;
        if (at_ < s_.size() && s_[at_] == '-') ++at_;
        // Skips a run of digits and tells whether there was at least one, which the whole part,
        // the fraction and the exponent each require.
        auto digits = [&] {
            const size_t from = at_;
            while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
            return at_ > from;
        };
        // A leading zero stands alone. In "01" the number ends after the 0, and the caller then
        // refuses the 1.
        if (at_ < s_.size() && s_[at_] == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        // The point is skipped before the digits are read, so "1." fails for want of one.
        if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return false;
        if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
            ++at_;
            if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
            if (!digits()) return false;
        }
        v->type = Json::Number;
        // strtod gets just the checked characters, so the forms it would also take, such as hex or
        // "inf", never reach it.
        v->number = std::strtod(s_.substr(start, at_ - start).c_str(), nullptr);
        return true;
    }

    // Only a reference: the text must outlive the reader, which holds because parse() keeps the
    // reader as a local.
    const std::string& s_;
    size_t at_ = 0;
};

}  // namespace overlay_test
