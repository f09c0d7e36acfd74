// What the interpreter and the game-text route use of other subsystems whose own headers do not
// declare it yet. Each line names its owner; once an owner's own header exists it declares the
// same name.
#pragma once

#include <cstdint>

struct CPUState;

// Exception delivery, system calls and fatal traps have their own headers.
#include "runtime/core/exceptions.h"
#include "runtime/core/traps.h"

// Mod runtime: the entry hook of every interpretation run (psx_mod_function_entry).
#include "mods/mod_plugins.h"

// Precise-vertex shadow of interpreted instructions: each hook site tests g_pgxp_active first.
#include "coproc/pgxp.h"
