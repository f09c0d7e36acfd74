// Mesa's drivers are unloaded when the last OpenGL context goes, and SDL unloads the GL dispatch
// library and the X extension libraries it opened itself when video shuts down; what those
// libraries still held through their own globals then looks leaked, from an "unknown module" the
// leak checker cannot name or suppress. Pinned for the program's life, their leftovers stay
// reachable.
// Linked as an object into every test program that makes OpenGL contexts.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const bool s_mesa_pinned = [] {
    for (const char* lib : {"libGLX_mesa.so.0", "swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so",
                            "libGL.so.1", "libXcursor.so.1", "libXi.so.6", "libXrandr.so.2", "libXss.so.1"}) {
        dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

}  // namespace
