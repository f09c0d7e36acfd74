// The data-shard recorder grows here; until it does, nothing is recorded.
#include "overlay/data_shards.h"
#include "runtime/core/trap_neighbours.h"

int32_t g_ds_recording = 0;

void ds_note_read(uint32_t, uint32_t) {}
void ds_note_write(uint32_t, uint32_t) {}
void ds_note_dma_write() {}
void ds_note_thread_switch() {}
