// The precise-vertex shadow: a record beside every word of RAM and scratchpad, every general
// register (with HI and LO) and every GTE data register, saying which 16-bit half of the word is a
// screen coordinate whose sub-pixel value is known. A record also keeps the word it describes, and
// every use compares it with the real word, so anything done behind the shadow's back only makes a
// record stale, never wrong. Main thread only.
#pragma once

#include <cstdint>

struct CPUState;

// One shadow record (20 bytes).
struct PgxpValue {
    int32_t x;            // 16.16 value of the word's low half
    int32_t y;            // 16.16 value of the word's high half
    int16_t depth;        // SZ3 of the projected vertex
    uint16_t flags;       // PGXP_X_VALID, PGXP_Y_VALID, PGXP_DEPTH_VALID
    uint32_t value;       // the word this record describes
    uint32_t generation;  // current when equal to the shadow's generation; 0 never is
};
static_assert(sizeof(PgxpValue) == 20);

enum : uint16_t { PGXP_X_VALID = 1, PGXP_Y_VALID = 2, PGXP_DEPTH_VALID = 4 };

struct PgxpStats {
    uint64_t lookups;           // precise-vertex queries
    uint64_t dataflow_hit;      // answered from the shadow
    uint64_t fallback_hit;      // answered from the geometry-correction cache
    uint64_t native;            // answered with the integer coordinates
    uint64_t value_mismatch;    // a current record with a valid half did not describe the word whole
    uint64_t trunc_reject;      // candidate whose integer part disagreed
    uint64_t tolerance_reject;  // candidate whose fraction exceeded the tolerance
    uint64_t w_valid;           // answers with a non-zero depth
    uint64_t produced;          // vertices the GTE projected into the shadow
    uint64_t swc2_stores;       // GTE records copied to memory after a stored screen register
};

// Non-zero while the hooks work: the shadow is on and no suppression is open. Every hook site tests
// it first, so a run without the shadow pays one predictable branch.
extern int g_pgxp_active;

// ---- control ----
// On: the 10 MiB RAM shadow is allocated on the first enable (if that fails, nothing changes).
// Each change starts a new generation (deferred while a suppression is open).
void pgxp_set_enabled(int on);
uint32_t pgxp_enabled();
// Whether arithmetic on coordinates is followed through interpreted code. -> the stored switch.
int pgxp_set_cpu_mode(int on);
uint32_t pgxp_cpu_mode();
// Largest sub-pixel fraction the GPU's query accepts; negative switches the test off.
void pgxp_set_tolerance(float tolerance);
float pgxp_tolerance();
// Makes every record stale (deferred to the end of an open suppression).
void pgxp_invalidate_all();
// Suppression nests; the hooks are inert while one is open. begin -> the new g_pgxp_active; end ->
// the remaining depth while above 0, else the new g_pgxp_active (0 when none was open).
int pgxp_suppress_begin();
int pgxp_suppress_end();
// Copies the counters; nothing when null.
void pgxp_get_stats(PgxpStats* out);

// ---- feeds from the GTE and the store glue ----
// A projected vertex: 16.16 X and Y, its depth and the SXY2 word it produced.
void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t depth, uint32_t word);
// A guest write left a plain value in GTE data register reg.
void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
// The guest stored GTE data register reg to addr: its record follows.
void pgxp_store_gte_reg(uint32_t addr, uint32_t reg);
// The precise vertex and depth of the word at addr when its record describes word with both
// halves; -> 1 only when a non-zero depth is recorded. Null outputs are skipped.
int pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth);
// Precise X and Y of SXY0..SXY2 (index 3: SXYP); the checked form also asks that the record
// describes word when check is non-zero. -> 1 when both halves are known.
int pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y);
int pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int32_t check, int32_t* x, int32_t* y);

// ---- the GPU's query ----
// The precise position of the vertex word (at addr in RAM or scratchpad; 0xFFFFFFFF: by value
// only) whose integer coordinates are sx, sy: -> 2 from the shadow, 1 from the geometry-correction
// cache, 0 with x = sx << 16, y = sy << 16, w = 0. w is the depth when the shadow knows it.
int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t sx, int32_t sy, int32_t* x, int32_t* y,
                            int16_t* w);

// ---- hooks of interpreted instructions (and of overlay libraries, through the host table) ----
void psx_pgxp_load(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_store(CPUState* ctx, uint32_t word, uint32_t addr, uint32_t value);
void psx_pgxp_cop2(CPUState* ctx, uint32_t word, uint32_t value, uint32_t addr);
void psx_pgxp_muldiv(CPUState* ctx, uint32_t word, uint32_t hi, uint32_t lo);
void psx_pgxp_alu(CPUState* ctx, uint32_t word, uint32_t result, uint32_t a, uint32_t b);

// ---- tests ----
void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t value, int32_t x, int32_t y, int32_t depth, int32_t current);
uint8_t* pgxp_test_get_gte_sxy(uint32_t index, uint32_t* value, int32_t* x, int32_t* y, int16_t* depth,
                               uint8_t* valid);
uint32_t pgxp_test_generation();
uint32_t pgxp_test_suppress_depth();
int pgxp_test_active();
void pgxp_test_set_generation(uint32_t generation);
// The record of a guest address (null without one) and of a general register (32 HI, 33 LO).
const PgxpValue* pgxp_test_memory_record(uint32_t addr);
const PgxpValue* pgxp_test_gpr_record(uint32_t reg);
// Whether the RAM shadow was ever allocated.
int pgxp_test_ram_shadow_allocated();
// Everything back to the start: off, no RAM shadow, generation 1, counters 0.
void pgxp_reset_for_tests();
