// The code provider: how the rest of the program starts and polls compile runs without knowing
// the compile job behind them.
#pragma once

struct CodeProviderOps {
    const char* name;
    int (*configured)();
    int (*request)();
    int (*busy)();
    void (*poll_main)();
};

// Resolves the backend as overlay_backend_resolve does, then makes the "gcc" provider active.
void code_provider_init(const char* wanted, int gcc_toolchain_available);
// Never null.
const CodeProviderOps* code_provider_active();
