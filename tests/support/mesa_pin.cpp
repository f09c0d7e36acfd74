// Mesa's drivers are unloaded when the last OpenGL context goes; the leak checker then cannot name
// the library that made a leftover allocation, and its suppressions cannot match. Pinned for the
// program's life, Mesa's own leftovers stay nameable (and suppressed as system-library leaks).
// Linked as an object into every test program that makes OpenGL contexts.
#include <dlfcn.h>

namespace {

[[maybe_unused]] const bool s_mesa_pinned = [] {
    for (const char* lib : {"libGLX_mesa.so.0", "swrast_dri.so", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
        dlopen(lib, RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    }
    return true;
}();

}  // namespace
