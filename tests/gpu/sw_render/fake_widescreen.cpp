// The GPU's backdrop verdict, scripted by the tests; counts the questions.
#include "gpu/gpu_widescreen.h"

int g_fake_backdrop_verdict = 0;
int g_fake_backdrop_queries = 0;

int psx_ws_prim_in_backdrop()
{
    ++g_fake_backdrop_queries;
    return g_fake_backdrop_verdict;
}
