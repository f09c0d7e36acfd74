// On-screen display and host volume. The volume (percent, 0..100) scales what the audio output
// hands to the device.
#pragma once

int host_volume_get();
// Clamps to 0..100; returns 0.
int host_volume_set(int volume);
void host_volume_adjust(int delta);
