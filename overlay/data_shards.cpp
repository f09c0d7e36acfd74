// No data-shard recording; the data-shard module grows here.
#include "runtime/core/trap_neighbours.h"

void ds_note_thread_switch() {}
