// Exception delivery and fatal traps.
#pragma once

// Non-zero while the guest's exception handler is being run by interrupt delivery.
int psx_get_in_exception();
