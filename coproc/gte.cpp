// The GTE's registers as plain storage, with no command or register semantics; the GTE module
// grows here.
#include "runtime/recompiled/psx_runtime.h"

uint32_t gte_read_data(const CPUState* ctx, uint32_t r) { return ctx->gte_data[r & 31]; }
uint32_t gte_read_ctrl(const CPUState* ctx, uint32_t r) { return ctx->gte_ctrl[r & 31]; }
void gte_write_data(CPUState* ctx, uint32_t r, uint32_t v) { ctx->gte_data[r & 31] = v; }
void gte_write_ctrl(CPUState* ctx, uint32_t r, uint32_t v) { ctx->gte_ctrl[r & 31] = v; }
// No command computes anything yet, but each keeps the GTE busy for its latency, as callers expect.
uint64_t gte_execute(CPUState* ctx, uint32_t command) { return psx_gte_set(ctx, psx_gte_cmd_latency(command)); }
void gte_precision_store_word(uint32_t, uint32_t) {}
