// Stand-ins for the modules the function-entry trace calls, noting each call.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

extern std::vector<std::string> g_hook_log;
extern uint32_t g_fake_bail_args[4];  // site_ra, site_sp, wild_pc, guest_sp of the last bail record
