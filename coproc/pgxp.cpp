// The precise-vertex shadow. Records are found by direct indexing, and one generation counter makes
// all of them stale at once; only its wrap costs a wipe.
#include "coproc/pgxp.h"

#include <cstdlib>
#include <cstring>

#include "coproc/gte_precision.h"
#include "runtime/core/psx_log.h"

int g_pgxp_active = 0;

namespace {

constexpr uint32_t kRamRecords = 0x80000;  // one per word of the 2 MiB RAM
constexpr uint32_t kScratchRecords = 256;
// HI and LO take the two slots after the 32 general registers, which is why s_gpr has 34 entries.
constexpr uint32_t kHi = 32, kLo = 33;
// Slots 12 to 14 hold the last three pushed vertices, oldest first; slot 15 mirrors the newest.
constexpr uint32_t kGteSxy0 = 12, kGteSxy2 = 14, kGteSxyp = 15;

PgxpValue* s_ram = nullptr;
PgxpValue s_scratch[kScratchRecords];
PgxpValue s_gpr[34];
PgxpValue s_gte[32];
// Starts at 1 and skips 0, so zero-filled memory and records with generation 0 count as stale.
uint32_t s_gen = 1;
int s_enabled = 0;
// Nesting depth of pgxp_suppress_begin; tracking resumes when it is back at 0.
uint32_t s_suppress = 0;
// An invalidation asked for while suppressed; the outermost pgxp_suppress_end carries it out.
bool s_deferred_invalidate = false;
int s_cpu_mode = 0;
float s_tolerance = 0.5f;
PgxpStats s_stats{};

// ---- records ----

inline bool current(const PgxpValue& r) { return r.generation == s_gen; }
inline uint32_t lo_half(uint32_t v) { return v & 0xFFFFu; }
inline uint32_t hi_half(uint32_t v) { return v >> 16; }

// A record with no valid half. Writing one still matters: it replaces whatever precise record the
// destination held before.
inline PgxpValue plain(uint32_t v) { return PgxpValue{0, 0, 0, 0, v, s_gen}; }

// The halves whose bits no longer agree with v are dropped; the record then describes v.
inline void reconcile(PgxpValue& r, uint32_t v)
{
    // The low half is X and the high half is Y. With a recorded 0x00200010 and v = 0x00300010, X
    // stays valid while Y is dropped. The depth goes with either half, since it belongs to the
    // complete vertex.
    if ((r.flags & PGXP_X_VALID) != 0 && lo_half(r.value) != lo_half(v)) {
        r.flags &= static_cast<uint16_t>(~(PGXP_X_VALID | PGXP_DEPTH_VALID));
    }
    if ((r.flags & PGXP_Y_VALID) != 0 && hi_half(r.value) != hi_half(v)) {
        r.flags &= static_cast<uint16_t>(~(PGXP_Y_VALID | PGXP_DEPTH_VALID));
    }
    r.value = v;
}

inline bool x_matches(const PgxpValue& r, uint32_t v)
{
    return current(r) && (r.flags & PGXP_X_VALID) != 0 && lo_half(r.value) == lo_half(v);
}
inline bool y_matches(const PgxpValue& r, uint32_t v)
{
    return current(r) && (r.flags & PGXP_Y_VALID) != 0 && hi_half(r.value) == hi_half(v);
}
inline bool has_match(const PgxpValue& r, uint32_t v) { return x_matches(r, v) || y_matches(r, v); }

// A register's halves as 16.16 operands: the precise value where it matches, else the integer.
inline int32_t xs_of(const PgxpValue& r, uint32_t v)
{
    // The shift drops the high half and leaves the low one as a signed integer part: v =
    // 0x0010FFFF gives 0xFFFF0000, which is -1.0.
    return x_matches(r, v) ? r.x : static_cast<int32_t>(v << 16);
}
inline int32_t ys_of(const PgxpValue& r, uint32_t v)
{
    return y_matches(r, v) ? r.y : static_cast<int32_t>(v & 0xFFFF0000u);
}

// 16.16 sums and differences wrap as the register's halves do (a low half above 0x7FFF is already
// negative as 16.16).
inline int32_t add16(int32_t p, int32_t q)
{
    // Done on unsigned numbers because signed overflow is undefined in C++.
    return static_cast<int32_t>(static_cast<uint32_t>(p) + static_cast<uint32_t>(q));
}
inline int32_t sub16(int32_t p, int32_t q)
{
    return static_cast<int32_t>(static_cast<uint32_t>(p) - static_cast<uint32_t>(q));
}

// Finds the record of the word that contains addr, or null for addresses outside RAM and
// scratchpad and for RAM before its shadow is allocated. The top three address bits are ignored
// and RAM repeats every 2 MiB: 0x80200010 and 0x00000010 both give index 4. The low two bits are
// dropped, so byte and halfword accesses must work out their half themselves.
PgxpValue* memory_record(uint32_t addr)
{
    if ((addr & 0x1F800000u) == 0) {
        return s_ram != nullptr ? &s_ram[(addr >> 2) & (kRamRecords - 1)] : nullptr;
    }
    if ((addr & 0x1FFFFC00u) == 0x1F800000u) {
        return &s_scratch[(addr >> 2) & (kScratchRecords - 1)];
    }
    return nullptr;
}

// Makes the existing records stale by moving s_gen on, without touching them. At the wrap they
// have to be wiped, or records left from the first generations would count as current again once
// the counter reached their numbers.
void new_generation()
{
    if (s_gen == 0xFFFFFFFFu) {
        if (s_ram != nullptr) {
            std::memset(s_ram, 0, sizeof(PgxpValue) * kRamRecords);
        }
        std::memset(s_scratch, 0, sizeof s_scratch);
        std::memset(s_gpr, 0, sizeof s_gpr);
        std::memset(s_gte, 0, sizeof s_gte);
        s_gen = 1;
    } else {
        ++s_gen;
    }
}

// Register 0 keeps no record.
inline void set_gpr(uint32_t r, const PgxpValue& v)
{
    if (r != 0) {
        s_gpr[r] = v;
    }
}

// ---- instruction fields ----
inline uint32_t f_op(uint32_t w) { return w >> 26; }
inline uint32_t f_rs(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t f_rt(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t f_rd(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t f_funct(uint32_t w) { return w & 63; }
// The cast to 16 bits sign-extends: 0xFFFF becomes -1.
inline int32_t f_simm(uint32_t w) { return static_cast<int16_t>(w & 0xFFFF); }
inline uint32_t f_zimm(uint32_t w) { return w & 0xFFFF; }

enum : uint32_t {
    OP_SPECIAL = 0x00, OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_ORI = 0x0D, OP_LUI = 0x0F, OP_COP2 = 0x12,
    OP_LB = 0x20, OP_LH = 0x21, OP_LWL = 0x22, OP_LW = 0x23, OP_LBU = 0x24, OP_LHU = 0x25, OP_LWR = 0x26,
    OP_SB = 0x28, OP_SH = 0x29, OP_SW = 0x2B, OP_LWC2 = 0x32, OP_SWC2 = 0x3A,
};
enum : uint32_t {
    FN_SLL = 0x00, FN_SRL = 0x02, FN_SRA = 0x03, FN_SLLV = 0x04, FN_SRLV = 0x06, FN_SRAV = 0x07,
    FN_MFHI = 0x10, FN_MTHI = 0x11, FN_MFLO = 0x12, FN_MTLO = 0x13,
    FN_ADD = 0x20, FN_ADDU = 0x21, FN_SUB = 0x22, FN_SUBU = 0x23, FN_OR = 0x25,
};
enum : uint32_t { COP_MF = 0, COP_CF = 2, COP_MT = 4 };

// ---- arithmetic rules ----

// Copy of a source record reconciled with the value it now has, when the source is current.
bool copy_current(uint32_t src, uint32_t value, PgxpValue* out)
{
    PgxpValue& s = s_gpr[src];
    // On false *out is left alone, so callers fill it with a plain record first.
    if (src == 0 || !current(s)) {
        return false;
    }
    // This also corrects the source register's own record, not just the copy.
    reconcile(s, value);
    *out = s;
    return true;
}

// Both halves valid but no depth: a coordinate that went through arithmetic no longer belongs to
// the projected vertex.
PgxpValue two_halves(int32_t x, int32_t y, uint32_t value)
{
    return PgxpValue{x, y, 0, PGXP_X_VALID | PGXP_Y_VALID, value, s_gen};
}

// Shifts by 16 move a coordinate between the halves.
PgxpValue shift16(uint32_t funct, uint32_t rt, uint32_t a, uint32_t amount, uint32_t result)
{
    PgxpValue& src = s_gpr[rt];
    // Other shift amounts would mix bits of the two halves, so they give a plain record. Register
    // shifts use only the low five bits of the amount.
    if (!s_cpu_mode || rt == 0 || (amount & 31) != 16 || !current(src)) {
        return plain(result);
    }
    reconcile(src, a);
    // A copy, so that the result is built from one settled state of the source.
    const PgxpValue s = src;
    PgxpValue d = plain(result);
    if (funct == FN_SLL || funct == FN_SLLV) {
        if ((s.flags & PGXP_X_VALID) != 0) {
            // Left: 0x00200010 with X = 16.25 becomes 0x00100000 with Y = 16.25. The low half is
            // now exactly 0, so X is valid whatever the source had.
            d.y = s.x;
            d.flags |= PGXP_Y_VALID;
        }
        d.x = 0;
        d.flags |= PGXP_X_VALID;
    } else {
        if ((s.flags & PGXP_Y_VALID) != 0) {
            d.x = s.y;
            d.flags |= PGXP_X_VALID;
        }
        // Right: the old Y has become X, and the high half is only the extension: 0 after a
        // logical shift, 0 or -1 after an arithmetic one. Taking it from the result covers both.
        d.y = static_cast<int32_t>(result & 0xFFFF0000u);
        d.flags |= PGXP_Y_VALID;
    }
    return d;
}

PgxpValue add_sub_or(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t a, uint32_t b, uint32_t result)
{
    PgxpValue d = plain(result);
    const bool add = funct == FN_ADD || funct == FN_ADDU;
    // Adding or OR-ing register 0 is a plain move, so it is followed even with CPU mode off, and
    // the depth survives.
    if ((add || funct == FN_OR) && rt == 0) {
        copy_current(rs, result, &d);
        return d;
    }
    if ((add || funct == FN_OR) && rs == 0) {
        copy_current(rt, result, &d);
        return d;
    }
    if (!s_cpu_mode) {
        return d;
    }
    const PgxpValue& ra = s_gpr[rs];
    const PgxpValue& rb = s_gpr[rt];
    if (add) {
        // A carry out of the low half would change Y as well, and the halves could not be added
        // separately: 0xFFFF + 2 is 0x10001, so that sum stays plain. At least one operand must
        // have a matching half, otherwise the result would hold nothing but integers. Halves
        // without a match join in as integers: X = 16.25 plus a plain 8 gives 24.25.
        if (lo_half(a) + lo_half(b) <= 0xFFFFu && result == a + b && (has_match(ra, a) || has_match(rb, b))) {
            d = two_halves(add16(xs_of(ra, a), xs_of(rb, b)), add16(ys_of(ra, a), ys_of(rb, b)), result);
        }
        return d;
    }
    if (funct == FN_SUB || funct == FN_SUBU) {
        // Register 0 never has a current record: it counts as 0 with no valid half.
        if (lo_half(a) >= lo_half(b) && result == a - b && (has_match(ra, a) || has_match(rb, b))) {
            // The low half of a is at least that of b here, so no borrow reaches the high half and
            // each half can be subtracted by itself.
            d = two_halves(sub16(xs_of(ra, a), xs_of(rb, b)), sub16(ys_of(ra, a), ys_of(rb, b)), result);
        }
        return d;
    }
    // OR of disjoint bits: each half comes from the operand that has bits there.
    if ((a & b) != 0) {
        return d;
    }
    // The usual case is a vertex put together from two registers: a = 0x00200000 supplies Y and b
    // = 0x00000010 supplies X.
    const bool low_from_a = lo_half(a) != 0;
    const PgxpValue& lo_src = low_from_a ? ra : rb;
    const uint32_t lo_val = low_from_a ? a : b;
    if (x_matches(lo_src, lo_val)) {
        d.x = lo_src.x;
        d.flags |= PGXP_X_VALID;
    } else if (lo_half(result) == 0) {
        // A half without bits is exactly 0, so it is valid even though no operand had a precise
        // value for it.
        d.x = 0;
        d.flags |= PGXP_X_VALID;
    }
    const bool high_from_a = a > 0xFFFFu;
    const PgxpValue& hi_src = high_from_a ? ra : rb;
    const uint32_t hi_val = high_from_a ? a : b;
    if (y_matches(hi_src, hi_val)) {
        d.y = hi_src.y;
        d.flags |= PGXP_Y_VALID;
    } else if (hi_half(result) == 0) {
        d.y = 0;
        d.flags |= PGXP_Y_VALID;
    }
    return d;
}

// Updates the record of the register an OP_SPECIAL instruction writes. For shifts, a is the value
// shifted and b the amount. Each path writes its destination even when nothing precise is left, so
// that an old record can't outlive the value it described.
void alu_special(uint32_t word, uint32_t result, uint32_t a, uint32_t b)
{
    const uint32_t funct = f_funct(word);
    const uint32_t rs = f_rs(word), rt = f_rt(word), rd = f_rd(word);
    switch (funct) {
    case FN_SLL: case FN_SRL: case FN_SRA: case FN_SLLV: case FN_SRLV: case FN_SRAV:
        set_gpr(rd, shift16(funct, rt, a, b, result));
        return;
    case FN_MFHI: case FN_MFLO: {
        PgxpValue d = plain(result);
        PgxpValue& src = s_gpr[funct == FN_MFHI ? kHi : kLo];
        // The reconcile catches a HI or LO that changed without its record being updated.
        if (s_cpu_mode && current(src)) {
            reconcile(src, result);
            d = src;
        }
        set_gpr(rd, d);
        return;
    }
    case FN_MTHI: case FN_MTLO: {
        PgxpValue d = plain(result);
        if (s_cpu_mode) {
            copy_current(rs, result, &d);
        }
        s_gpr[funct == FN_MTHI ? kHi : kLo] = d;
        return;
    }
    case FN_ADD: case FN_ADDU: case FN_SUB: case FN_SUBU: case FN_OR:
        set_gpr(rd, add_sub_or(funct, rs, rt, a, b, result));
        return;
    default: set_gpr(rd, plain(result)); return;
    }
}

PgxpValue add_immediate(uint32_t rs, int32_t imm, uint32_t a, uint32_t result)
{
    PgxpValue d = plain(result);
    // Adding 0 is a move and is followed in either mode, depth included.
    if (imm == 0) {
        copy_current(rs, result, &d);
        return d;
    }
    // The immediate may only change the low half. With a low half of 5 and an immediate of -8 this
    // gives -3, a borrow from Y, so the result stays plain; with 16 and -1 it gives 15 and X moves
    // by exactly one pixel.
    const int32_t low = static_cast<int32_t>(lo_half(a)) + imm;
    if (s_cpu_mode && low >= 0 && low <= 0xFFFF && result == a + static_cast<uint32_t>(imm) && rs != 0 &&
        has_match(s_gpr[rs], a)) {
        const PgxpValue& s = s_gpr[rs];
        d = two_halves(add16(xs_of(s, a), static_cast<int32_t>(static_cast<uint32_t>(imm) << 16)),
                       ys_of(s, a), result);
    }
    return d;
}

PgxpValue or_immediate(uint32_t rs, uint32_t imm, uint32_t a, uint32_t result)
{
    PgxpValue d = plain(result);
    const PgxpValue& s = s_gpr[rs];
    // Also a move, but the halves are copied one by one where they match: the depth is not carried
    // over and the source record is not changed.
    if (imm == 0) {
        if (rs != 0) {
            if (y_matches(s, a)) {
                d.y = s.y;
                d.flags |= PGXP_Y_VALID;
            }
            if (x_matches(s, a)) {
                d.x = s.x;
                d.flags |= PGXP_X_VALID;
            }
        }
        return d;
    }
    // Completes a constant begun with LUI: 0x00200000 OR 0x0010 keeps Y = 32 and sets X to 16.
    // With bits already in the low half, the immediate alone would not be the new X.
    if (s_cpu_mode && lo_half(a) == 0) {
        if (rs != 0 && y_matches(s, a)) {
            d.y = s.y;
            d.flags |= PGXP_Y_VALID;
        }
        d.x = static_cast<int32_t>(imm << 16);
        d.flags |= PGXP_X_VALID;
    }
    return d;
}

}  // namespace

// ---- control ----

void pgxp_set_enabled(int on)
{
    on = on != 0 ? 1 : 0;
    // Repeating the present setting must not throw away the live records.
    if (on == s_enabled) {
        return;
    }
    // The RAM shadow is allocated on first use and kept when the shadow is switched off. calloc
    // leaves generation 0 in its records, so they begin stale.
    if (on != 0 && s_ram == nullptr) {
        s_ram = static_cast<PgxpValue*>(std::calloc(kRamRecords, sizeof(PgxpValue)));
        if (s_ram == nullptr) {
            psx_rt_log_err("PGXP: no memory for the RAM shadow; precise vertices stay off");
            // s_enabled is not yet changed, so a failed allocation leaves the shadow off.
            return;
        }
    }
    s_enabled = on;
    // Hooks don't run while the shadow is off, so records from before a switch can't be relied on
    // and are made stale. Under suppression that waits for the outermost pgxp_suppress_end.
    if (s_suppress == 0) {
        new_generation();
        g_pgxp_active = s_enabled;
    } else {
        s_deferred_invalidate = true;
        g_pgxp_active = 0;
    }
    gte_precision_refresh_feeds();
}

uint32_t pgxp_enabled() { return static_cast<uint32_t>(s_enabled); }

int pgxp_set_cpu_mode(int on)
{
    s_cpu_mode = on != 0 ? 1 : 0;
    return s_cpu_mode;
}

uint32_t pgxp_cpu_mode() { return static_cast<uint32_t>(s_cpu_mode); }

// The largest accepted fraction above the integer coordinate, in pixels; a negative number turns
// that test off.
void pgxp_set_tolerance(float tolerance) { s_tolerance = tolerance; }

float pgxp_tolerance() { return s_tolerance; }

void pgxp_invalidate_all()
{
    if (s_suppress != 0) {
        s_deferred_invalidate = true;
    } else {
        new_generation();
    }
}

// Calls nest, and each needs its own pgxp_suppress_end. Records are kept meanwhile, but the hooks
// and pgxp_gte_push_sxy leave them as they are.
int pgxp_suppress_begin()
{
    ++s_suppress;
    g_pgxp_active = s_enabled != 0 && s_suppress == 0 ? 1 : 0;
    return g_pgxp_active;
}

int pgxp_suppress_end()
{
    // An end without a begin is ignored; decrementing 0 would wrap and leave tracking suppressed.
    if (s_suppress == 0) {
        return 0;
    }
    if (--s_suppress > 0) {
        // Still nested: this is the remaining depth, whereas the outermost call returns the active
        // flag.
        return static_cast<int>(s_suppress);
    }
    // The postponed invalidation has to come before tracking resumes, or the first hooks could
    // pick up stale records.
    if (s_deferred_invalidate) {
        new_generation();
        s_deferred_invalidate = false;
    }
    g_pgxp_active = s_enabled;
    return g_pgxp_active;
}

void pgxp_get_stats(PgxpStats* out)
{
    if (out != nullptr) {
        *out = s_stats;
    }
}

// ---- feeds ----

void pgxp_gte_push_sxy(int32_t x, int32_t y, int32_t depth, uint32_t word)
{
    if (g_pgxp_active == 0) {
        return;
    }
    ++s_stats.produced;
    // Shifts oldest first; the other order would overwrite slot 13 before it had been copied.
    s_gte[kGteSxy0] = s_gte[kGteSxy0 + 1];
    s_gte[kGteSxy0 + 1] = s_gte[kGteSxy2];
    // Only 16 bits are kept, so a depth of 0x10000 counts as 0 and gets no valid flag. Depths from
    // 0x8000 up are held as negative numbers, and pgxp_load_precise_word casts them back.
    const uint16_t z = static_cast<uint16_t>(depth);
    const uint16_t flags = z != 0 ? PGXP_X_VALID | PGXP_Y_VALID | PGXP_DEPTH_VALID : PGXP_X_VALID | PGXP_Y_VALID;
    s_gte[kGteSxy2] = PgxpValue{x, y, static_cast<int16_t>(z), flags, word, s_gen};
    s_gte[kGteSxyp] = s_gte[kGteSxy2];
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    // Tests suppression and not g_pgxp_active, so register writes clear precision even while the
    // shadow is disabled.
    if (s_suppress != 0 || reg > 31) {
        return;
    }
    s_gte[reg] = plain(value);
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg)
{
    if (g_pgxp_active == 0) {
        return;
    }
    PgxpValue* m = memory_record(addr);
    const PgxpValue& g = s_gte[reg & 31];
    // With a stale register record the memory record is left as it was; its value then has to
    // match the word before a lookup accepts it.
    if (m == nullptr || !current(g)) {
        return;
    }
    *m = g;
    ++s_stats.swc2_stores;
}

int pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth)
{
    // Depends on s_enabled alone, so lookups still work during suppression.
    if (s_enabled == 0) {
        return 0;
    }
    const PgxpValue* m = memory_record(addr);
    constexpr uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
    if (m == nullptr || !current(*m) || m->value != word || (m->flags & both) != both) {
        return 0;
    }
    const bool has_depth = (m->flags & PGXP_DEPTH_VALID) != 0;
    if (x != nullptr) {
        *x = m->x;
    }
    if (y != nullptr) {
        *y = m->y;
    }
    if (depth != nullptr) {
        *depth = has_depth ? static_cast<uint16_t>(m->depth) : 0;
    }
    // 1 means a non-zero depth was found too. When both halves match without one, x and y have
    // been written although the result is 0.
    return has_depth && m->depth != 0 ? 1 : 0;
}

int pgxp_get_gte_sxy_checked(uint32_t index, uint32_t word, int32_t check, int32_t* x, int32_t* y)
{
    if (index > 3) {
        return 0;
    }
    const PgxpValue& g = s_gte[kGteSxy0 + index];
    // Both halves must be valid. With check at 0 the word is not compared, which is how
    // pgxp_get_gte_sxy passes a dummy word.
    constexpr uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
    if (!current(g) || (g.flags & both) != both || (check != 0 && g.value != word)) {
        return 0;
    }
    if (x != nullptr) {
        *x = g.x;
    }
    if (y != nullptr) {
        *y = g.y;
    }
    return 1;
}

int pgxp_get_gte_sxy(uint32_t index, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(index, 0, 0, x, y); }

// ---- the GPU's query ----

int pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t sx, int32_t sy, int32_t* x, int32_t* y,
                            int16_t* w)
{
    ++s_stats.lookups;
    int kind = 0;
    int32_t cx = 0, cy = 0;
    int16_t cw = 0;
    // An address of 0xFFFFFFFF means there is none to look up, which leaves only the lookup by
    // value below.
    if (s_enabled != 0 && addr != 0xFFFFFFFFu) {
        const PgxpValue* m = memory_record(addr);
        constexpr uint16_t both = PGXP_X_VALID | PGXP_Y_VALID;
        if (m != nullptr && current(*m) && (m->flags & both) != 0) {
            // A record with just one valid half is refused as well and counts as a mismatch.
            if (m->value == word && (m->flags & both) == both) {
                cx = m->x;
                cy = m->y;
                cw = (m->flags & PGXP_DEPTH_VALID) != 0 ? m->depth : int16_t{0};
                kind = 2;
            } else {
                ++s_stats.value_mismatch;
            }
        }
    }
    // The fallback searches by the packed word alone and supplies no depth, so w stays 0. It is
    // tried even with the shadow disabled.
    if (kind == 0 && gte_geometry_correction_lookup(word, &cx, &cy) != 0) {
        kind = 1;
    }
    // The integer part must be the pixel the GPU was given. The shift rounds down, so -0.25
    // belongs to -1, not to 0.
    if (kind != 0 && ((cx >> 16) != sx || (cy >> 16) != sy)) {
        ++s_stats.trunc_reject;
        kind = 0;
    }
    if (kind != 0 && s_tolerance >= 0.0f) {
        // After the test above the difference lies from 0 up to just below 1, so checking the
        // upper side is enough: at a tolerance of 0.5, 10.75 for pixel 10 is rejected. The 64-bit
        // product can't overflow for a large sx.
        const double fx = double(int64_t{cx} - int64_t{sx} * 65536) / 65536.0;
        const double fy = double(int64_t{cy} - int64_t{sy} * 65536) / 65536.0;
        if (fx > double(s_tolerance) || fy > double(s_tolerance)) {
            ++s_stats.tolerance_reject;
            kind = 0;
        }
    }
    // The native result is the integer coordinate in 16.16. x, y and w are written without a null
    // check, so callers must pass all three.
    if (kind == 0) {
        ++s_stats.native;
        *x = static_cast<int32_t>(static_cast<uint32_t>(sx) << 16);
        *y = static_cast<int32_t>(static_cast<uint32_t>(sy) << 16);
        *w = 0;
        return 0;
    }
    ++(kind == 2 ? s_stats.dataflow_hit : s_stats.fallback_hit);
    if (cw != 0) {
        ++s_stats.w_valid;
    }
    *x = cx;
    *y = cy;
    *w = cw;
    return kind;
}

// ---- hooks ----

void psx_pgxp_load(CPUState*, uint32_t word, uint32_t addr, uint32_t value)
{
    const uint32_t rt = f_rt(word);
    if (g_pgxp_active == 0 || rt == 0) {
        return;
    }
    PgxpValue* m = memory_record(addr);
    switch (f_op(word)) {
    case OP_LW:
        if (m != nullptr && current(*m)) {
            // Corrects the memory record first, in case the word was changed by a write no hook
            // saw; a half whose bits still agree stays precise.
            reconcile(*m, value);
            s_gpr[rt] = *m;
        } else {
            s_gpr[rt] = plain(value);
        }
        return;
    case OP_LH: case OP_LHU: {
        // The high half is the load's extension, an integer; the low half is precise when the
        // addressed half of the word is.
        PgxpValue d{0, static_cast<int32_t>(value & 0xFFFF0000u), 0, PGXP_Y_VALID, value, s_gen};
        if (m != nullptr && current(*m)) {
            // Bit 1 of the address selects the half: loading 0x0020 from the upper half of
            // 0x00200010 puts the word's Y into the register's X.
            const bool high = (addr & 2) != 0;
            const uint16_t bit = high ? PGXP_Y_VALID : PGXP_X_VALID;
            const uint32_t half = high ? hi_half(m->value) : lo_half(m->value);
            if ((m->flags & bit) != 0 && half == lo_half(value)) {
                d.x = high ? m->y : m->x;
                d.flags = PGXP_X_VALID | PGXP_Y_VALID;
            }
        }
        s_gpr[rt] = d;
        return;
    }
    // Byte and unaligned loads don't deliver a whole coordinate, so their result is plain.
    default: s_gpr[rt] = plain(value); return;
    }
}

void psx_pgxp_store(CPUState*, uint32_t word, uint32_t addr, uint32_t value)
{
    if (g_pgxp_active == 0) {
        return;
    }
    PgxpValue* m = memory_record(addr);
    if (m == nullptr) {
        return;
    }
    const uint32_t rt = f_rt(word);
    switch (f_op(word)) {
    case OP_SW:
        if (rt != 0 && current(s_gpr[rt])) {
            reconcile(s_gpr[rt], value);
            *m = s_gpr[rt];
        } else {
            *m = plain(value);
        }
        return;
    case OP_SH: {
        const bool high = (addr & 2) != 0;
        const uint32_t v16 = value & 0xFFFFu;
        if (current(*m)) {
            // Only the stored half changes; the neighbour keeps its bits and its precision. Two
            // halfword stores can therefore build a precise vertex, though without a depth.
            m->value = high ? (m->value & 0xFFFFu) | v16 << 16 : (m->value & 0xFFFF0000u) | v16;
            m->flags &= static_cast<uint16_t>(~((high ? PGXP_Y_VALID : PGXP_X_VALID) | PGXP_DEPTH_VALID));
        } else {
            *m = PgxpValue{0, 0, 0, 0, high ? v16 << 16 : v16, s_gen};
        }
        m->depth = 0;
        const PgxpValue& r = s_gpr[rt];
        // A halfword store takes the register's low half, so its X is the source for either half
        // of the word.
        if (rt != 0 && current(r) && (r.flags & PGXP_X_VALID) != 0 && lo_half(r.value) == v16) {
            if (high) {
                m->y = r.x;
                m->flags |= PGXP_Y_VALID;
            } else {
                m->x = r.x;
                m->flags |= PGXP_X_VALID;
            }
        }
        return;
    }
    case OP_SB:
        if (current(*m)) {
            // Byte offsets 0 and 1 belong to X, 2 and 3 to Y: offset 2 gives a shift of 16 and
            // drops Y. A stale record needs no update because it is not consulted.
            const uint32_t shift = (addr & 3) * 8;
            m->value = (m->value & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
            m->flags &= static_cast<uint16_t>(~((shift < 16 ? PGXP_X_VALID : PGXP_Y_VALID) | PGXP_DEPTH_VALID));
            m->depth = 0;
        }
        return;
    default: m->generation = 0; return;  // SWL, SWR: the record no longer says anything
    }
}

void psx_pgxp_cop2(CPUState*, uint32_t word, uint32_t value, uint32_t addr)
{
    if (g_pgxp_active == 0) {
        return;
    }
    const uint32_t rt = f_rt(word), rd = f_rd(word);
    switch (f_op(word)) {
    case OP_LWC2: {
        PgxpValue* m = memory_record(addr);
        if (m != nullptr && current(*m)) {
            reconcile(*m, value);
            s_gte[rt] = *m;
        } else {
            s_gte[rt] = plain(value);
        }
        return;
    }
    case OP_SWC2: {
        PgxpValue* m = memory_record(addr);
        if (m == nullptr) {
            return;
        }
        if (current(s_gte[rt])) {
            reconcile(s_gte[rt], value);
            *m = s_gte[rt];
        } else {
            *m = plain(value);
        }
        return;
    }
    case OP_COP2:
        switch (f_rs(word)) {
        case COP_MF:
            if (rt != 0) {
                PgxpValue& g = s_gte[rd];
                if (current(g)) {
                    // Corrected against the value actually read, since the record may describe
                    // other bits than the register returned.
                    reconcile(g, value);
                    s_gpr[rt] = g;
                } else {
                    s_gpr[rt] = plain(value);
                }
            }
            return;
        // Control registers have no records, so a value read from one is plain.
        case COP_CF: set_gpr(rt, plain(value)); return;
        case COP_MT: {
            PgxpValue d = plain(value);
            // Keeps the depth too, so a vertex moved to a CPU register and back is still complete.
            copy_current(rt, value, &d);
            s_gte[rd] = d;
            return;
        }
        default: return;  // CTC2 and the commands
        }
    default: return;
    }
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo)
{
    if (g_pgxp_active == 0) {
        return;
    }
    // Products and quotients aren't followed. Replacing both records keeps a later MFHI or MFLO
    // from picking up an older precise value.
    s_gpr[kHi] = plain(hi);
    s_gpr[kLo] = plain(lo);
}

void psx_pgxp_alu(CPUState*, uint32_t word, uint32_t result, uint32_t a, uint32_t b)
{
    if (g_pgxp_active == 0) {
        return;
    }
    const uint32_t rs = f_rs(word), rt = f_rt(word);
    switch (f_op(word)) {
    case OP_SPECIAL: alu_special(word, result, a, b); return;
    case OP_ADDI: case OP_ADDIU: set_gpr(rt, add_immediate(rs, f_simm(word), a, result)); return;
    case OP_ORI: set_gpr(rt, or_immediate(rs, f_zimm(word), a, result)); return;
    // Both halves of a LUI result are known exactly, with a low half of 0. or_immediate and
    // add_sub_or rely on this to carry Y on.
    case OP_LUI: set_gpr(rt, two_halves(0, static_cast<int32_t>(result & 0xFFFF0000u), result)); return;
    // Replaces the record of rt, so an instruction that only reads rt would lose that register's
    // precision if it were passed here.
    default: set_gpr(rt, plain(result)); return;
    }
}

// ---- tests ----

void pgxp_test_seed_gte_sxy(uint32_t index, uint32_t value, int32_t x, int32_t y, int32_t depth, int32_t current_)
{
    if (index > 3) {
        return;
    }
    const uint16_t flags = depth != 0 ? PGXP_X_VALID | PGXP_Y_VALID | PGXP_DEPTH_VALID : PGXP_X_VALID | PGXP_Y_VALID;
    // With current_ at 0 the record gets generation 0, which makes it stale.
    s_gte[kGteSxy0 + index] =
        PgxpValue{x, y, static_cast<int16_t>(depth), flags, value, current_ != 0 ? s_gen : 0u};
}

uint8_t* pgxp_test_get_gte_sxy(uint32_t index, uint32_t* value, int32_t* x, int32_t* y, int16_t* depth,
                               uint8_t* valid)
{
    // For a bad index nothing is written, not even *valid.
    if (index > 3) {
        return valid;
    }
    const PgxpValue& g = s_gte[kGteSxy0 + index];
    if (value != nullptr) {
        *value = g.value;
    }
    if (x != nullptr) {
        *x = g.x;
    }
    if (y != nullptr) {
        *y = g.y;
    }
    if (depth != nullptr) {
        *depth = g.depth;
    }
    if (valid != nullptr) {
        *valid = current(g) && (g.flags & (PGXP_X_VALID | PGXP_Y_VALID)) != 0 ? 1 : 0;
    }
    return valid;
}

uint32_t pgxp_test_generation() { return s_gen; }
uint32_t pgxp_test_suppress_depth() { return s_suppress; }
int pgxp_test_active() { return g_pgxp_active; }
// Setting 0xFFFFFFFF lets a test reach the wipe in new_generation with a single invalidation.
void pgxp_test_set_generation(uint32_t generation) { s_gen = generation; }
const PgxpValue* pgxp_test_memory_record(uint32_t addr) { return memory_record(addr); }
// Indices 32 and 33 are HI and LO; larger ones give null.
const PgxpValue* pgxp_test_gpr_record(uint32_t reg) { return reg < 34 ? &s_gpr[reg] : nullptr; }
int pgxp_test_ram_shadow_allocated() { return s_ram != nullptr ? 1 : 0; }

void pgxp_reset_for_tests()
{
    // Frees the RAM shadow, so pointers into it from pgxp_test_memory_record are invalid
    // afterwards. The next enable allocates a new one.
    std::free(s_ram);
    s_ram = nullptr;
    std::memset(s_scratch, 0, sizeof s_scratch);
    std::memset(s_gpr, 0, sizeof s_gpr);
    std::memset(s_gte, 0, sizeof s_gte);
    s_gen = 1;
    s_enabled = 0;
    g_pgxp_active = 0;
    s_suppress = 0;
    s_deferred_invalidate = false;
    s_cpu_mode = 0;
    s_tolerance = 0.5f;
    s_stats = PgxpStats{};
}
