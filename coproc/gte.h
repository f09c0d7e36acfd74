// The geometry coprocessor (COP2): its register file, which lives in the guest context, its
// commands, and the registration point through which it reaches the precision extensions.
//
// The register transfers and gte_execute, which generated code calls, are declared with the other
// generated-code routines in runtime/recompiled/psx_runtime.h. The widescreen side of the
// projection is in coproc/gte_widescreen.h.
#pragma once

#include <cstdint>

struct CPUState;

namespace Kestravin::GTE {

// The unpacked working copy a command runs on; gte_execute fills one from the context and writes
// it back. Each matrix's nine elements are contiguous, so MVMVA selects a matrix by its start.
struct GTEState {
    int16_t v[3][3];   // V0..V2: X, Y, Z
    uint32_t sxy[3];   // SXY0..SXY2
    uint32_t sxyp;     // always SXY2
    uint16_t sz[4];    // SZ0..SZ3
    uint32_t rgbc;     // R, G, B, CODE
    uint32_t rgb[3];   // colour FIFO RGB0..RGB2
    int16_t rt[9];     // rotation, row by row
    int32_t tr[3];     // TRX, TRY, TRZ
    int16_t llm[9];    // light matrix
    int32_t bk[3];     // RBK, GBK, BBK
    int16_t lcm[9];    // light-colour matrix, rows R, G, B
    int32_t fc[3];     // RFC, GFC, BFC
    int32_t ofx, ofy;  // screen offset, 16.16
    uint16_t h;
    int16_t dqa;
    int32_t dqb;
    int16_t zsf3, zsf4;
    int16_t ir[4];     // IR0..IR3
    int32_t mac[4];    // MAC0..MAC3
    uint16_t otz;
    uint32_t lzcs, lzcr, flag;
    uint32_t res1;     // reserved: holds what was last written
};

// FLAG bits.
enum : uint32_t {
    GTE_FLAG_MAC_POS1 = 1u << 30,  // a MAC1..3 sum step above 2^43 - 1: bits 30, 29, 28
    GTE_FLAG_MAC_NEG1 = 1u << 27,  // a MAC1..3 sum step below -2^43: bits 27, 26, 25
    GTE_FLAG_IR1 = 1u << 24,       // IR1..3 saturated: bits 24, 23, 22
    GTE_FLAG_COLOR_R = 1u << 21,   // colour R, G, B saturated: bits 21, 20, 19
    GTE_FLAG_SZ_OTZ = 1u << 18,
    GTE_FLAG_DIVIDE = 1u << 17,
    GTE_FLAG_MAC0_POS = 1u << 16,
    GTE_FLAG_MAC0_NEG = 1u << 15,
    GTE_FLAG_SX2 = 1u << 14,
    GTE_FLAG_SY2 = 1u << 13,
    GTE_FLAG_IR0 = 1u << 12,
    GTE_FLAG_ERROR = 1u << 31,
    GTE_FLAG_ERROR_MASK = 0x7F87E000u,  // the bits that set bit 31
    GTE_FLAG_WRITABLE = 0x7FFFF000u,
};

// Register transfers on a working copy, with the context's read and write rules (no notices to
// the precision extensions). IRGB and ORGB have no field: they are produced on read.
void gte_mtc2(GTEState* g, uint8_t r, uint32_t v);
uint32_t gte_mfc2(GTEState* g, uint8_t r);
void gte_ctc2(GTEState* g, uint8_t r, uint32_t v);
uint32_t gte_cfc2(GTEState* g, uint8_t r);

// The commands; each takes the 25-bit command field. Every one starts FLAG afresh and sets its
// bit 31 at the end.
void gte_rtps(GTEState* g, uint32_t cmd);
void gte_rtpt(GTEState* g, uint32_t cmd);
void gte_nclip(GTEState* g, uint32_t cmd);
void gte_op(GTEState* g, uint32_t cmd);
void gte_dpcs(GTEState* g, uint32_t cmd);
void gte_intpl(GTEState* g, uint32_t cmd);
void gte_mvmva(GTEState* g, uint32_t cmd);
void gte_ncds(GTEState* g, uint32_t cmd);
void gte_cdp(GTEState* g, uint32_t cmd);
void gte_ncdt(GTEState* g, uint32_t cmd);
void gte_nccs(GTEState* g, uint32_t cmd);
void gte_cc(GTEState* g, uint32_t cmd);
void gte_ncs(GTEState* g, uint32_t cmd);
void gte_nct(GTEState* g, uint32_t cmd);
void gte_sqr(GTEState* g, uint32_t cmd);
void gte_dpcl(GTEState* g, uint32_t cmd);
void gte_dpct(GTEState* g, uint32_t cmd);
void gte_avsz3(GTEState* g, uint32_t cmd);
void gte_avsz4(GTEState* g, uint32_t cmd);
void gte_gpf(GTEState* g, uint32_t cmd);
void gte_gpl(GTEState* g, uint32_t cmd);
void gte_ncct(GTEState* g, uint32_t cmd);

// Per-vertex steps of the commands above; they add to FLAG without starting it afresh.
void gte_rtps_internal(GTEState* g, const int16_t* v, bool last, uint32_t cmd);
void gte_ncs_internal(GTEState* g, const int16_t* v, uint32_t cmd);
void gte_nccs_internal(GTEState* g, const int16_t* v, uint32_t cmd);
void gte_ncds_internal(GTEState* g, const int16_t* v, uint32_t cmd);

// The console's perspective division of h by sz3: 0x1FFFF with FLAG bit 17 added to *flag when
// h >= 2 * sz3, otherwise the reciprocal-table Newton-Raphson quotient (at most 0x1FFFF).
uint32_t gte_divide(uint16_t h, uint16_t sz3, uint32_t* flag);
// The 257-entry reciprocal table of that division.
const uint8_t* gte_div_table();

}  // namespace Kestravin::GTE

// Brings all 64 GTE words of the context into canonical form and invalidates the precision
// timeline; the state loader calls it after writing a saved CPU state.
void gte_canonicalize_cpu_state(CPUState* ctx);

// Joins the GTE to the machine (the boot-state loader's canonicalisation); the launch sequence
// calls it with the other devices.
void gte_init();

// What the projection, NCLIP and register writes hand to the precise-vertex shadow and the
// geometry-correction cache. Every entry may be null; the GTE skips what is absent.
struct GtePrecisionHooks {
    // Non-zero while a replay runs in the sandbox: the GTE then has no side effects outside its
    // registers (no notices, no widescreen statistics or probe).
    int (*replay_sandbox)();
    // A projected vertex: 16.16 screen X and Y (clamped to [-0x10000000, 0x0FFFFFFF]), its depth
    // SZ3 and the SXY2 word it produced.
    void (*vertex_projected)(int32_t x, int32_t y, int32_t depth, uint32_t sxy2);
    // NCLIP's MAC0 and the three screen words it came from (the precise back-face test).
    void (*nclip_done)(int32_t mac0, uint32_t sxy0, uint32_t sxy1, uint32_t sxy2);
    // A guest write left the plain value `value` in data register reg (12..15).
    void (*sxy_written)(uint32_t reg, uint32_t value);
    // A state load replaced the registers.
    void (*timeline_invalidate)();
};
// Null removes them.
void gte_register_precision(const GtePrecisionHooks* hooks);
// Non-zero while the hooks want to hear from the GTE (the extensions are on, or a section is
// open). The GTE tests only this before it looks at the hooks, so a run without precision pays
// one predictable branch per projection, NCLIP or screen-register write.
extern int g_gte_precision_feeds;
// Tests: no precision hooks or feeds, and every unknown command code reported again.
void gte_reset_for_tests();
