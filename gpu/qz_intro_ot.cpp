/*
 * Keeps the last accepted address in file-level slots that nothing here clears; a refused address
 * changes no slot, so a reader can still get an older one.
 */
#include "gpu/qz_intro_ot.h"

#include <initializer_list>

namespace {

constexpr uint32_t OT_WINDOW_LO = 0x800F0000u, OT_WINDOW_HI = 0x800F7FFFu;
constexpr uint32_t TAG_CODE = 0x45444F43u, TAG_GLOW = 0x574F4C47u, TAG_BOX = 0x5F584F42u;

uint32_t s_wood_batch_ot = 0;
uint32_t s_wood_batch_ot_code = 0;
uint32_t s_wood_batch_ot_glow = 0;
uint32_t s_wood_batch_ot_box = 0;
uint32_t s_sibling_ot_hint = 0;

// Both bounds are inclusive, so 0x800F7FFC is the highest address that passes. The same RAM seen
// as 0x000F0000 fails the lower bound.
bool plausible(uint32_t address) { return (address & 3) == 0 && address >= OT_WINDOW_LO && address <= OT_WINDOW_HI; }

}  // namespace

void psx_qz_note_wood_batch_ot(uint32_t address)
{
    if (plausible(address)) {
        s_wood_batch_ot = address;
    }
}

void psx_qz_note_wood_batch_ot_tagged(uint32_t address, uint32_t tag)
{
    if (!plausible(address)) {
        return;
    }
    s_wood_batch_ot = address;
    if (tag == TAG_CODE) {
        s_wood_batch_ot_code = address;
    } else if (tag == TAG_GLOW) {
        s_wood_batch_ot_glow = address;
    } else if (tag == TAG_BOX) {
        s_wood_batch_ot_box = address;
    }
}

uint32_t psx_qz_wood_batch_ot()
{
    // The order of this list is the priority, not the order of arrival: if BOX_ is noted after
    // CODE, the CODE address is still returned.
    for (uint32_t slot : {s_wood_batch_ot_code, s_wood_batch_ot_glow, s_wood_batch_ot_box}) {
        if (slot != 0) {
            return slot;
        }
    }
    return s_wood_batch_ot;
}

void psx_qz_note_sibling_ot_hint(uint32_t address)
{
    if (plausible(address)) {
        s_sibling_ot_hint = address;
    }
}

uint32_t psx_qz_sibling_ot_hint() { return s_sibling_ot_hint; }
