// The widescreen verdict on precise culling, scripted.
#include "tests/coproc/pgxp/pgxp_fixture.h"

int g_fake_ws_precise_nclip = 0;

int gpu_ws_precise_nclip_enabled() { return g_fake_ws_precise_nclip; }
