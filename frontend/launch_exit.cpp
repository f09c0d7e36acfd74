#include "frontend/launch_exit.h"

#include <SDL.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "debug/crash_trace.h"
#include "frontend/launch_pending.h"
#include "platform/file_io.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/psx_env.h"
#include "runtime/core/psx_log.h"

namespace {

void append(std::string& out, const char* format, ...) PSX_PRINTF_LIKE(2, 3);
void append(std::string& out, const char* format, ...)
{
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) {
        out.append(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    }
}

}  // namespace

bool exit_trace_write(const std::filesystem::path& path, const CPUState& ctx, uint64_t seq,
                      FntraceEntryFn entry_at)
{
    const uint32_t sp = ctx.gpr[29];
    std::string out;
    append(out,
           "{\n  \"final_pc\": \"0x%08X\",\n  \"final_ra\": \"0x%08X\",\n  \"final_sp\": \"0x%08X\",\n"
           "  \"fntrace_seq\": %" PRIu64 ",\n  \"tail\": [\n",
           ctx.pc, ctx.gpr[31], sp, seq);
    const uint64_t n = seq < EXIT_TRACE_TAIL_MAX ? seq : EXIT_TRACE_TAIL_MAX;
    for (uint64_t s = seq - n; s < seq; ++s) {
        const uint32_t* e = entry_at(uint32_t(s & FNTRACE_RING_MASK));
        append(out,
               "    {\"seq\":%" PRIu64 ",\"frame\":%u,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
               "\"a0\":\"0x%08X\",\"a1\":\"0x%08X\"}%s\n",
               s, e[0], e[1], e[2], e[5], e[3], e[4], s + 1 < seq ? "," : "");
    }
    out += "  ],\n  \"stack\": [\n";
    const uint32_t start = (sp - 64) & ~3u;
    for (uint32_t i = 0; i < EXIT_TRACE_STACK_WORDS; ++i) {
        const uint32_t addr = start + 4 * i;
        append(out, "    {\"addr\":\"0x%08X\",\"val\":\"0x%08X\"}%s\n", addr, ctx.read_word(addr),
               i + 1 < EXIT_TRACE_STACK_WORDS ? "," : "");
    }
    out += "  ]\n}\n";
    return file_io_write_atomic(path, out);
}

void shutdown_runtime()
{
    launch_pending::psx_netplay_shutdown();
    launch_pending::psx_rewind_shutdown();
    launch_pending::memcard_flush_all();
    launch_pending::overlay_shutdown();
    launch_pending::audio_close();
    launch_pending::controllers_close();
    launch_pending::debug_server_shutdown();
}

namespace {

CPUState* s_guest_ctx = nullptr;

// `returned`: the guest's top-level dispatch returned (rather than a stop being asked for).
int finish_run(CPUState* ctx, bool returned)
{
    exit_trace_write(EXIT_TRACE_FILE, *ctx, launch_pending::fntrace_seq(), launch_pending::fntrace_entry);

    static int exit_halt = -1;
    if (returned && psx_env_switch(&exit_halt, "PSX_EXIT_HALT")) {
        psx_fatal_halt("top-level dispatch returned PC=0 (abnormal boot exit — inspect live)");
    }
    psx_rt_log("execution completed, PC=0x%08X", ctx->pc);
    const launch_pending::SliceDiag d = launch_pending::slice_diag();
    psx_rt_log("[slice diag] slice_fired=%" PRIu64 " slice_irq_taken=%" PRIu64 " dirty_insns=%" PRIu64
               " exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u",
               d.fired, d.irq_taken, d.dirty_insns, d.exit_pc, d.reason, d.iter, d.dispatchable, d.dirty,
               d.in_text, d.want);
    shutdown_runtime();
    launch_pending::renderers_shutdown();
    launch_pending::presentation_release();
    SDL_Quit();
    return 0;
}

}  // namespace

int launch_finish_run(CPUState* ctx) { return finish_run(ctx, true); }

void launch_exit_set_guest_context(CPUState* ctx) { s_guest_ctx = ctx; }

void launch_end_run_on_stop()
{
    if (s_guest_ctx) {
        std::exit(finish_run(s_guest_ctx, false));
    }
    shutdown_runtime();
    std::exit(0);
}
