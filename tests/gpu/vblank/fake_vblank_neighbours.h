// What the vblank tick reaches outside the GPU, scripted and recorded in one sequence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake {
extern std::vector<std::string> events;
extern int netplay_active;
extern int card_hold;
extern int in_exception;
extern uint32_t compiled_resume_pc, last_check_pc;
}  // namespace fake
