#include "runtime/core/psx_env.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <vector>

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

// Bounds of the program's static data (the linker's symbols). Only a cache there is noted: one on
// the stack or the heap may be gone by the time the caches are forgotten.
extern "C" char __data_start;
extern "C" char _end;

namespace {

// Every cache read so far, so a test can send them all back to unread. Noted at a cache's first
// read only, which keeps the lock off the hot path.
struct ReadCaches {
    std::mutex lock;
    std::vector<int*> switches;
    std::vector<PsxEnvNumber*> numbers;
};

ReadCaches& read_caches()
{
    static ReadCaches* caches = new ReadCaches;  // never destroyed: switches may be read at exit
    return *caches;
}

template <typename T>
void note_read(std::vector<T*>& list, T* cache)
{
    const auto at = reinterpret_cast<uintptr_t>(cache);
    if (at < reinterpret_cast<uintptr_t>(&__data_start) || at >= reinterpret_cast<uintptr_t>(&_end)) {
        return;
    }
    for (T* c : list) {
        if (c == cache) {
            return;
        }
    }
    list.push_back(cache);
}

}  // namespace

bool psx_env_switch_read(int* cache, const char* name, PsxSwitchRule rule)
{
    if (*cache < 0) {
        ReadCaches& rc = read_caches();
        const std::lock_guard<std::mutex> hold(rc.lock);
        note_read(rc.switches, cache);
        *cache = psx_switch_decide(std::getenv(name), rule) ? 1 : 0;
    }
    return *cache != 0;
}

void psx_env_forget_for_test()
{
    ReadCaches& rc = read_caches();
    const std::lock_guard<std::mutex> hold(rc.lock);
    for (int* c : rc.switches) {
        *c = -1;
    }
    for (PsxEnvNumber* c : rc.numbers) {
        c->state = -1;
        c->value = 0;
    }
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
        ReadCaches& rc = read_caches();
        const std::lock_guard<std::mutex> hold(rc.lock);
        note_read(rc.numbers, cache);
        int64_t v = 0;
        cache->state = psx_parse_number(std::getenv(name), &v) ? 1 : 0;
        cache->value = v;
    }
    return cache->state == 1 ? cache->value : fallback;
}
