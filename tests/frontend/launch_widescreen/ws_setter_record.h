// What the widescreen launch block handed over: one record per setter call, in order, with its
// arguments flattened (a list as its count followed by its values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WsSetterCall {
    std::string name;
    std::vector<int64_t> args;
};
extern std::vector<WsSetterCall> g_ws_setter_calls;
