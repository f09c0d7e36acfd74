// A parsed TOML document as a small value type of our own. Only the configuration module's reader
// sees the TOML library; the loaders, the recompiler and the tests walk these values, so the
// library's heavy headers are compiled once.
//
// Strict accessors throw ConfigTypeError: a value of the wrong type, or a table without the key
// asked for. Messages name the value by its dotted key path and its line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace KestravinV4 {

struct ConfigTypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Text that is not TOML; the message is the TOML library's description.
struct ConfigSyntaxError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ConfigValue {
public:
    enum class Kind : uint8_t { Empty, Boolean, Integer, Floating, String, DateTime, Array, Table };

    ConfigValue() = default;
    static ConfigValue boolean(bool b);
    static ConfigValue integer(int64_t n);
    static ConfigValue floating(double d);
    static ConfigValue string(std::string s);
    static ConfigValue date_time(std::string text);   // kept as written; no reader asks for one
    static ConfigValue array();
    static ConfigValue table();

    Kind kind() const { return kind_; }
    bool is_boolean() const { return kind_ == Kind::Boolean; }
    bool is_integer() const { return kind_ == Kind::Integer; }
    bool is_floating() const { return kind_ == Kind::Floating; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_table() const { return kind_ == Kind::Table; }

    bool as_boolean() const;
    int64_t as_integer() const;
    double as_floating() const;
    const std::string& as_string() const;
    const std::vector<ConfigValue>& as_array() const;

    // Tables. Asking a value that is not a table is a type error.
    bool contains(const std::string& key) const;
    const ConfigValue& at(const std::string& key) const;    // a missing key is an error
    const ConfigValue* find(const std::string& key) const;  // nullptr when absent
    const std::vector<std::string>& keys() const;            // in the order of values()
    const std::vector<ConfigValue>& values() const;

    // Building (the reader): an array element, or a table entry whose key is not yet there.
    void push_back(ConfigValue v);
    void insert(std::string key, ConfigValue v);
    // Where the value came from: its dotted key path ("" for the document) and line (0: unknown).
    void set_origin(std::string path, uint32_t line);
    const std::string& path() const { return path_; }
    uint32_t line() const { return line_; }

    static const char* kind_name(Kind k);

    // The same document: same kinds and contents, tables compared by key whatever their order, a
    // NaN equal to a NaN. Origins do not count.
    bool same_as(const ConfigValue& other) const;

private:
    [[noreturn]] void type_error(Kind wanted) const;
    void expect(Kind wanted) const
    {
        if (kind_ != wanted) {
            type_error(wanted);
        }
    }

    Kind kind_ = Kind::Empty;
    bool boolean_ = false;
    int64_t integer_ = 0;
    double floating_ = 0.0;
    std::string text_;
    std::vector<std::string> keys_;     // table keys
    std::vector<ConfigValue> items_;    // array elements or table values
    std::string path_;
    uint32_t line_ = 0;
};

using ConfigArray = std::vector<ConfigValue>;

// Typed reads of a value, in the manner of the TOML library's get<T>: the value must have the
// type exactly (an integer is not a float). Arrays come back by reference.
template <class T>
struct ConfigGet;
template <>
struct ConfigGet<bool> {
    static bool is(const ConfigValue& v) { return v.is_boolean(); }
    static bool get(const ConfigValue& v) { return v.as_boolean(); }
};
template <>
struct ConfigGet<int64_t> {
    static bool is(const ConfigValue& v) { return v.is_integer(); }
    static int64_t get(const ConfigValue& v) { return v.as_integer(); }
};
template <>
struct ConfigGet<double> {
    static bool is(const ConfigValue& v) { return v.is_floating(); }
    static double get(const ConfigValue& v) { return v.as_floating(); }
};
template <>
struct ConfigGet<std::string> {
    static bool is(const ConfigValue& v) { return v.is_string(); }
    static const std::string& get(const ConfigValue& v) { return v.as_string(); }
};
template <>
struct ConfigGet<ConfigArray> {
    static bool is(const ConfigValue& v) { return v.is_array(); }
    static const ConfigArray& get(const ConfigValue& v) { return v.as_array(); }
};
template <class T>
struct ConfigGet<std::vector<T>> {
    static bool is(const ConfigValue& v)
    {
        if (!v.is_array()) {
            return false;
        }
        for (const ConfigValue& e : v.as_array()) {
            if (!ConfigGet<T>::is(e)) {
                return false;
            }
        }
        return true;
    }
    static std::vector<T> get(const ConfigValue& v)
    {
        std::vector<T> out;
        for (const ConfigValue& e : v.as_array()) {
            out.push_back(ConfigGet<T>::get(e));
        }
        return out;
    }
};

// `s` as a TOML basic string: quoted, with quotes, backslashes and control characters escaped.
std::string toml_basic_string(const std::string& s);

template <class T>
decltype(auto) config_get(const ConfigValue& v)
{
    return ConfigGet<T>::get(v);
}

// The value under a chain of keys, read as T.
template <class T, class... Keys>
decltype(auto) config_find(const ConfigValue& v, const Keys&... keys)
{
    const ConfigValue* p = &v;
    ((p = &p->at(keys)), ...);
    return config_get<T>(*p);
}

// The value of `key` as T, or `fallback` when the key is absent or of another type.
template <class T>
T config_find_or(const ConfigValue& table, const std::string& key, T fallback)
{
    const ConfigValue* v = table.is_table() ? table.find(key) : nullptr;
    if (v == nullptr || !ConfigGet<T>::is(*v)) {
        return fallback;
    }
    return ConfigGet<T>::get(*v);
}

// Reads a TOML file through the configuration module's reader (bounded size, nesting guard). Every
// failure throws std::runtime_error naming the file; a syntax error reads
// "TOML syntax error in <path>: <description>".
ConfigValue read_toml_file(const std::filesystem::path& path);

}  // namespace KestravinV4
