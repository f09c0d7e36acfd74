// There is no compile job yet: nothing is configured, no run starts and there is nothing to poll.
// The compile job's own definitions replace this file.
#include "overlay/autocompile.h"

int autocompile_configured() { return 0; }
int autocompile_request() { return 0; }
int autocompile_busy() { return 0; }
void autocompile_poll_main() {}
