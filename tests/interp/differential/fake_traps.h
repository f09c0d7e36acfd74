// The recording system calls and traps of the differential (fake_traps.cpp).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <vector>

enum class TrapKind { None, Syscall, Break, Overflow };

// What the last delivered system call, BREAK or overflow reported.
struct TrapReport {
    TrapKind kind;
    uint32_t pc;    // the address reported (EPC)
    uint32_t code;  // BREAK's code
    bool bd;        // CAUSE.BD as the trap was raised
};

extern std::vector<uint32_t> g_syscall_a0;  // a0 of every system call
extern uint32_t g_syscall_vector;           // where a delivered system call continues
extern std::jmp_buf g_trap_landing;         // BREAK and overflow land here
extern TrapReport g_trap;
