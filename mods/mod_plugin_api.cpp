// The flat interface plugin code calls: options and resources of the committed plan, guest memory,
// the mods' memory windows, display geometry, and function-entry plugins with their hook.
#include <cstring>
#include <string>
#include <vector>

#include "gpu/gpu.h"
#include "gpu/gpu_ws_cull.h"
#include "mods/mod_plugins.h"
#include "mods/mod_runtime_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/fntrace.h"

namespace {

// Lets plugin code query the committed plan and reach guest memory and display state through plain
// C calls. The two text queries clear the caller's buffer, check their arguments and the plan,
// then copy the result whole; the memory and display calls mostly forward straight to the runtime.
// Function-entry callbacks live in one list shared by the whole program: registration appends to
// it, and the interpreter's hook scans it for the address being entered.
struct FunctionEntryPlugin {
    std::string id;
    uint32_t pc = 0;
    PsxModFunctionEntryFn callback = nullptr;
};

// The list is built on first use, so a static constructor in another file can register before main
// whatever the construction order.
std::vector<FunctionEntryPlugin>& function_entry_plugins()
{
    static std::vector<FunctionEntryPlugin> s_plugins;
    return s_plugins;
}

// Copies `text` with its NUL when it is not empty and fits; else the buffer keeps "".
int copy_whole(const std::string& text, char* out, uint32_t out_size)
{
    // The extra byte is for the NUL: "fast" needs an out_size of 5, and 4 returns 0. An empty text
    // also returns 0, so callers cannot tell it from a failed lookup.
    if (text.empty() || text.size() + 1 > out_size) {
        return 0;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return 1;
}

// The same pair of conditions gates the activation and vblank callbacks.
bool plan_committed()
{
    const KestravinV4::RuntimeMods& mods = KestravinV4::mod_runtime::state();
    return mods.available && mods.plan.ok;
}

}  // namespace

extern "C" {

int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t out_size)
{
    // Done before the checks below, so that a failed call leaves an empty string rather than stale
    // text wherever there is room for one byte.
    if (out != nullptr && out_size != 0) {
        out[0] = '\0';
    }
    if (package_id == nullptr || feature_id == nullptr || option_id == nullptr || out == nullptr || out_size == 0 ||
        !plan_committed()) {
        return 0;
    }
    // The ids are explicit, so this does not depend on which plugin is running.
    return copy_whole(KestravinV4::mod_runtime::state().manager.feature_option_value(package_id, feature_id, option_id),
                      out, out_size);
}

int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t out_size)
{
    if (out != nullptr && out_size != 0) {
        out[0] = '\0';
    }
    if (resource_id == nullptr || resource_id[0] == '\0' || out == nullptr || out_size == 0 || !plan_committed()) {
        return 0;
    }
    const KestravinV4::RuntimeMods& mods = KestravinV4::mod_runtime::state();
    // Set only around each activation or vblank callback. The function-entry hook does not set it,
    // so a callback run from there normally gets 0.
    const KestravinV4::ModResolution::Plugin* plugin = mods.current_plugin;
    if (plugin == nullptr) {
        return 0;
    }
    for (const KestravinV4::ModResolution::Resource& r : mods.plan.resources) {
        // Package and feature must match too, since another feature may use the same resource id.
        // The first match decides, even when its path does not fit the buffer.
        if (r.package == plugin->package && r.feature == plugin->feature && r.id == resource_id) {
            return copy_whole(r.path.string(), out, out_size);   // narrow paths are UTF-8 here
        }
    }
    return 0;
}

uint32_t psx_mod_game_started(void) { return fntrace_is_game_started(); }

uint8_t psx_mod_read_byte(uint32_t address) { return psx_read_byte(address); }
uint16_t psx_mod_read_half(uint32_t address) { return psx_read_half(address); }
uint32_t psx_mod_read_word(uint32_t address) { return psx_read_word(address); }
void psx_mod_write_byte(uint32_t address, uint8_t value) { psx_write_byte(address, value); }
void psx_mod_write_half(uint32_t address, uint16_t value) { psx_write_half(address, value); }
void psx_mod_write_word(uint32_t address, uint32_t value) { psx_write_word(address, value); }

void psx_mod_write_code_word(uint32_t address, uint32_t value)
{
    psx_write_word(address, value);
    // The mask turns a KSEG0 or KSEG1 address into a physical one: 0x80010000 and 0xA0010000 both
    // become 0x00010000. The range is the 4 bytes just stored.
    dirty_ram_mark_executable_range(address & 0x1FFFFFFF, 4);
}

uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment)
{
    return psx_mod_memory_alloc(length, alignment);
}

uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment)
{
    return psx_mod_gpu_dma_memory_alloc(length, alignment);
}

int psx_mod_widescreen_x_margin(void) { return psx_ws_x_margin(); }

int32_t psx_mod_display_width(void)
{
    // Zeroed first, so a field the query leaves alone reads as 0.
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width;
}

int32_t psx_mod_display_height(void)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.height;
}

int psx_mod_register_function_entry_plugin(const char* id, uint32_t pc, PsxModFunctionEntryFn callback)
{
    if (id == nullptr || id[0] == '\0' || pc == 0 || callback == nullptr) {
        return 0;
    }
    std::vector<FunctionEntryPlugin>& plugins = function_entry_plugins();
    for (const FunctionEntryPlugin& p : plugins) {
        // Only the pair must be unique: one id may sit at several addresses, and several ids at
        // one address, where they run in registration order.
        if (p.pc == pc && p.id == id) {
            return 0;
        }
    }
    // The id is copied into a std::string, so the caller's buffer need not outlive the call.
    plugins.push_back({id, pc, callback});
    return 1;
}

void psx_mod_function_entry(uint32_t* regs, uint32_t pc)
{
    if (regs == nullptr) {
        return;
    }
    // By index, with the size read every step: a callback may register further plugins, which
    // moves the list; those added for this pc run in this same walk.
    const std::vector<FunctionEntryPlugin>& plugins = function_entry_plugins();
    for (size_t i = 0; i < plugins.size(); ++i) {
        // An exact comparison: a callback registered at 0x80010000 does not run for 0xA0010000,
        // though both name the same memory.
        if (plugins[i].pc == pc) {
            // Copied out first, so the call does not rely on a list element that the callback may
            // cause to move.
            const PsxModFunctionEntryFn callback = plugins[i].callback;
            callback(regs, pc);
        }
    }
}

}

// Empties only this list; activation and vblank callbacks are kept in a separate registry. The
// same id and address can then be registered again.
void mod_function_entry_plugins_clear_for_test() { function_entry_plugins().clear(); }
