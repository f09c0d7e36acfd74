// The backend record lives with the registry of compiled images.
#pragma once

#include "runtime/recompiled/psx_bios_registry.h"
