// No BIOS backend active until one is activated; the registry module grows here.
#include "runtime/recompiled/psx_bios_backend.h"

const PsxBiosBackend* psx_bios_active = nullptr;
