// Program entry. The launch sequence grows here as the subsystems it starts land.
#include "runtime/core/psx_log.h"

int main(int argc, char** argv)
{
    (void)argc;
    (void)argv;
    psx_log_err("main() entered");
    psx_log_err("no launch sequence yet; exiting.");
    return 0;
}
