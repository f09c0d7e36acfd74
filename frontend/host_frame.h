// The host frame: what the host does once per emulated frame, run by the GPU's vblank tick at the
// end of every guest vblank, the only way back into the host while the guest runs. Until the
// window, input and audio exist it counts the frame and honours a stop request.
#pragma once

// The vblank callback. A stop request (SIGINT, SIGTERM) ends the run here, the way closing the
// window does.
void sdl_vblank_present();
