// The demo's own plugin, compiled into the program only when the demo is its game: a mod package
// that names "kestravin-demo.widescreen" shows the demo in 16:9. The display aspect belongs to
// plugins; the demo's game.toml carries the rest of what widening needs (its [widescreen] table).
#include "frontend/front_control.h"
#include "mods/mod_plugins.h"

namespace {

void demo_widescreen_activate() { psx_mod_set_fixed_display_aspect(16, 9); }

// Registered before main runs, like the program's own plugins.
[[maybe_unused]] const int s_registered = psx_mod_register_activation_plugin("kestravin-demo.widescreen", demo_widescreen_activate);

}  // namespace
