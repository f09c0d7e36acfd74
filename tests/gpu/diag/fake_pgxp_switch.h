#pragma once

extern int g_fake_pgxp_enabled;  // last value set; -1 never
extern int g_fake_geometry_correction;
extern int g_fake_precise_nclip;
