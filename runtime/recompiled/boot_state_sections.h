// What the machine gives to and takes from a boot-state image, section by section. The image
// format around the sections lives in boot_state.cpp; this is the one list that both the writer
// and the reader walk, so the two cannot drift apart.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

struct CPUState;

// Little-endian fields of the image.
inline void bs_put_u16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void bs_put_u32(uint8_t* p, uint32_t v)
{
    bs_put_u16(p, static_cast<uint16_t>(v));
    bs_put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}
inline void bs_put_u64(uint8_t* p, uint64_t v)
{
    bs_put_u32(p, static_cast<uint32_t>(v));
    bs_put_u32(p + 4, static_cast<uint32_t>(v >> 32));
}
inline uint16_t bs_get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t bs_get_u32(const uint8_t* p) { return bs_get_u16(p) | uint32_t(bs_get_u16(p + 2)) << 16; }
inline uint64_t bs_get_u64(const uint8_t* p) { return bs_get_u32(p) | uint64_t(bs_get_u32(p + 4)) << 32; }

// Section ids are below this.
inline constexpr uint32_t BS_ID_LIMIT = 17;

// Heap bytes that never throw: a load or save runs inside the interrupt check, under generated
// code, where no C++ exception may pass.
struct BsBuffer {
    uint8_t* data = nullptr;
    uint64_t size = 0;

    BsBuffer() = default;
    BsBuffer(const BsBuffer&) = delete;
    BsBuffer& operator=(const BsBuffer&) = delete;
    ~BsBuffer() { std::free(data); }

    // Zeroed; at least one byte is allocated so that a device may be handed a valid pointer.
    bool allocate(uint64_t n)
    {
        release();
        data = static_cast<uint8_t*>(std::calloc(n != 0 ? n : 1, 1));
        size = data != nullptr ? n : 0;
        return data != nullptr;
    }
    void release()
    {
        std::free(data);
        data = nullptr;
        size = 0;
    }
};

// Why a save or a load failed, in words for the user.
struct BsWhy {
    char text[256] = {};

    void set(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
};

enum class BsGather {
    Save,     // a compressed image: VRAM read back whole
    SaveRaw,  // a raw image: VRAM through the mirror
    Backup,   // the machine as it is, to put back after a refused load; changes nothing
};

enum class BsFit {
    Ignore,  // not a section this machine takes: skipped
    Ok,
    Bad,     // a length the section cannot have
};

enum class BsApply {
    Load,     // an image's section: brought into the form the machine keeps
    Restore,  // the machine's own bytes, kept before a load: put back exactly as they were
};

// Brings the clock and every stepped device to the same instant, so that all sections describe it.
void bs_machine_to_now();

// The ids of the sections the machine gives now, in writing order; returns their count.
uint32_t bs_section_order(uint32_t* ids);
// Bit n set for every section id n that a load must find.
uint32_t bs_required_mask();
// What the section holds, for messages ("CPU context", "VRAM"); "unknown" for other ids.
const char* bs_section_name(uint32_t id);

// The data of one section; `owned` keeps it alive when it had to be produced. On failure `why`
// says what went wrong.
bool bs_section_gather(uint32_t id, CPUState* ctx, BsGather mode, BsBuffer* owned, const uint8_t** data,
                       uint64_t* len, BsWhy* why);
BsFit bs_section_fit(uint32_t id, uint64_t len);
// Puts one checked section into the machine; false only when a device refuses its block.
bool bs_section_apply(uint32_t id, const uint8_t* data, uint64_t len, CPUState* ctx, BsApply mode = BsApply::Load);
