// The debug server's entry points that the rest of the runtime calls in every run: the guest
// context, the hooks whose recorders this program does not have (empty bodies), and the small
// fixed answers the crash report and the heartbeat read.
#include "debug/debug_server.h"

#include <cstdio>

#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_env.h"
#include "runtime/recompiled/psx_cps.h"

CPUState* debug_cpu_ptr = nullptr;
uint64_t s_frame_count = 0;
int32_t g_ram_read_watch_active = 0;

namespace {
int s_fmv_quiet_env = -1;  // PSX_DEBUG_FMV_QUIET, read at the first call
bool s_fmv_quiet = false;
}  // namespace

void debug_server_set_cpu(CPUState* ctx) { debug_cpu_ptr = ctx; }

uint32_t debug_guest_ra() { return debug_cpu_ptr != nullptr ? debug_cpu_ptr->gpr[31] : 0; }
uint32_t debug_guest_sp() { return debug_cpu_ptr != nullptr ? debug_cpu_ptr->gpr[29] : 0; }

void debug_server_trace_mmio_read(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_mmio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_write_check(uint32_t, uint32_t, uint32_t, uint32_t) {}
void debug_server_trace_dispatch(uint32_t) {}
void debug_server_log_sio_write(uint32_t, uint32_t, uint32_t) {}
void debug_server_log_probe(uint32_t, const CPUState*) {}
void debug_server_cyc_observe(uint32_t) {}
void debug_server_log_call_entry_cpu(const CPUState*) {}

void debug_server_log_call_entry_fn(uint32_t address) { g_psx_last_fn_entry = address; }

void debug_server_set_fmv_quiet(int flag)
{
    const bool enabled = psx_env_switch(&s_fmv_quiet_env, "PSX_DEBUG_FMV_QUIET", PsxSwitchRule::OnUnlessZero);
    s_fmv_quiet = flag != 0 && enabled;
}

bool debug_server_fmv_quiet() { return s_fmv_quiet; }

uint64_t debug_server_get_tcp_drops() { return 0; }

int ce_profile_json(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    // This program keeps no native-stack profile: the answer has its shape with nothing in it.
    const int n = std::snprintf(buffer, size,
                                "{\"cur_frame\":%u,\"cur_entries\":%u,\"cur_max_kb\":%u,\"trip\":{\"frame\":%u,"
                                "\"kb\":%u,\"base\":\"0x%llX\",\"dealloc\":\"0x%llX\",\"sp\":\"0x%llX\"},"
                                "\"frames\":[]}",
                                4294967295u, 0u, 0u, 4294967295u, 0u, 0ull, 0ull, 0ull);
    // A cut text would be broken JSON: the report skips a block that does not fit.
    return n >= 0 && size_t(n) < size ? n : 0;
}

void debug_server_reset_for_test()
{
    debug_cpu_ptr = nullptr;
    s_fmv_quiet_env = -1;
    s_fmv_quiet = false;
}
