// A small guest machine for the trap, exception and scheduler tests: 2 MB of RAM behind the
// context's hooks, and a stand-in BIOS backend whose dispatcher runs hand-written guest functions
// that follow the generated-code contract (they take the next PC in ctx->pc; a resume row stores
// its key there first).
//
// Guest functions run in frames that a long jump may skip, so they keep their state in statics.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/core/cpu_state.h"

using GuestFn = void (*)(CPUState* ctx);

inline constexpr uint32_t kRegAt = 1;
inline constexpr uint32_t kRegV0 = 2;
inline constexpr uint32_t kRegV1 = 3;
inline constexpr uint32_t kRegA0 = 4;
inline constexpr uint32_t kRegA1 = 5;
inline constexpr uint32_t kRegT1 = 9;
inline constexpr uint32_t kRegT2 = 10;
inline constexpr uint32_t kRegK0 = 26;
inline constexpr uint32_t kRegK1 = 27;
inline constexpr uint32_t kRegSp = 29;
inline constexpr uint32_t kRegRa = 31;

// A clean machine: context at power-on (pc = start_pc, SR = sr), RAM, function table, the
// interrupt controller, scheduler and exception state reset, the stand-in backend active.
CPUState* guest_reset(uint32_t start_pc, uint32_t sr);
CPUState* guest_ctx();

uint32_t guest_peek(uint32_t addr);
void guest_poke(uint32_t addr, uint32_t value);
// Stores the context made through its write hook since the last reset.
int guest_store_count();

// Rows of the stand-in dispatch table: a function's entry, or a resume point that enters fn with
// its key in ctx->pc.
void guest_entry(uint32_t pc, GuestFn fn);
void guest_resume(uint32_t key, GuestFn fn);
// Takes the resume key the dispatcher left, as a generated function does on entry.
uint32_t guest_take_key(CPUState* ctx);

// Every PC the stand-in dispatcher ran, in order.
const std::string& guest_trace();
void guest_note(const char* what);

// A BIOS thread layout: process control block at 0x1000, TCB array at 0x2000 with `count` TCBs of
// 192 bytes, the first current; each TCB in use with the given resume PC (0 = none).
inline constexpr uint32_t kPcb = 0x1000;
inline constexpr uint32_t kTcbArray = 0x2000;
uint32_t guest_tcb(int index);
void guest_threads(int count, const uint32_t* resume_pcs);

// Thread events reported to the debug server, as "kind:a:b" separated by spaces.
const std::string& guest_thread_events();
bool guest_saw_thread_event(int kind);

// Calls of the save-state poll since the reset; an armed poll resumes the guest at that PC.
int guest_savestate_polls();
void guest_savestate_resume_at(uint32_t pc);

// The whole file; fatal-path tests read the "psx_crash.txt" written into their scratch working folder.
std::string guest_read_file(const std::string& path);
