/*
 * Decides whether an opened library matches its manifest and this runtime, and finds the native
 * functions to register. The check runs through its conditions in order and stops at the first
 * failure with a message; until it has passed, only the version and pair id exports are called.
 * The walk is meant to follow a passed check: it looks up each function by its manifest entry and
 * hands it to a callback, and reads the export table just to count functions the manifest does not
 * use.
 */
#include "overlay/overlay_library_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "overlay/overlay_posix.h"

namespace {

// The attribute lets the compiler check the arguments from the fourth on against the format, which
// is the third.
int refuse(char* msg, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Returns 0 so that a check can end with its refusal in one statement. Without a buffer only the
// text is lost, and a long text is cut to the buffer's size.
int refuse(char* msg, size_t size, const char* format, ...)
{
    if (msg != nullptr && size > 0) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(msg, size, format, args);
        va_end(args);
    }
    return 0;
}

// Nothing verifies the form of the symbol: the type given here must be the one that the host
// interface header pairs with the name.
template <typename Fn>
Fn export_fn(const OverlayLibrary* lib, const char* name)
{
    return reinterpret_cast<Fn>(psx_overlay_posix_library_symbol(lib, name));
}

}  // namespace

int overlay_library_check_exports(const OverlayLibrary* lib, const char* path, const OverlayManifestEntry* records,
                                  int count, int has_pair, uint64_t pair_id, OverlayLibraryExports* out, char* msg,
                                  size_t msg_size)
{
    const auto abi = export_fn<OverlayAbiFn>(lib, OVERLAY_EXPORT_ABI);
    // A library without the version export counts as version 0, which differs from the runtime's
    // 21 and is refused. This comes first because the forms of the other exports depend on the
    // version.
    const uint32_t version = abi != nullptr ? abi() : 0;
    if (version != OVERLAY_ABI_VERSION) {
        return refuse(msg, msg_size, "ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion",
                      path, unsigned(version), unsigned(OVERLAY_ABI_VERSION));
    }
    const auto pair = export_fn<OverlayPairIdFn>(lib, OVERLAY_EXPORT_PAIR_ID);
    // Export and pair line must both be present or both be absent, and pair() is called only when
    // both are there.
    if ((pair != nullptr) != (has_pair != 0) || (pair != nullptr && pair() != pair_id)) {
        return refuse(msg, msg_size, "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)",
                      path);
    }
    const auto init = export_fn<OverlayInitFn>(lib, OVERLAY_EXPORT_INIT);
    if (init == nullptr) {
        return refuse(msg, msg_size, "no overlay_init in %s", path);
    }
    // Records without ranges need their export too, although the walk later skips them.
    for (int i = 0; i < count; ++i) {
        if (psx_overlay_posix_library_entry(lib, records[i].entry) == nullptr) {
            // A name such as func_80010000 takes 13 characters and a terminator, so it fits in 16
            // bytes.
            char name[16];
            std::snprintf(name, sizeof name, OVERLAY_EXPORT_FUNC_FORMAT, unsigned(records[i].entry));
            return refuse(msg, msg_size, "manifest/export mismatch in %s: missing %s -- rejecting whole DLL", path, name);
        }
    }
    const auto flush = export_fn<OverlayFlushCyclesFn>(lib, OVERLAY_EXPORT_FLUSH_CYCLES);
    if (flush == nullptr) {
        return refuse(msg, msg_size, "no ABI-v11 cycle flush export in %s", path);
    }
    // Written only on success; after a refusal the caller's structure is as it was.
    if (out != nullptr) {
        *out = {abi, pair, init, flush};
    }
    return 1;
}

bool overlay_export_native_entry(std::string_view name, uint32_t* entry)
{
    constexpr std::string_view prefix = "func_";
    if (name.size() != prefix.size() + 8 || name.substr(0, prefix.size()) != prefix) {
        return false;
    }
    uint32_t value = 0;
    for (char c : name.substr(prefix.size())) {
        // Stays -1 for any other character, lower-case a to f included, so such a name is refused.
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        if (d < 0) {
            return false;
        }
        // Eight digits of four bits fill the 32 bits exactly: func_8001A2B0 gives 0x8001A2B0.
        value = value << 4 | uint32_t(d);
    }
    if (value == 0) {
        return false;
    }
    if (entry != nullptr) {
        *entry = value;
    }
    return true;
}

int overlay_library_walk_native(const OverlayLibrary* lib, const OverlayManifestEntry* records, int count,
                                const std::function<void(const OverlayNativeExport&)>& each)
{
    const int exports = psx_overlay_posix_library_export_count(lib);
    if (exports < 0) {
        return -1;
    }
    // The export table only serves the count of native exports that no record uses; the
    // functions themselves are looked up by their exact names.
    std::vector<uint32_t> used;
    used.reserve(size_t(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        // An entry whose record has no ranges is left out, so its export counts as one without a
        // manifest.
        if (records[i].range_count > 0) {
            used.push_back(records[i].entry);
        }
    }
    // The binary search below needs the entries in order.
    std::sort(used.begin(), used.end());
    int no_manifest = 0;
    for (int i = 0; i < exports; ++i) {
        uint32_t entry = 0;
        if (overlay_export_native_entry(psx_overlay_posix_library_export_name(lib, i), &entry) &&
            !std::binary_search(used.begin(), used.end(), entry)) {
            ++no_manifest;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (records[i].range_count == 0) {
            continue;
        }
        if (const auto fn = psx_overlay_posix_library_entry(lib, records[i].entry)) {
            // The record pointer refers to the caller's array, so a callback that keeps it depends
            // on that array's lifetime.
            each({records[i].entry, fn, &records[i]});
        }
    }
    return no_manifest;
}
