// Which external compiler the compile job drives: gcc or tcc, from the configured wish, the
// environment (PSX_OVERLAY_BACKEND) and whether a gcc toolchain is on the search path.
#pragma once

enum OverlayBackendKind : int {
    OVERLAY_BACKEND_AUTO = 0,
    OVERLAY_BACKEND_GCC = 1,
    OVERLAY_BACKEND_TCC = 3,
    OVERLAY_BACKEND_AUTO_NO_GCC = 4,
};

// "gcc", "tcc", "auto-no-gcc", and "auto" for every other value.
const char* overlay_backend_name(int kind);
// The effective kind, gcc or tcc. `wanted` may be null; the environment wins when it names a
// backend. Records the decision in the backend's own last message.
int overlay_backend_resolve(const char* wanted, int gcc_toolchain_available);
// The kind the last resolution requested of the compile job (gcc or tcc).
int overlay_backend_active();
const char* overlay_backend_last_msg();
void overlay_backend_reset_for_test();
