// The process's own memory map, read from /proc/self/maps with open/read only, so a crash handler
// can tell which addresses are safe to read and which file a code address belongs to.
#pragma once

#include <cstddef>
#include <cstdint>

struct ProcessRegion {
    uintptr_t start;
    uintptr_t end;       // one past the last byte
    uintptr_t offset;    // file offset of start
    bool readable;
    bool executable;
    const char* path;    // "" for anonymous memory; "[stack]" and the like for the kernel's names
};

// Reads the map anew into static storage (one table for the process: callers are serialised by
// the crash guard or run on one thread). Returns the number of regions, 0 when it cannot be read.
size_t process_map_read();
// The region holding addr, or null (from the last process_map_read).
const ProcessRegion* process_map_find(uintptr_t addr);
// True when [addr, addr + size) lies in readable regions.
bool process_map_readable(uintptr_t addr, size_t size);
// Where the file of `region` was loaded: region start minus its file offset (0 for anonymous
// memory).
uintptr_t process_map_load_base(const ProcessRegion& region);
