// What the save-state menu tests script and record: the on-screen messages (dropped on screen, so
// they are checked here), the save and load requests, which slots hold a state, and the probe's
// view of the GPU and the guest.
#pragma once

#include <string>
#include <vector>

#include "frontend/post_load_probe.h"

namespace fake_menu {

extern std::vector<std::string> toasts;    // "text|ms"
extern std::vector<std::string> requests;  // "save 3", "load 0"
extern int accept;                         // what a request returns
extern bool slot_has_state[12];
extern PostLoadProbeSample sample;         // handed to the probe as it is

void reset();

}  // namespace fake_menu
