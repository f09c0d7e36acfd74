/*
 * Settles whether overlays are compiled with gcc or tcc and remembers the answer.
 * overlay_backend_resolve turns names into kinds, decides auto by the toolchain flag, then stores
 * the result and a message for the two getters. Before the first resolution the getters give auto
 * and an empty message.
 */
#include "overlay/overlay_backend.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/psx_env.h"

namespace {

int s_active = OVERLAY_BACKEND_AUTO;
char s_last_msg[256];

// The kind a name stands for; -1 for a name that is none of them.
int kind_named(const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    // Matching against overlay_backend_name keeps the spellings in one place; a new kind must join
    // this list too, or its name is not recognised.
    for (int kind : {OVERLAY_BACKEND_GCC, OVERLAY_BACKEND_TCC, OVERLAY_BACKEND_AUTO_NO_GCC, OVERLAY_BACKEND_AUTO}) {
        if (std::strcmp(name, overlay_backend_name(kind)) == 0) {
            return kind;
        }
    }
    return -1;
}

}  // namespace

const char* overlay_backend_name(int kind)
{
    switch (kind) {
    case OVERLAY_BACKEND_GCC: return "gcc";
    case OVERLAY_BACKEND_TCC: return "tcc";
    case OVERLAY_BACKEND_AUTO_NO_GCC: return "auto-no-gcc";
    default: return "auto";
    }
}

int overlay_backend_resolve(const char* wanted, int gcc_toolchain_available)
{
    const char* env = psx_env_get("PSX_OVERLAY_BACKEND");
    int want = kind_named(env != nullptr && env[0] != '\0' ? env : nullptr);
    // Any recognised environment name wins, "auto" included, which then hides a configured "gcc".
    if (want < 0) {
        // An unrecognised configured name, like none, means auto.
        want = kind_named(wanted);
        want = want < 0 ? OVERLAY_BACKEND_AUTO : want;
    }
    int effective = OVERLAY_BACKEND_TCC;
    // A wish for gcc holds even without a toolchain, while auto-no-gcc ends as tcc even with one.
    if (want == OVERLAY_BACKEND_GCC || (want == OVERLAY_BACKEND_AUTO && gcc_toolchain_available != 0)) {
        effective = OVERLAY_BACKEND_GCC;
    }
    s_active = effective;
    std::snprintf(s_last_msg, sizeof s_last_msg, "backend resolved: want=%s effective=%s (gcc_toolchain=%d)",
                  overlay_backend_name(want), overlay_backend_name(effective), gcc_toolchain_available);
    return effective;
}

int overlay_backend_active()
{
    return s_active;
}

const char* overlay_backend_last_msg()
{
    return s_last_msg;
}

void overlay_backend_reset_for_test()
{
    s_active = OVERLAY_BACKEND_AUTO;
    s_last_msg[0] = '\0';
}
