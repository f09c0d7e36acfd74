/*
 * Judges and converts the short texts found in mod manifests and in the saved state. Version
 * constraints go through version_satisfies to compare_semver, which rests on parse_semver.
 * Conditions go through read_conditions, which finds the option with find_option and lets
 * valid_option_value decide on the value. Nothing is kept between calls: results come back by
 * return value or out-parameter, and a bad text yields false, a null pointer or an unset `valid`
 * flag, while read_conditions throws instead.
 */
#include "mods/mod_values.h"

#include <charconv>
#include <limits>

#include "config/config_value.h"

namespace KestravinV4 {

bool valid_id(std::string_view text)
{
    // Size is checked before front() and back(), which need a non-empty text. Only the two ends
    // are tested for a dot, so "a..b" passes while ".a" and "a." do not.
    if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') {
        return false;
    }
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

namespace {

// One or more decimal digits whose value fits a signed 64-bit integer; leading zeros allowed.
bool parse_version_number(std::string_view text, int64_t& out)
{
    if (text.empty()) {
        return false;
    }
    // The digit check comes first because from_chars would accept a leading minus; what is left
    // for from_chars to refuse is a number too large for 64 bits.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Reduces a text comparison, whose size is unspecified, to -1, 0 or 1.
int sign_of(int c) { return (c > 0) - (c < 0); }

}  // namespace

ModSemver parse_semver(std::string_view text)
{
    ModSemver v;
    std::string_view core = text;
    // The first dash ends the numeric core, so "1.2.3-rc-1" gives the core "1.2.3" and the
    // prerelease "rc-1".
    if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.prerelease = std::string(text.substr(dash + 1));
    }
    int64_t* const parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const size_t dot = core.find('.');
        const std::string_view component = i < 2 ? core.substr(0, dot) : core;
        if ((i < 2 && dot == std::string_view::npos) || !parse_version_number(component, *parts[i])) {
            // A fresh value is returned so that no half-filled numbers leave with a failed parse.
            return ModSemver{};
        }
        if (i < 2) {
            core.remove_prefix(dot + 1);
        }
    }
    v.valid = true;
    return v;
}

int compare_semver(std::string_view a, std::string_view b)
{
    const ModSemver x = parse_semver(a);
    const ModSemver y = parse_semver(b);
    if (!x.valid || !y.valid) {
        return sign_of(a.compare(b));
    }
    const int64_t xs[3] = {x.major, x.minor, x.patch};
    const int64_t ys[3] = {y.major, y.minor, y.patch};
    // Numbers decide before any prerelease text, by value and not by spelling: 1.10.0 is above
    // 1.9.0.
    for (int i = 0; i < 3; ++i) {
        if (xs[i] != ys[i]) {
            return xs[i] < ys[i] ? -1 : 1;
        }
    }
    // With equal numbers, the side without a prerelease is the higher one: 1.0.0 is above
    // 1.0.0-rc.
    if (x.prerelease.empty() != y.prerelease.empty()) {
        return x.prerelease.empty() ? 1 : -1;
    }
    return sign_of(x.prerelease.compare(y.prerelease));
}

bool version_satisfies(std::string_view version, std::string_view constraint)
{
    if (constraint.empty() || constraint == "*") {
        return true;
    }
    const auto rest = [&](size_t n) { return constraint.substr(n); };
    // The two-character operators must be tested before ">" and "<", or ">=1.0.0" would be read as
    // ">" followed by "=1.0.0", which is no version.
    if (constraint.starts_with(">=")) {
        return compare_semver(version, rest(2)) >= 0;
    }
    if (constraint.starts_with("<=")) {
        return compare_semver(version, rest(2)) <= 0;
    }
    if (constraint.starts_with(">")) {
        return compare_semver(version, rest(1)) > 0;
    }
    if (constraint.starts_with("<")) {
        return compare_semver(version, rest(1)) < 0;
    }
    if (constraint.starts_with("^")) {
        // Unlike the other operators, this one needs both sides to parse, as it compares major
        // numbers. "^1.2.0" accepts 1.9.0 and refuses 2.0.0; "^0.2.0" accepts 0.3.0, since major 0
        // gets no special treatment.
        const ModSemver v = parse_semver(version);
        const ModSemver base = parse_semver(rest(1));
        return v.valid && base.valid && v.major == base.major && compare_semver(version, rest(1)) >= 0;
    }
    return version == constraint;
}

bool parse_canonical_int64(std::string_view text, int64_t& out)
{
    if (text.empty()) {
        return false;
    }
    int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Writing the number back and comparing catches the spellings from_chars lets through: "007"
    // returns as "7" and "-0" as "0", so both are refused.
    if (ec != std::errc() || end != text.data() + text.size() || std::to_string(value) != text) {
        return false;
    }
    // Assigned last, so a refused text leaves the caller's value alone.
    out = value;
    return true;
}

namespace {

// (v - min) on the unsigned 64-bit circle is a multiple of step.
bool on_step_grid(int64_t v, int64_t min, int64_t step)
{
    // Unsigned subtraction cannot overflow even when min and v lie at opposite ends of the signed
    // range. With min -10 and step 5, v 5 gives 15 and passes, v 6 gives 16 and fails. The step
    // test comes first and keeps the modulo from dividing by zero.
    return step >= 1 && (uint64_t(v) - uint64_t(min)) % uint64_t(step) == 0;
}

}  // namespace

bool valid_option_value(const ModOption& option, std::string_view value)
{
    switch (option.type) {
    case ModOptionType::boolean: return value == "true" || value == "false";
    case ModOptionType::choice:
        for (const ModChoice& c : option.choices) {
            if (c.value == value) {
                return true;
            }
        }
        return false;
    case ModOptionType::integer: {
        int64_t v = 0;
        // The range tests run before the grid test, so v - min is a true distance there and not a
        // wrapped one.
        return parse_canonical_int64(value, v) && v >= option.min && v <= option.max &&
               on_step_grid(v, option.min, option.step);
    }
    }
    return false;
}

bool option_range_fits_encoding(int64_t min, int64_t max, ModValueEncoding encoding, int64_t addend)
{
    int64_t low = 0;
    int64_t high = 0;
    if (__builtin_add_overflow(min, addend, &low) || __builtin_add_overflow(max, addend, &high)) {
        return false;
    }
    // Checking both ends covers the range when min <= max, which the caller must ensure; the cast
    // of `high` relies on it too, because high is then at least low and so not negative.
    return low >= 0 && uint64_t(high) <= mod_encoding_max(encoding);
}

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

bool parse_hex_bytes(std::string_view text, std::vector<uint8_t>& out)
{
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text) {
        const bool skipped = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '_';
        if (!skipped) {
            digits += c;
        }
    }
    // Tested before `out` is cleared, which is what keeps the caller's bytes on an odd count.
    // Pairs are formed after the skipping, so "A_B" is the one byte AB.
    if (digits.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.push_back(uint8_t(hi << 4 | lo));
    }
    return true;
}

std::string quote_toml(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char ch : text) {
        // The range tests below need an unsigned byte: where char is signed, UTF-8 bytes would be
        // negative and be taken for control characters.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // TOML basic strings allow tab but no other control character: a raw one would make the
            // whole state file unreadable.
            if ((c < 0x20 && c != '\t') || c == 0x7F) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

void read_conditions(const ConfigValue& table, const std::vector<ModOption>& options, const std::string& feature,
                     ModConditions& conditions, const char* entry)
{
    const std::string name = entry;
    const auto optional_string = [&](const char* key) {
        const ConfigValue* v = table.find(key);
        return v ? v->as_string() : std::string();
    };
    const std::string when_option = optional_string("when_option");
    const std::string when_value = optional_string("when_value");
    // Both absent means no short-form condition; an empty string counts as absent, so a key with
    // an empty value is refused when its partner is filled in.
    if (when_option.empty() != when_value.empty()) {
        throw ModManifestError(name + " condition requires both when_option and when_value");
    }
    if (!when_option.empty()) {
        conditions[when_option] = when_value;
    }
    if (const ConfigValue* when = table.find("when")) {
        const std::vector<std::string>& keys = when->keys();
        const std::vector<ConfigValue>& values = when->values();
        for (const ConfigValue& v : values) {
            v.as_string();   // every value is a string before any is taken
        }
        for (size_t i = 0; i < keys.size(); ++i) {
            const std::string& value = values[i].as_string();
            // emplace leaves an existing entry alone, so the same option may be named in both
            // forms as long as the values agree.
            const auto [it, inserted] = conditions.emplace(keys[i], value);
            if (!inserted && it->second != value) {
                throw ModManifestError(name + " has conflicting conditions for " + keys[i]);
            }
        }
    }
    // Runs over the whole map, so conditions already in `conditions` before the call are checked
    // against this feature as well.
    for (const auto& [option_id, value] : conditions) {
        const ModOption* option = find_option(options, feature, option_id);
        if (option == nullptr) {
            throw ModManifestError(name + " references unknown option");
        }
        if (!valid_option_value(*option, value)) {
            throw ModManifestError(name + " condition has invalid option value");
        }
    }
}

const ModFeature* find_feature(const ModPackage& package, std::string_view id)
{
    // The result points into the package's own vector and stays usable only while that vector is
    // not changed. The same holds for the option look-ups.
    for (const ModFeature& f : package.features) {
        if (f.id == id) {
            return &f;
        }
    }
    return nullptr;
}

const ModOption* find_option(const std::vector<ModOption>& options, std::string_view feature, std::string_view id)
{
    for (const ModOption& o : options) {
        // An option is identified by feature and id together, so two features may each have an
        // option of the same id.
        if (o.feature == feature && o.id == id) {
            return &o;
        }
    }
    return nullptr;
}

const ModOption* find_option(const ModPackage& package, std::string_view feature, std::string_view id)
{
    return find_option(package.options, feature, id);
}

}  // namespace KestravinV4
