// The mod runtime's record and the launch calls that fill it: initialisation from the mods folder,
// the commit of the selected mods into one checked plan with its sector indices, and clearing for
// netplay.
#include "mods/mod_runtime.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "mods/mod_derived_disc.h"
#include "mods/mod_disc_hash.h"
#include "mods/mod_runtime_launch.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/psx_log.h"

namespace fs = std::filesystem;

namespace KestravinV4 {

namespace {

constexpr uint64_t kRawSectorBytes = 2352;
constexpr uint64_t kUserSectorBytes = 2048;

bool fail(RuntimeMods& mods, std::string* error)
{
    if (error != nullptr) {
        *error = mods.last_error;
    }
    return false;
}

void clear_indices(RuntimeMods& mods)
{
    mods.raw_write_index.clear();
    mods.user_write_index.clear();
    mods.raw_overlay_index.clear();
    mods.user_overlay_index.clear();
}

// Appends `index` under every sector of [offset, offset + length); sector numbers past 32 bits
// cannot be read and are not indexed.
void index_range(ModSectorIndex& map, uint64_t sector_bytes, uint64_t offset, uint64_t length, uint64_t index)
{
    if (length == 0) {
        return;
    }
    const uint64_t first = offset / sector_bytes;
    const uint64_t last = offset + length - 1 < offset ? UINT64_MAX / sector_bytes : (offset + length - 1) / sector_bytes;
    for (uint64_t sector = first; sector <= last && sector <= UINT32_MAX; ++sector) {
        map[static_cast<uint32_t>(sector)].push_back(index);
    }
}

void reset(RuntimeMods& mods)
{
    mods.plan = ModResolution{};   // before the store it points into forgets its packages
    mods.manager.set_root({});
    clear_indices(mods);
    mods.game_id.clear();
    mods.last_error.clear();
    mods.exe_sha256.clear();
    mods.disc_sha256.clear();
    mods.stock_disc_path.clear();
    mods.derived_disc_path.clear();
    mods.entry_pc = 0;
    mods.available = false;
    mods.entry_decision = ModEntryDecision::pending;
    mods.disc_patches_enabled = false;
    mods.disc_plan_rejected = false;
    mods.current_plugin = nullptr;
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) {
            out += '\n';
        }
        out += texts[i];
    }
    return out;
}

// The stock bytes under every overlay that names their digest must be the ones it was made for.
bool check_overlay_stock(RuntimeMods& mods, const ModResolution& plan)
{
    for (const ModResolution::Overlay& overlay : plan.overlays) {
        if (overlay.expected_sha256.empty()) {
            continue;
        }
        std::string digest;
        if (!sha256_disc_range(mods.stock_disc_path, overlay.target, overlay.offset, overlay.payload.size(), digest,
                               &mods.last_error) ||
            digest != overlay.expected_sha256) {
            if (mods.last_error.empty()) {
                mods.last_error = overlay.package + "/" + overlay.feature + ": stock overlay range checksum failed";
            }
            return false;
        }
    }
    return true;
}

}  // namespace

namespace mod_runtime {

RuntimeMods& state()
{
    static RuntimeMods s_mods;
    return s_mods;
}

uint64_t write_span(const ModResolution::Write& write)
{
    uint64_t span = write.expected.size();
    if (write.fields.empty()) {
        span = std::max<uint64_t>(span, write.replace.size());
    }
    for (const ModResolution::Write::Field& field : write.fields) {
        span = std::max<uint64_t>(span, field.offset + field.bytes.size());
    }
    return span;
}

void build_sector_indices(RuntimeMods& mods)
{
    clear_indices(mods);
    const std::vector<ModResolution::Write>& writes = mods.plan.writes;
    for (uint64_t i = 0; i < writes.size(); ++i) {
        const ModResolution::Write& w = writes[i];
        // A write is indexed under every sector it touches, so that one that crosses a sector's end
        // is checked and written piece by piece as each sector is read, as overlays are.
        if (w.target == ModPatchTarget::disc_raw) {
            index_range(mods.raw_write_index, kRawSectorBytes, w.offset, std::max<uint64_t>(write_span(w), 1), i);
        } else if (w.target == ModPatchTarget::disc_user) {
            index_range(mods.user_write_index, kUserSectorBytes, w.offset, std::max<uint64_t>(write_span(w), 1), i);
        }
    }
    const std::vector<ModResolution::Overlay>& overlays = mods.plan.overlays;
    for (uint64_t j = 0; j < overlays.size(); ++j) {
        const ModResolution::Overlay& o = overlays[j];
        if (o.target == ModPatchTarget::disc_raw) {
            index_range(mods.raw_overlay_index, kRawSectorBytes, o.offset, o.payload.size(), j);
        } else {
            index_range(mods.user_overlay_index, kUserSectorBytes, o.offset, o.payload.size(), j);
        }
    }
}

}  // namespace mod_runtime

using mod_runtime::state;

bool mod_runtime_initialize(const fs::path& mods_root, const std::string& game_id, uint32_t entry_pc,
                            const fs::path& game_exe, std::string* error)
{
    RuntimeMods& mods = state();
    reset(mods);
    mods.manager.set_root(mods_root);
    mods.game_id = game_id;
    mods.entry_pc = entry_pc & 0x1FFFFFFF;
    if (!mods.manager.scan(&mods.last_error) || !mods.manager.load_state(&mods.last_error)) {
        return fail(mods, error);
    }
    // A missing or unreadable executable only leaves its digest empty: resolution then accepts no
    // package that names one.
    if (!sha256_file(game_exe, mods.exe_sha256, &mods.last_error)) {
        mods.exe_sha256.clear();
        mods.last_error.clear();
    }
    mods.available = true;
    return true;
}

bool mod_runtime_commit(const fs::path& stock_disc, std::string* error)
{
    RuntimeMods& mods = state();
    if (!mods.available) {
        return true;
    }
    mods.last_error.clear();
    if (stock_disc != mods.stock_disc_path) {
        std::string digest;
        std::string ignored;
        if (!sha256_file(stock_disc, digest, &ignored)) {
            digest.clear();
        }
        mods.stock_disc_path = stock_disc;
        mods.disc_sha256 = digest;
    }

    ModResolution plan = mods.manager.resolve(mods.game_id, mods.exe_sha256, mods.disc_sha256);
    if (!plan.ok) {
        mods.last_error = joined(plan.errors);
        return fail(mods, error);
    }
    if (!check_overlay_stock(mods, plan)) {
        return fail(mods, error);
    }
    fs::path derived;
    if (!materialize_derived_disc(mods.manager.root, mods.stock_disc_path, plan, derived, &mods.last_error)) {
        return fail(mods, error);
    }
    // Without a mods folder nothing is selected, and an absent selection file reads as an empty
    // one: a program folder that cannot be written (an installed copy) still launches.
    std::error_code ec;
    const bool nothing_to_save = mods.manager.selections.empty() && !fs::exists(mods.manager.root, ec);
    if (!nothing_to_save && !mods.manager.save_state(&mods.last_error)) {
        return fail(mods, error);
    }

    mods.current_plugin = nullptr;
    mods.plan = std::move(plan);
    mod_runtime::build_sector_indices(mods);
    mods.derived_disc_path = std::move(derived);
    mods.entry_decision = ModEntryDecision::pending;
    mods.last_error.clear();
    return true;
}

bool mod_runtime_clear_for_netplay(std::string* error)
{
    RuntimeMods& mods = state();
    if (error != nullptr) {
        error->clear();
    }
    if (!mods.available) {
        return true;
    }
    mods.current_plugin = nullptr;
    mods.plan = ModResolution{};
    clear_indices(mods);
    mods.derived_disc_path.clear();
    mods.entry_decision = ModEntryDecision::pending;
    mods.disc_patches_enabled = false;
    mods.disc_plan_rejected = false;
    mods.last_error.clear();
    psx_log("mods cleared for netplay (vanilla session)");
    return true;
}

const std::string& mod_runtime_fingerprint() { return state().plan.id; }

const fs::path& mod_runtime_effective_disc_path() { return state().derived_disc_path; }

void mod_runtime_reset_for_test() { reset(state()); }

void mod_runtime_use_plan_for_test(ModResolution plan, uint32_t entry_pc)
{
    RuntimeMods& mods = state();
    reset(mods);
    mods.available = true;
    mods.entry_pc = entry_pc & 0x1FFFFFFF;
    mods.plan = std::move(plan);
    mod_runtime::build_sector_indices(mods);
}

}  // namespace KestravinV4

extern "C" void mod_runtime_enable_disc_patches() { KestravinV4::mod_runtime::state().disc_patches_enabled = true; }
