// What the GPU calls in subsystems that have no header of their own yet. Each line names its
// owner; once the owner's header exists it declares the same name.
#pragma once

// Text translation: after a CPU-to-VRAM upload of the rectangle, re-applies the translated text
// images that overlap it (through gr_vram_read / gr_vram_write).
void text_xlate_vram_upload(int x, int y, int w, int h);
