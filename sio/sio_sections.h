#pragma once
// Where the sections of the serial port's state image end, in image order; shared by the port
// that writes the image and the state digest that checks its parts.

#include <cstdint>

struct SioSnapshotSections {
    uint32_t header_end;   // 10
    uint32_t pads_end;     // 38
    uint32_t card_end;     // 475
    uint32_t pacing_end;   // 533
    uint32_t image_end;    // 557
};
