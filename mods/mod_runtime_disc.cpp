// A plan's disc writes and overlays, laid over every sector as it is read, so that the game only
// ever sees patched data while the image on disk stays stock.
#include <algorithm>
#include <cstddef>

#include "mods/mod_runtime.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_log.h"

namespace {

using namespace KestravinV4;
using mod_runtime::state;

struct Pass {
    const ModSectorIndex* writes;
    const ModSectorIndex* overlays;
    ModPatchTarget target;
};

// The part of [offset, offset + length) that lies in [pos, end), as buffer positions.
struct Clip {
    uint64_t begin = 0;
    uint64_t end = 0;
};

Clip clip(uint64_t offset, uint64_t length, uint64_t pos, uint64_t end)
{
    const uint64_t stop = length > UINT64_MAX - offset ? UINT64_MAX : offset + length;
    const uint64_t a = std::max(offset, pos);
    const uint64_t b = std::min(stop, end);
    return a < b ? Clip{a - pos, b - pos} : Clip{};
}

const std::vector<uint64_t>* entries(const ModSectorIndex& index, uint32_t lba)
{
    const auto it = index.find(lba);
    return it == index.end() ? nullptr : &it->second;
}

// The guard bytes of `w` that fall in this buffer; the buffer position of the first that differs
// goes to `bad`.
bool guard_holds(const ModResolution::Write& w, const uint8_t* buffer, uint64_t pos, uint64_t end, uint64_t& bad)
{
    const Clip c = clip(w.offset, w.expected.size(), pos, end);
    const uint64_t skip = pos + c.begin - w.offset;   // guard bytes before this buffer
    for (uint64_t k = c.begin; k < c.end; ++k) {
        if (buffer[k] != w.expected[skip + (k - c.begin)]) {
            bad = c.begin;
            return false;
        }
    }
    return true;
}

void copy_clipped(uint8_t* buffer, uint64_t pos, uint64_t end, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    const Clip c = clip(offset, bytes.size(), pos, end);
    if (c.begin < c.end) {
        std::copy_n(bytes.data() + (pos + c.begin - offset), c.end - c.begin, buffer + c.begin);
    }
}

void write_into(const ModResolution::Write& w, uint8_t* buffer, uint64_t pos, uint64_t end)
{
    if (w.fields.empty()) {
        copy_clipped(buffer, pos, end, w.offset, w.replace);
        return;
    }
    for (const ModResolution::Write::Field& field : w.fields) {
        copy_clipped(buffer, pos, end, w.offset + field.offset, field.bytes);
    }
}

// False when a guard failed: the plan is then rejected for the rest of the run.
bool patch_pass(RuntimeMods& mods, const Pass& pass, uint32_t lba, uint8_t* buffer, size_t length)
{
    const uint64_t pos = uint64_t(lba) * length;
    const uint64_t end = pos + length;
    const ModResolution& plan = mods.plan;

    // A write that crosses a sector's end is indexed under each sector it touches and checked and
    // written here piece by piece, the piece inside this buffer.
    if (const std::vector<uint64_t>* list = entries(*pass.writes, lba)) {
        for (const uint64_t i : *list) {
            const ModResolution::Write& w = plan.writes[i];
            uint64_t bad = 0;
            if (w.target == pass.target && !guard_holds(w, buffer, pos, end, bad)) {
                psx_log_err("disc mod plan %s rejected at LBA %u+%zu (expected-byte guard failed; disc overlay "
                            "disabled)",
                            plan.id.c_str(), lba, static_cast<size_t>(bad));
                mods.disc_plan_rejected = true;
                return false;
            }
        }
        for (const uint64_t i : *list) {
            const ModResolution::Write& w = plan.writes[i];
            if (w.target == pass.target) {
                write_into(w, buffer, pos, end);
            }
        }
    }
    if (const std::vector<uint64_t>* list = entries(*pass.overlays, lba)) {
        for (const uint64_t j : *list) {
            const ModResolution::Overlay& o = plan.overlays[j];
            copy_clipped(buffer, pos, end, o.offset, o.payload);
        }
    }
    return true;
}

}  // namespace

extern "C" void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length)
{
    RuntimeMods& mods = state();
    if (!mods.available || !mods.disc_patches_enabled || mods.disc_plan_rejected || buffer == nullptr ||
        length <= 0) {
        return;
    }
    const Pass raw_pass{&mods.raw_write_index, &mods.raw_overlay_index, ModPatchTarget::disc_raw};
    const Pass user_pass{&mods.user_write_index, &mods.user_overlay_index, ModPatchTarget::disc_user};
    if (raw == 0) {
        patch_pass(mods, user_pass, lba, buffer, static_cast<size_t>(length));
        return;
    }
    // The user data of a Mode 2 Form 1 sector lies 24 bytes in; Form 2 and Mode 1 sectors take only
    // raw entries.
    const bool form1 = length > 2071 && buffer[15] == 2 && (buffer[18] & 0x20) == 0;
    if (!patch_pass(mods, raw_pass, lba, buffer, static_cast<size_t>(length)) || !form1) {
        return;
    }
    patch_pass(mods, user_pass, lba, buffer + 24, 2048);
}
