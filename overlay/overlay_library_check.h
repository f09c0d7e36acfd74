// Whether a loaded overlay library keeps the binary interface its manifest promises, and the walk
// over its native function exports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_host_abi.h"

struct OverlayLibrary;

// The interface exports of a library that passed the check.
struct OverlayLibraryExports {
    OverlayAbiFn abi;
    OverlayPairIdFn pair_id;   // null without a pair line
    OverlayInitFn init;
    OverlayFlushCyclesFn flush_cycles;
};

// Checks, in this order: the interface number, the pair id against the manifest's pair line (the
// export exactly when the line is there, with the same value), overlay_init, a "func_%08X" export
// for every record, overlay_flush_cycles. 1 when all hold; else 0 with the refusal (naming `path`)
// in `msg`. Calls the library's overlay_abi and overlay_pair_id.
int overlay_library_check_exports(const OverlayLibrary* lib, const char* path, const OverlayManifestEntry* records,
                                  int count, int has_pair, uint64_t pair_id, OverlayLibraryExports* out, char* msg,
                                  size_t msg_size);

// The KSEG0 entry of a native function export: "func_" and eight upper-case hexadecimal digits,
// not zero. False for every other name.
bool overlay_export_native_entry(std::string_view name, uint32_t* entry);

struct OverlayNativeExport {
    uint32_t entry;
    OverlayNativeFn fn;
    const OverlayManifestEntry* record;   // the manifest record of the entry, with ranges
};
// Hands every manifest record with ranges whose "func_%08X" export exists to `each`, in manifest
// order; returns how many native-function names of the export table have no such record
// (no-manifest exports), or -1 when the library was loaded without a readable export table.
int overlay_library_walk_native(const OverlayLibrary* lib, const OverlayManifestEntry* records, int count,
                                const std::function<void(const OverlayNativeExport&)>& each);
