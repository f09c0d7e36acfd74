/*
 * Builds the power-on CPU context by clearing the whole record first and then setting the few
 * fields whose starting value is not zero.
 */
#include "runtime/core/cpu_state.h"

#include <cstring>

#include "runtime/core/memory_hooks.h"

void psx_cpu_state_init(CPUState* ctx)
{
    std::memset(ctx, 0, sizeof(*ctx));
    ctx->pc = PSX_RESET_VECTOR;
    ctx->cop0[PSX_COP0_SR] = PSX_SR_AT_RESET;
    ctx->pending_load = PSX_NO_LOAD_REG;
    ctx->read_word = psx_read_word;
    ctx->write_word = psx_write_word;
    ctx->read_half = psx_read_half;
    ctx->write_half = psx_write_half;
    ctx->read_byte = psx_read_byte;
    ctx->write_byte = psx_write_byte;
}
