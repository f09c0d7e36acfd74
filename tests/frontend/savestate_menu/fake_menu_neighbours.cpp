/*
 * Stands in for the on-screen messages, the save and load requests and the probe's sampling, so
 * tests run without the real ones. Calls are logged in order as short strings, and answers come
 * from variables the test sets. These persist between tests until reset() is called.
 */
#include "tests/frontend/savestate_menu/fake_menu_neighbours.h"

#include <string>

#include "frontend/host_osd.h"
#include "savestate/savestate.h"

namespace fake_menu {

std::vector<std::string> toasts;
std::vector<std::string> requests;
int accept = 1;
bool slot_has_state[12];
PostLoadProbeSample sample;

void reset()
{
    toasts.clear();
    requests.clear();
    accept = 1;
    for (bool& b : slot_has_state) {
        b = true;
    }
    sample = PostLoadProbeSample{};
}

}  // namespace fake_menu

void host_osd_push(const char* text, int ms) { fake_menu::toasts.push_back(std::string(text) + "|" + std::to_string(ms)); }

int savestate_request_save(int slot)
{
    fake_menu::requests.push_back("save " + std::to_string(slot));
    return fake_menu::accept;
}

int savestate_request_load(int slot)
{
    fake_menu::requests.push_back("load " + std::to_string(slot));
    return fake_menu::accept;
}

// The range check comes first, so -1 or 12 answers 0 without indexing the array.
int savestate_slot_exists(int slot) { return slot >= 0 && slot < 12 && fake_menu::slot_has_state[slot] ? 1 : 0; }

void post_load_probe_sample(PostLoadProbeSample* out, int) { *out = fake_menu::sample; }
