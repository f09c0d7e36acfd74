// Link seam: the audio trace records what the audio output reports.
#include "tests/frontend/audio/fake_audio_trace.h"

#include <SDL.h>

#include <algorithm>
#include <iterator>

#include "spu/audio_trace.h"

namespace {
// Static initialisation runs on the main thread.
const SDL_threadID s_main_thread = SDL_ThreadID();
}  // namespace

namespace fake_trace {

std::vector<Event> events;
std::vector<StereoFrame> host_tap;
int tap_rate[4] = {};
int inits = 0;

std::vector<Event> of_kind(uint32_t kind)
{
    std::vector<Event> out;
    for (const Event& e : events) {
        if (e.kind == kind) {
            out.push_back(e);
        }
    }
    return out;
}

void clear()
{
    events.clear();
    host_tap.clear();
}

void reset()
{
    clear();
    std::fill(std::begin(tap_rate), std::end(tap_rate), 0);
    inits = 0;
}

}  // namespace fake_trace

void audio_trace_init() { ++fake_trace::inits; }

void audio_trace_set_tap_rate(int tap, int rate)
{
    if (tap >= 0 && tap < 4 && rate != 0) {
        fake_trace::tap_rate[tap] = rate;
    }
}

void audio_trace_note_frame(uint64_t) {}

void audio_trace_pcm(int tap, const StereoFrame* frames, int count)
{
    // The ring path's callback writes tap 2 from SDL's audio thread; only the main thread's
    // deliveries (legacy path) are kept.
    if (tap != 2 || !frames || count <= 0 || SDL_ThreadID() != s_main_thread) {
        return;
    }
    fake_trace::host_tap.insert(fake_trace::host_tap.end(), frames, frames + count);
}

void audio_trace_event(uint32_t type, uint32_t value, uint32_t addr)
{
    fake_trace::events.push_back({type, value, addr});
}
