// Data-shard recorder: notes of the memory effects of a guest function call.
#pragma once

#include <cstdint>

extern int32_t g_ds_recording;

void ds_note_read(uint32_t addr, uint32_t width);
void ds_note_write(uint32_t addr, uint32_t width);
void ds_note_dma_write();
