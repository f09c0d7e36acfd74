// Plugins: code compiled into the program that a mod package switches on by naming its id, and
// the flat interface through which plugin code reaches the program. Every function here has an
// unmangled name and takes plain integers, pointers and NUL-terminated texts; 1 is success or true,
// 0 failure or false. Texts go into caller buffers whole or not at all. Nothing here logs.
//
// Main thread only (static constructors aside, which run before main).
#pragma once

#include <cstdint>

extern "C" {

typedef void (*PsxModPluginFn)(void);
// `regs` is the guest's 32 general-purpose registers (writable); `pc` the dispatched address.
typedef void (*PsxModFunctionEntryFn)(uint32_t* regs, uint32_t pc);

// The first registration of each kind for an id stays; a second one, a null callback or an id
// outside the package id rule is refused.
int psx_mod_register_activation_plugin(const char* id, PsxModPluginFn callback);
int psx_mod_register_vblank_plugin(const char* id, PsxModPluginFn callback);

// Launch, after the mod plan is committed: every plan plugin's activation callback, in plan order.
void mod_runtime_activate_plugins(void);
// Every vblank, before the vblank interrupt: every plan plugin's vblank callback, in plan order.
void mod_runtime_on_vblank(void);

// An option's effective value for any selected package, while a plan is committed.
int psx_mod_option_value(const char* package_id, const char* feature_id, const char* option_id, char* out,
                         uint32_t out_size);
// The chosen path of a resource of the running plugin's own package and feature; only inside an
// activation or vblank callback.
int psx_mod_current_resource_path(const char* resource_id, char* out, uint32_t out_size);

uint32_t psx_mod_game_started(void);
uint8_t psx_mod_read_byte(uint32_t address);
uint16_t psx_mod_read_half(uint32_t address);
uint32_t psx_mod_read_word(uint32_t address);
void psx_mod_write_byte(uint32_t address, uint8_t value);
void psx_mod_write_half(uint32_t address, uint16_t value);
void psx_mod_write_word(uint32_t address, uint32_t value);
// Also tells the interpreter that the word holds code.
void psx_mod_write_code_word(uint32_t address, uint32_t value);
// Zero-filled guest memory in the mods' windows, never freed; 0 when it cannot be had.
uint32_t psx_mod_alloc_guest_memory(uint32_t length, uint32_t alignment);
uint32_t psx_mod_alloc_gpu_dma_memory(uint32_t length, uint32_t alignment);
int psx_mod_widescreen_x_margin(void);
int32_t psx_mod_display_width(void);
int32_t psx_mod_display_height(void);

// Calls `callback` whenever the interpreter enters the guest function at exactly `pc` (as the
// guest dispatches it, normally KSEG0). Refused: an empty id, pc 0, a null callback, or an id
// already registered at that pc.
int psx_mod_register_function_entry_plugin(const char* id, uint32_t pc, PsxModFunctionEntryFn callback);
// The interpreter's hook, just before it runs a guest function.
void psx_mod_function_entry(uint32_t* regs, uint32_t pc);

}

// Tests: forgets every function-entry plugin.
void mod_function_entry_plugins_clear_for_test();
