#include "frontend/host_osd.h"

#include <algorithm>

namespace {
int s_volume = 100;
}

int host_volume_get() { return s_volume; }

int host_volume_set(int volume)
{
    s_volume = std::clamp(volume, 0, 100);
    return 0;
}

void host_volume_adjust(int delta)
{
    // In 64 bits, so a huge delta cannot wrap past the clamp.
    s_volume = int(std::clamp<long long>(static_cast<long long>(s_volume) + delta, 0, 100));
}
