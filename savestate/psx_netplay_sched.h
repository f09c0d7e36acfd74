// The netplay frame scheduler: when a frame may be admitted, how remote misses and mispredictions
// move the delay. Without a session nothing is scheduled; nothing in this build calls it.
#pragma once

#include <cstdint>

// The frame a simulation tick goes on the wire as: the tick itself.
uint32_t np_sched_wire_for_sim(uint32_t sim);
int np_sched_real_delay_enabled();  // 1
int np_sched_pre_admit(uint32_t sim);  // 0
// 1, and "stub" through *out_reason when given.
int np_sched_on_remote_miss(uint32_t sim, int slot, int lead, int budget, int predicted, const char** out_reason);
const char* np_sched_admit_stall_tag();  // empty

void np_sched_bind();
void np_sched_reset_session();
void np_sched_sync_delay_from_session();
void np_sched_note_remote_hit(uint32_t sim);
void np_sched_post_admit(uint32_t sim);
void np_sched_set_admit_stall(const char* tag);
void np_sched_clear_admit_stall();
void np_sched_note_mispredict(uint32_t sim);
void np_sched_note_episode_boundary(uint32_t sim);
void psx_netplay_timesync_on_episode_boundary(uint32_t sim);
void np_sched_arm_absurd_invent_catchup();
