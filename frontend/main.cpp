// Program entry: the start-up sequence does everything.
#include "frontend/launch.h"
#include "platform/sdl_leak_suppressions.h"

int main(int argc, char** argv) { return SDL_main(argc, argv); }
