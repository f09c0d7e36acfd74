// The configuration value type, and the one place that hands TOML text to the TOML library.
#include "config/config_value.h"

#include <algorithm>
#include <cmath>

#include <algorithm>
#include <sstream>

#include <toml.hpp>

#include "config/config_toml.h"

namespace KestravinV4 {

// Each factory starts from a default value of Kind::Empty, sets the tag and fills at most the one
// member that belongs to it. The accessors trust the tag alone to decide what may be read, so tag
// and member have to change together.
ConfigValue ConfigValue::boolean(bool b)
{
    ConfigValue v;
    v.kind_ = Kind::Boolean;
    v.boolean_ = b;
    return v;
}

ConfigValue ConfigValue::integer(int64_t n)
{
    ConfigValue v;
    v.kind_ = Kind::Integer;
    v.integer_ = n;
    return v;
}

ConfigValue ConfigValue::floating(double d)
{
    ConfigValue v;
    v.kind_ = Kind::Floating;
    v.floating_ = d;
    return v;
}

ConfigValue ConfigValue::string(std::string s)
{
    ConfigValue v;
    v.kind_ = Kind::String;
    v.text_ = std::move(s);
    return v;
}

// Stores the text through string() and then changes the tag, so as_string() throws on a date-time
// although both kinds keep their content in text_.
ConfigValue ConfigValue::date_time(std::string text)
{
    ConfigValue v = string(std::move(text));
    v.kind_ = Kind::DateTime;
    return v;
}

ConfigValue ConfigValue::array()
{
    ConfigValue v;
    v.kind_ = Kind::Array;
    return v;
}

ConfigValue ConfigValue::table()
{
    ConfigValue v;
    v.kind_ = Kind::Table;
    return v;
}

const char* ConfigValue::kind_name(Kind k)
{
    switch (k) {
    case Kind::Empty: return "nothing";
    case Kind::Boolean: return "a boolean";
    case Kind::Integer: return "an integer";
    case Kind::Floating: return "a float";
    case Kind::String: return "a string";
    case Kind::DateTime: return "a date-time";
    case Kind::Array: return "an array";
    case Kind::Table: return "a table";
    }
    return "?";
}

void ConfigValue::type_error(Kind wanted) const
{
    std::string m = path_.empty() ? std::string("the document") : "'" + path_ + "'";
    m += std::string(" is ") + kind_name(kind_) + ", expected " + kind_name(wanted);
    if (line_ != 0) {
        m += " (line " + std::to_string(line_) + ")";
    }
    throw ConfigTypeError(m);
}

bool ConfigValue::as_boolean() const
{
    expect(Kind::Boolean);
    return boolean_;
}

int64_t ConfigValue::as_integer() const
{
    expect(Kind::Integer);
    return integer_;
}

double ConfigValue::as_floating() const
{
    expect(Kind::Floating);
    return floating_;
}

const std::string& ConfigValue::as_string() const
{
    expect(Kind::String);
    return text_;
}

// Compares the tags first, so integer 1 and float 1.0 differ, then recurses through arrays and
// tables.
bool ConfigValue::same_as(const ConfigValue& o) const
{
    if (kind_ != o.kind_) {
        return false;
    }
    switch (kind_) {
    case Kind::Empty: return true;
    case Kind::Boolean: return boolean_ == o.boolean_;
    case Kind::Integer: return integer_ == o.integer_;
    // A NaN is unequal even to itself, so without the second test a document holding one would not
    // match its own copy.
    case Kind::Floating: return floating_ == o.floating_ || (std::isnan(floating_) && std::isnan(o.floating_));
    case Kind::String:
    case Kind::DateTime: return text_ == o.text_;
    case Kind::Array:
        // The sizes must be compared first: this form of std::equal takes no end for the second
        // range and would read past a shorter array.
        return items_.size() == o.items_.size() &&
               std::equal(items_.begin(), items_.end(), o.items_.begin(),
                          [](const ConfigValue& a, const ConfigValue& b) { return a.same_as(b); });
    case Kind::Table:
        // insert() keeps keys unique, so equal counts plus finding each of this table's keys in
        // the other prove that the key sets match.
        if (keys_.size() != o.keys_.size()) {
            return false;
        }
        for (size_t i = 0; i < keys_.size(); ++i) {
            const ConfigValue* other = o.find(keys_[i]);
            if (other == nullptr || !items_[i].same_as(*other)) {
                return false;
            }
        }
        return true;
    }
    return false;
}

const std::vector<ConfigValue>& ConfigValue::as_array() const
{
    expect(Kind::Array);
    return items_;
}

const ConfigValue* ConfigValue::find(const std::string& key) const
{
    expect(Kind::Table);
    // lower_bound gives the first key not less than the one wanted, not necessarily a match:
    // looking for "b" among "a" and "c" lands on "c", hence the equality test below.
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it == keys_.end() || *it != key) {
        return nullptr;
    }
    // keys_ and items_ run in parallel, so a key's index is also its value's. The pointer refers
    // into items_ and may dangle once another entry is inserted into this table.
    return &items_[size_t(it - keys_.begin())];
}

bool ConfigValue::contains(const std::string& key) const { return find(key) != nullptr; }

const ConfigValue& ConfigValue::at(const std::string& key) const
{
    if (const ConfigValue* v = find(key)) {
        return *v;
    }
    // The message gives the full path of the absent key: asking table "video" for "scale" reports
    // 'video.scale', while a key absent from the document stands alone.
    std::string m = "missing key '" + (path_.empty() ? key : path_ + "." + key) + "'";
    if (line_ != 0) {
        m += " (table at line " + std::to_string(line_) + ")";
    }
    throw ConfigTypeError(m);
}

const std::vector<std::string>& ConfigValue::keys() const
{
    expect(Kind::Table);
    return keys_;
}

const std::vector<ConfigValue>& ConfigValue::values() const
{
    expect(Kind::Table);
    return items_;
}

void ConfigValue::push_back(ConfigValue v)
{
    expect(Kind::Array);
    items_.push_back(std::move(v));
}

// Adds to both vectors at the same index. A duplicate is refused before either changes, so the
// table stays as it was.
void ConfigValue::insert(std::string key, ConfigValue v)
{
    expect(Kind::Table);
    // Keys stay sorted, so look-ups are binary searches and the order does not depend on the
    // TOML library's hash table.
    const auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it != keys_.end() && *it == key) {
        throw ConfigTypeError("duplicate key '" + key + "'");
    }
    // The index is taken before keys_.insert, which invalidates the iterator. With keys "a" and
    // "c", inserting "b" gives 1 for both vectors.
    const size_t at = size_t(it - keys_.begin());
    keys_.insert(it, std::move(key));
    items_.insert(items_.begin() + ptrdiff_t(at), std::move(v));
}

void ConfigValue::set_origin(std::string path, uint32_t line)
{
    path_ = std::move(path);
    line_ = line;
}

namespace {

std::string shown(const toml::value& v)
{
    std::ostringstream out;
    switch (v.type()) {
    case toml::value_t::offset_datetime: out << v.as_offset_datetime(); break;
    case toml::value_t::local_datetime: out << v.as_local_datetime(); break;
    case toml::value_t::local_date: out << v.as_local_date(); break;
    case toml::value_t::local_time: out << v.as_local_time(); break;
    default: break;
    }
    return out.str();
}

// Copies the library's value depth first, one call per nesting level, extending the path on the
// way down: item 0 of array "a" holding key "b" yields "a[0].b".
ConfigValue convert(const toml::value& v, std::string path)
{
    ConfigValue out;
    switch (v.type()) {
    case toml::value_t::empty: break;
    case toml::value_t::boolean: out = ConfigValue::boolean(v.as_boolean()); break;
    case toml::value_t::integer: out = ConfigValue::integer(v.as_integer()); break;
    case toml::value_t::floating: out = ConfigValue::floating(v.as_floating()); break;
    case toml::value_t::string: out = ConfigValue::string(v.as_string().str); break;
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: out = ConfigValue::date_time(shown(v)); break;
    case toml::value_t::array: {
        out = ConfigValue::array();
        const toml::array& items = v.as_array();
        for (size_t i = 0; i < items.size(); ++i) {
            out.push_back(convert(items[i], path + "[" + std::to_string(i) + "]"));
        }
        break;
    }
    case toml::value_t::table:
        out = ConfigValue::table();
        for (const auto& [key, item] : v.as_table()) {
            out.insert(key, convert(item, path.empty() ? key : path + "." + key));
        }
        break;
    }
    const toml::source_location where = v.location();
    out.set_origin(std::move(path), where.file_name() == "unknown file" ? 0 : uint32_t(where.line()));
    return out;
}

}  // namespace

std::string toml_basic_string(const std::string& s)
{
    std::string out = "\"";
    // The bytes are read as unsigned so that those of UTF-8 sequences, 0x80 and above, pass
    // through unchanged; as negative chars they would count as below 0x20 and be escaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{:04X}", c);
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

namespace config_detail {

ConfigValue parse_toml_document(const std::string& text, const std::string& name)
{
    std::istringstream source(text);
    toml::value document;
    try {
        document = toml::parse(source, name);
    } catch (const toml::syntax_error& e) {
        // Translating the exception here lets callers catch a syntax error without knowing the
        // library's types.
        throw ConfigSyntaxError(e.what());
    }
    // The empty starting path keeps top-level keys free of a leading dot.
    ConfigValue out = convert(document, "");
    // The document's own line is where the library's region for it happens to start; a message
    // about the document as a whole has no line.
    out.set_origin("", 0);
    return out;
}

}  // namespace config_detail

// The same absolute path text goes to the parser and to with_file_context, which adds it only to
// messages that do not already begin with it.
ConfigValue read_toml_file(const std::filesystem::path& path)
{
    const std::filesystem::path absolute = std::filesystem::absolute(path);
    const std::string path_text = absolute.string();
    return config_detail::with_file_context(path_text,
                                            [&] { return config_detail::parse_config_file(absolute, path_text); });
}

}  // namespace KestravinV4
