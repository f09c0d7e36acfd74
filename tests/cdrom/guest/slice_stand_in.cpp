// Stand-in for the interpreter's block-slice hook until the interpreter exists: slicing is off.
#include "tests/cdrom/guest/guest_runtime.h"

int32_t g_psx_precise_slice = 0;

int psx_slice_block_impl(CPUState*, uint32_t, uint32_t, int) { return 0; }
