#include "runtime/core/psx_env.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

bool psx_switch_decide(const char* value, PsxSwitchRule rule)
{
    const bool empty = value == nullptr || value[0] == '\0';
    switch (rule) {
    case PsxSwitchRule::OnWhenSet:
        return !empty && value[0] != '0';
    case PsxSwitchRule::OnUnlessZero:
        return empty || value[0] != '0';
    case PsxSwitchRule::OnlyWhenOne:
        return !empty && value[0] == '1';
    case PsxSwitchRule::OnUnlessExactlyZero:
        return empty || !(value[0] == '0' && value[1] == '\0');
    }
    return false;
}

bool psx_env_switch_read(int* cache, const char* name, PsxSwitchRule rule)
{
    if (*cache < 0) {
        *cache = psx_switch_decide(std::getenv(name), rule) ? 1 : 0;
    }
    return *cache != 0;
}

const char* psx_env_get(const char* name)
{
    return std::getenv(name);
}

bool psx_parse_number(const char* text, int64_t* out)
{
    if (text == nullptr) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    if (*text == '\0') {
        return false;
    }
    const char* digits = text;
    if (*digits == '-' || *digits == '+') {
        ++digits;
    }
    const bool hex = digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text, &end, hex ? 16 : 10);
    if (end == text || errno == ERANGE) {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*end))) {
        ++end;
    }
    if (*end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool psx_parse_atoi(const char* text, int64_t* out)
{
    if (text == nullptr || text[0] == '\0') {
        return false;
    }
    while (std::isspace(static_cast<unsigned char>(*text))) {
        ++text;
    }
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') {
        ++text;
    }
    // Accumulated as a negative number, whose range holds the most negative value too.
    constexpr int64_t kMin = INT64_MIN;
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const int d = *text - '0';
        v = v < (kMin + d) / 10 ? kMin : v * 10 - d;
    }
    *out = negative ? v : (v == kMin ? INT64_MAX : -v);
    return true;
}

int64_t psx_env_number(PsxEnvNumber* cache, const char* name, int64_t fallback)
{
    if (cache->state < 0) {
        int64_t v = 0;
        cache->state = psx_parse_number(std::getenv(name), &v) ? 1 : 0;
        cache->value = v;
    }
    return cache->state == 1 ? cache->value : fallback;
}
