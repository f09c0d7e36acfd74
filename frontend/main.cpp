// Program entry: the start-up sequence does everything.
#include "frontend/launch.h"

int main(int argc, char** argv) { return SDL_main(argc, argv); }
