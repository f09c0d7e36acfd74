/*
 * Defines two generated-code globals, constant-initialised so static constructors can set them
 * safely.
 */
#include "runtime/recompiled/psx_cps.h"

int32_t g_psx_cps_mode = 0;
uint32_t g_psx_last_fn_entry = 0;
