// The game's widescreen knowledge handed over at launch: the [widescreen*] tables of game.toml go
// to the GPU's widescreen module, the GTE and the OpenGL renderer through their setters, in a fixed
// order. Runs once, only when a game.toml was loaded; main thread.
#pragma once

namespace KestravinV4 {
struct GameConfig;
}

void launch_apply_widescreen(const KestravinV4::GameConfig& game);
