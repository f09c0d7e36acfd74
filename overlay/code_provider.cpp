#include "overlay/code_provider.h"

#include "overlay/autocompile.h"
#include "overlay/overlay_backend.h"

namespace {

// The one provider; it drives whichever compiler the backend resolution chose.
const CodeProviderOps s_gcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                               autocompile_poll_main};
const CodeProviderOps* s_provider = &s_gcc;

}  // namespace

void code_provider_init(const char* wanted, int gcc_toolchain_available)
{
    overlay_backend_resolve(wanted, gcc_toolchain_available);
    s_provider = &s_gcc;
}

const CodeProviderOps* code_provider_active()
{
    return s_provider;
}
