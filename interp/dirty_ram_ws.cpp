// Widescreen hook sites in interpreted code, and the scans that recognise cull and backdrop sites.
#include "interp/dirty_ram_ws.h"

#include <cstring>
#include <initializer_list>

#include "gpu/gpu_ws_sites.h"
#include "interp/mips_decoder.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/memory.h"
#include "runtime/core/text_guard.h"
#include "runtime/recompiled/psx_runtime.h"

namespace {

// The 2 MB of RAM appear four times in the first 8 MB of physical space. Folding a mirror is a
// plain mask with RAM_BYTES - 1, which works because the size is a power of two.
constexpr uint32_t RAM_BYTES = 0x200000;
constexpr uint32_t RAM_MIRRORS = 0x800000;
constexpr uint32_t SCRATCH_BASE = 0x1F800000, SCRATCH_BYTES = 0x400;
// Distances in bytes around the scanned PC. The cull window is at most 128 words before, the word
// itself and 127 after, 256 in all; the backdrop window has one more, 257. Both fit in
// WS_SCAN_WORDS, so raise that constant with these.
constexpr uint32_t SCAN_BEFORE = 512, SCAN_AFTER = 512, CULL_SCAN_AFTER = 508;
// Marks an empty slot. It is not a multiple of four, so no aligned instruction address can equal
// it.
constexpr uint32_t NO_PC = 0xFFFFFFFFu;

// One cached scan answer per PC slot: valid while PC, code generation and word all still match.
struct SiteEntry {
    uint32_t pc;
    uint32_t gen;
    uint32_t word;
    uint32_t result;
};
static_assert(sizeof(SiteEntry) == 16);

// Each kind of question has its own cache, because a slot holds one result and the same PC can
// have a different answer for each. The words buffer is scratch for a miss: the next call of
// window() on this cache overwrites it.
struct SiteCache {
    SiteEntry e[WS_SITE_CACHE_ENTRIES];
    uint32_t words[WS_SCAN_WORDS];  // the scan's window of RAM words
};

SiteCache s_cull_cache, s_bltz_cache, s_backdrop_cache;
// Static storage starts as zeros, and a zeroed slot would count as a hit for PC 0 with generation
// 0 and a word of 0. Running the reset during start-up puts NO_PC in the slots instead.
const bool s_caches_ready = [] {
    dirty_ram_ws_reset_for_tests();
    return true;
}();

// A direct-mapped lookup: the two alignment bits are dropped and the next 13 bits pick the slot.
// PCs 0x8000 bytes apart share one, so 0x80010000 and 0x80018000 both land in slot 0 and evict
// each other. The mask needs a power-of-two entry count.
SiteEntry& slot(SiteCache& c, uint32_t pc) { return c.e[(pc >> 2) & (WS_SITE_CACHE_ENTRIES - 1)]; }

// The word at pc alone cannot show that a neighbour inside the scanned window has changed; the
// generation compare covers that. The PC is compared with its segment bits, so the same code run
// through another segment is scanned again.
bool hit(const SiteEntry& e, uint32_t pc, uint32_t word)
{
    return e.pc == pc && e.gen == g_dirty_ram_code_gen && e.word == word;
}

// Negative answers are stored like positive ones, so an ordinary instruction is also scanned once
// per generation for as long as it keeps its slot.
void fill(SiteEntry& e, uint32_t pc, uint32_t word, uint32_t result)
{
    e = {pc, g_dirty_ram_code_gen, word, result};
}

// RAM offset of pc (its mirrors folded), or false outside RAM.
bool ram_offset(uint32_t pc, uint32_t* phys)
{
    // The segment bits go first, then the mirror, then the alignment: 0xA0212346 becomes
    // 0x00212346, which is below 8 MB, then 0x00012346 and finally 0x00012344. On a false return
    // *phys is not written.
    const uint32_t p = pc & 0x1FFFFFFF;
    if (p >= RAM_MIRRORS) {
        return false;
    }
    *phys = p & (RAM_BYTES - 1) & ~3u;
    return true;
}

// Copies the RAM words from phys - 512 (0 at the bottom) to phys + after into the cache's buffer;
// -> their count, *base the first word's address.
int window(SiteCache& c, uint32_t phys, uint32_t after, uint32_t* base)
{
    // Both ends are clipped to RAM so that the copy stays inside it. For phys 0x100 and after 508,
    // lo is 0 and hi is 0x2FC, which gives 764 / 4 + 1 = 192 words; the + 1 is there because hi is
    // the address of the last word, not one past it.
    const uint32_t lo = phys >= SCAN_BEFORE ? phys - SCAN_BEFORE : 0;
    uint32_t hi = phys + after;
    if (hi > RAM_BYTES - 4) {
        hi = RAM_BYTES - 4;
    }
    // phys is word-aligned, so hi - lo divides by four exactly. The clamp below protects the fixed
    // buffer if the scan distances grow.
    int n = static_cast<int>((hi - lo) / 4 + 1);
    if (n > WS_SCAN_WORDS) {
        n = WS_SCAN_WORDS;
    }
    std::memcpy(c.words, memory_get_ram_ptr() + lo, static_cast<size_t>(n) * 4);
    *base = lo;
    return n;
}

// The function around pc holds a screen-space cull (width and height compares).
bool ws_cull_site(uint32_t pc, uint32_t word)
{
    SiteEntry& e = slot(s_cull_cache, pc);
    if (!hit(e, pc, word)) {
        uint32_t phys, base;
        uint32_t result = 0;
        if (ram_offset(pc, &phys)) {
            const int n = window(s_cull_cache, phys, CULL_SCAN_AFTER, &base);
            // The answer is for the whole window and does not depend on where pc lies in it, so
            // base is not needed. A PC outside RAM keeps the result 0, and that is cached too.
            result = psx_ws_func_has_screen_cull(s_cull_cache.words, n) ? 1 : 0;
        }
        fill(e, pc, word, result);
    }
    return e.result != 0;
}

// Asks two questions on a miss: whether the window holds a screen cull at all, and only then
// whether the word at pc's own index is one of its BLTZ tests. That index is 128 unless the window
// was clipped at the bottom of RAM.
bool ws_cull_bltz(uint32_t pc, uint32_t word)
{
    SiteEntry& e = slot(s_bltz_cache, pc);
    if (!hit(e, pc, word)) {
        uint32_t phys, base;
        uint32_t result = 0;
        if (ram_offset(pc, &phys)) {
            const int n = window(s_bltz_cache, phys, CULL_SCAN_AFTER, &base);
            if (psx_ws_func_has_screen_cull(s_bltz_cache.words, n)) {
                result = static_cast<uint32_t>(psx_ws_cull_bltz_at(s_bltz_cache.words, n, static_cast<int>((phys - base) / 4)));
            }
        }
        fill(e, pc, word, result);
    }
    return e.result != 0;
}

// Kind and magnitude of the backdrop site at pc (kind 0: none).
int backdrop_site(uint32_t pc, uint32_t word, int* magnitude)
{
    SiteEntry& e = slot(s_backdrop_cache, pc);
    if (!hit(e, pc, word)) {
        uint32_t phys, base;
        int kind = 0, mag = 0;
        if (ram_offset(pc, &phys)) {
            const int n = window(s_backdrop_cache, phys, SCAN_AFTER, &base);
            kind = psx_ws_backdrop_kind_at(s_backdrop_cache.words, n, base, phys, &mag);
        }
        // Kind and magnitude share the one result word of the slot, kind in the upper half: kind 2
        // with magnitude 160 is stored as 0x000200A0. The casts through uint16_t keep a negative
        // half from spilling into the other one.
        const uint32_t packed = (static_cast<uint32_t>(static_cast<uint16_t>(kind)) << 16) |
                                static_cast<uint16_t>(static_cast<int16_t>(mag));
        fill(e, pc, word, packed);
    }
    *magnitude = static_cast<int16_t>(e.result & 0xFFFF);
    return static_cast<int16_t>(e.result >> 16);
}

// A diagnostic read of guest memory: only RAM and the scratchpad, where reading has no effect.
uint32_t peek_word(CPUState* ctx, uint32_t addr)
{
    const uint32_t p = addr & 0x1FFFFFFF;
    const bool plain = p < RAM_MIRRORS || (p >= SCRATCH_BASE && p < SCRATCH_BASE + SCRATCH_BYTES);
    // The address is aligned down, so a caller after a halfword or byte has to shift it out of the
    // word itself. Other addresses, and a context without a reader, give 0.
    return plain && ctx->read_word != nullptr ? ctx->read_word(addr & ~3u) : 0;
}

// The backdrop prologue of ADDU, OR, ADDI and ADDIU: at a recognised range bound the instruction
// writes the hook's bound instead of its own result.
bool backdrop_prologue(CPUState* ctx, uint32_t pc, uint32_t word, const MipsInsn& d, uint32_t* v, uint32_t* dest)
{
    // The lookup comes before any output is written, so when this returns false *v and *dest are
    // as the caller left them and the other hooks can still be tried.
    int magnitude = 0;
    const int kind = backdrop_site(pc, word, &magnitude);
    if (kind == 0) {
        return false;
    }
    const uint32_t* r = ctx->gpr;
    uint32_t operand;
    if (d.op == MipsOp::ADDU || d.op == MipsOp::OR) {
        // A recognised ADDU or OR site is a register move, with r0 as one source, so the value is
        // in whichever source is not r0.
        operand = d.rt != 0 ? r[d.rt] : r[d.rs];
        *dest = d.rd;
    } else {
        // Here the hook is given the instruction's own sum, the bound as the game computed it.
        operand = r[d.rs] + static_cast<uint32_t>(d.simm);
        *dest = d.rt;
    }
    // The flag is up only for the duration of this call and must be dropped right after it, so
    // that calls from elsewhere are not taken for the interpreter's. Kind 2, the upper bound, is
    // passed as 1 and kind 1 as 0.
    g_ws_bd_from_interp = 1;
    const int out = psx_ws_backdrop_value(static_cast<int>(operand), kind == 2 ? 1 : 0, magnitude);
    g_ws_bd_from_interp = 0;
    *v = static_cast<uint32_t>(out);

    // From here to the ring note the values are gathered for diagnostics; the result in *v is
    // already settled.
    const uint32_t count = r[23] & 0xFFFF;
    // The upper half of the little-endian word at scratchpad offset 0x74 is the signed halfword at
    // offset 0x76.
    const int cam = static_cast<int16_t>(peek_word(ctx, SCRATCH_BASE + 0x74) >> 16);
    // The byte at r16 + 3 is taken out of its aligned word: an address ending in binary 11 needs a
    // shift of 24, one ending in 00 a shift of 0.
    const uint32_t ext_at = r[16] + 3;
    const int ext = static_cast<int>((peek_word(ctx, ext_at) >> ((ext_at & 3) * 8)) & 0xFF);
    psx_ws_backdrop_ring_note(pc, kind, magnitude, static_cast<int>(operand), out, ext, cam, static_cast<int>(count),
                              r[20], r[16]);
    // The count comes from a guest register and may be anything, so the range is updated only for
    // 1 to 256; otherwise the previous range stays. The word at r20 + 4 * count gives the span,
    // and the upper end is 1024 bytes beyond it.
    if (count >= 1 && count <= 256) {
        const uint32_t span = peek_word(ctx, r[20] + 4 * count);
        g_ws_backdrop_lo = r[20];
        g_ws_backdrop_hi = r[20] + span + 1024;
    }
    return true;
}

// ---- the backdrop pattern ----

constexpr uint32_t op_of(uint32_t w) { return w >> 26; }
constexpr uint32_t rs_of(uint32_t w) { return (w >> 21) & 31; }
constexpr uint32_t rt_of(uint32_t w) { return (w >> 16) & 31; }
constexpr uint32_t rd_of(uint32_t w) { return (w >> 11) & 31; }
constexpr uint32_t funct_of(uint32_t w) { return w & 63; }
constexpr uint32_t imm_of(uint32_t w) { return w & 0xFFFF; }
// The low six bits select an operation only under major opcode 0. Without that check an immediate
// ending in the same bits would be mistaken for one.
constexpr bool special(uint32_t w, uint32_t funct) { return op_of(w) == 0 && funct_of(w) == funct; }

constexpr uint32_t F_SRA = 0x03, F_JR = 0x08, F_JALR = 0x09, F_MFHI = 0x10, F_MULT = 0x18;
constexpr uint32_t F_ADDU = 0x21, F_SUBU = 0x23, F_OR = 0x25;
constexpr uint32_t OP_ADDI = 0x08, OP_ADDIU = 0x09, OP_ORI = 0x0D, OP_LUI = 0x0F, OP_LH = 0x21, OP_LHU = 0x25;
// The divide-by-ten-thousand-ish reciprocal the pattern multiplies by, and the field it reads.
constexpr uint32_t RECIP_HI = 0x6666, RECIP_LO = 0x6667, FIELD_OFFSET = 374, RECIP_SHIFT = 5;
// Distances in instruction words, not bytes.
constexpr int LOOK_BEHIND = 32, LOOK_AHEAD = 16, FOLLOW = 8;

// Opcodes 1 to 7 are the MIPS branches and direct jumps; JR and JALR are the register jumps under
// opcode 0.
bool transfer(uint32_t w)
{
    const uint32_t op = op_of(w);
    return (op >= 1 && op <= 7) || special(w, F_JR) || special(w, F_JALR);
}

// The reciprocal set-up in the words before the MULT: h loaded with 0x66666667, o with the field.
bool setup_before(const uint32_t* words, int mult, uint32_t h, uint32_t o)
{
    // The three parts are accepted in any order and with other instructions between them, since
    // each flag stays set once found. The MULT itself is not examined, and the start is clipped at
    // word 0.
    bool lui = false, ori = false, load = false;
    for (int i = mult - LOOK_BEHIND < 0 ? 0 : mult - LOOK_BEHIND; i < mult; ++i) {
        const uint32_t w = words[i];
        const uint32_t op = op_of(w);
        lui = lui || (op == OP_LUI && rt_of(w) == h && imm_of(w) == RECIP_HI);
        ori = ori || (op == OP_ORI && rs_of(w) == h && rt_of(w) == h && imm_of(w) == RECIP_LO);
        load = load || ((op == OP_LH || op == OP_LHU) && rt_of(w) == o && imm_of(w) == FIELD_OFFSET);
    }
    return lui && ori && load;
}

struct BdSite {
    uint32_t addr;
    int32_t kind;
    int32_t magnitude;
};

// The first entry for an address wins, so a second MULT leading to the same instruction cannot
// change its kind. Once the list is full, further sites are not recorded.
void record(BdSite* sites, int* n, uint32_t addr, int kind, int magnitude)
{
    for (int i = 0; i < *n; ++i) {
        if (sites[i].addr == addr) {
            return;
        }
    }
    if (*n < WS_BACKDROP_SCAN_SITES) {
        sites[(*n)++] = {addr, kind, magnitude};
    }
}

// One pass over the code after the MULT at index mult; true when it recorded its two sites.
bool follow_quotient(const uint32_t* words, int count, uint32_t base, int mult, BdSite* sites, int* n)
{
    int sra = -1;
    int t = -1;
    // The last index to look at, inclusive, so it is clipped to count - 1.
    const int end = mult + LOOK_AHEAD < count - 1 ? mult + LOOK_AHEAD : count - 1;
    for (int i = mult + 1; i <= end; ++i) {
        const uint32_t w = words[i];
        // A branch or jump ends the search: what follows it in memory need not be what runs next.
        if (transfer(w)) {
            break;
        }
        // The first MFHI fixes the register t that holds the product's high word. The SRA then has
        // to shift that very register, and by exactly 5, to count as the end of the division.
        if (t < 0 && special(w, F_MFHI)) {
            t = static_cast<int>(rd_of(w));
        } else if (t >= 0 && special(w, F_SRA) && rt_of(w) == static_cast<uint32_t>(t) && ((w >> 6) & 31) == RECIP_SHIFT) {
            sra = i;
            break;
        }
    }
    if (sra < 0) {
        return false;
    }
    // v is the register that currently holds the value derived from the quotient; the loop below
    // renames it as the value moves on.
    uint32_t v = rd_of(words[sra]);
    int move = -1, add = -1;
    uint32_t f = 0;
    int32_t imm = 0;
    // Looks at up to eight words after the SRA and stops early once both the move and the add are
    // found. Words that fit none of the cases are passed over.
    for (int i = sra + 1; i < count && i <= sra + FOLLOW && (move < 0 || add < 0); ++i) {
        const uint32_t w = words[i];
        const uint32_t a = rs_of(w), b = rt_of(w);
        // An ADDU of two real registers is arithmetic on the value, so v follows the result. The
        // r0 test keeps a plain move out of this case; it belongs to the move case further down.
        if (special(w, F_ADDU) && a != 0 && b != 0 && (a == v || b == v)) {
            v = rd_of(w);
        } else if (special(w, F_SUBU) && (a == v || b == v)) {
            v = rd_of(w);
        } else if (move < 0 && (special(w, F_ADDU) || special(w, F_OR)) &&
                   ((a == 0 && b == v) || (b == 0 && a == v))) {
            move = i;
            f = rd_of(w);
        } else if (add < 0 && (op_of(w) == OP_ADDI || op_of(w) == OP_ADDIU) && (a == v || (move >= 0 && a == f))) {
            add = i;
            imm = static_cast<int16_t>(imm_of(w));
        }
    }
    // With an immediate of 0 both bounds would coincide, so that is no range.
    if (imm == 0 || move < 0 || add < 0) {
        return false;
    }
    const int magnitude = imm < 0 ? -imm : imm;
    // The sign of the immediate tells which instruction makes which bound. With -160 the add
    // yields the smaller value, so the add is the lower bound (1) and the move the upper (2); with
    // +160 the roles swap. The magnitude is 160 both times.
    record(sites, n, base + 4u * static_cast<uint32_t>(move), imm < 1 ? 2 : 1, magnitude);
    record(sites, n, base + 4u * static_cast<uint32_t>(add), imm < 1 ? 1 : 2, magnitude);
    return true;
}

}  // namespace

int psx_ws_backdrop_kind_at(const uint32_t* words, int count, uint32_t base, uint32_t pc_phys, int* magnitude)
{
    BdSite sites[WS_BACKDROP_SCAN_SITES];
    int n = 0;
    // The MULTs of the whole window are followed, not just one near pc_phys, because the asked
    // instruction can be either of the two sites that a MULT leads to. The address is looked up
    // only after the pass.
    for (int i = 0; i < count; ++i) {
        const uint32_t w = words[i];
        // Equal operands cannot be both the reciprocal and the loaded field.
        if (!special(w, F_MULT) || rs_of(w) == rt_of(w)) {
            continue;
        }
        const uint32_t a = rs_of(w), b = rt_of(w);
        // Multiplication does not care about operand order, so either register may hold the
        // reciprocal. The second order is tried when the first does not fit or records nothing.
        if (setup_before(words, i, a, b) && follow_quotient(words, count, base, i, sites, &n)) {
            continue;
        }
        if (setup_before(words, i, b, a)) {
            follow_quotient(words, count, base, i, sites, &n);
        }
    }
    for (int i = 0; i < n; ++i) {
        if (sites[i].addr == pc_phys) {
            *magnitude = sites[i].magnitude;
            return sites[i].kind;
        }
    }
    *magnitude = 0;
    return 0;
}

// In each case the hooks are tried in a fixed order and the first that claims the PC decides.
// *dest may already be set when 0 is returned, so a caller must use *v and *dest only on 1.
int dirty_ram_ws_result(CPUState* ctx, uint32_t pc, uint32_t word, const MipsInsn& d, uint32_t* v, uint32_t* dest)
{
    const uint32_t* r = ctx->gpr;
    const uint32_t rs = r[d.rs], rt = r[d.rt];
    int out = 0;
    switch (d.op) {
    case MipsOp::ADDU:
    case MipsOp::OR:
        return psx_ws_backdrop_preload() && backdrop_prologue(ctx, pc, word, d, v, dest) ? 1 : 0;
    case MipsOp::ADDI:
    case MipsOp::ADDIU:
        // ADDI and ADDIU can be the add half of a backdrop pair, which takes precedence over the
        // angle and bias sites.
        if (psx_ws_backdrop_preload() && backdrop_prologue(ctx, pc, word, d, v, dest)) {
            return 1;
        }
        *dest = d.rt;
        if (psx_ws_angle_site(pc, word, &out)) {
            *v = static_cast<uint32_t>(out);
            return 1;
        }
        if (psx_ws_is_cull_bias_site(pc)) {
            *v = rs + static_cast<uint32_t>(d.simm) + static_cast<uint32_t>(psx_ws_activation_margin());
            return 1;
        }
        return 0;
    case MipsOp::SLTI: {
        *dest = d.rt;
        // What the unmodified instruction would produce. The cone and keep hooks receive it along
        // with the PC and word.
        const int vanilla = static_cast<int>(psx_slt(rs, static_cast<uint32_t>(d.simm)));
        const auto srs = static_cast<int32_t>(rs);
        // Sites known by PC come before automatic recognition. The automatic branch is last and
        // itself goes from cheap to dear: the switch, then the immediate, and only then
        // ws_cull_site, which may have to scan.
        if (psx_ws_aspect_cone_site(ctx, pc, word, vanilla, &out) || psx_ws_cull_keep_site(pc, word, vanilla, &out)) {
            *v = static_cast<uint32_t>(out);
        } else if (psx_ws_is_cull_depth_site(pc)) {
            *v = srs < psx_ws_depth_bound(d.simm) ? 1 : 0;
        } else if (psx_ws_is_cull_slti_lower_site(pc)) {
            *v = static_cast<uint32_t>(psx_ws_cull_slti_lower(srs, word));
        } else if (psx_ws_is_cull_slti_site(pc)) {
            *v = static_cast<uint32_t>(psx_ws_cull_slti(srs, static_cast<int>(d.zimm)));
        } else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(static_cast<int>(d.zimm)) && ws_cull_site(pc, word)) {
            *v = static_cast<uint32_t>(psx_ws_cull_slti(srs, static_cast<int>(d.zimm)));
        } else {
            return 0;
        }
        return 1;
    }
    case MipsOp::SLTIU: {
        *dest = d.rt;
        // SLTIU sign-extends its immediate and then compares unsigned, hence d.simm cast to
        // unsigned.
        const int vanilla = static_cast<int>(psx_sltu(rs, static_cast<uint32_t>(d.simm)));
        const auto srs = static_cast<int32_t>(rs);
        if (psx_ws_cull_keep_site(pc, word, vanilla, &out)) {
            *v = static_cast<uint32_t>(out);
        } else if (psx_ws_is_cull_depth_site(pc)) {
            *v = rs < static_cast<uint32_t>(psx_ws_depth_bound(d.simm)) ? 1 : 0;
        } else if (psx_ws_is_cull_vxrange_site(pc)) {
            *v = static_cast<uint32_t>(psx_ws_cull_vxrange(srs, static_cast<int>(d.zimm)));
        } else if (psx_ws_is_cull_range_site(pc)) {
            // Signed, although the instruction compares unsigned: the bound may now exceed the
            // positions the game's unsigned trick was written for.
            *v = int64_t(srs) < int64_t(d.simm) + 2 * int64_t(psx_ws_activation_margin()) ? 1 : 0;
        } else if (psx_ws_auto_cull_on() && psx_ws_is_cull_w_imm(static_cast<int>(d.zimm)) && ws_cull_site(pc, word)) {
            *v = static_cast<uint32_t>(psx_ws_cull_sltiu(srs, static_cast<int>(d.zimm)));
        } else {
            return 0;
        }
        return 1;
    }
    case MipsOp::SLT: {
        *dest = d.rd;
        const int vanilla = static_cast<int>(psx_slt(rs, rt));
        // The cone hook is consulted for the signed compares SLTI and SLT; the unsigned ones go to
        // the keep hook without it.
        if (psx_ws_aspect_cone_site(ctx, pc, word, vanilla, &out) || psx_ws_cull_keep_site(pc, word, vanilla, &out)) {
            *v = static_cast<uint32_t>(out);
            return 1;
        }
        return 0;
    }
    case MipsOp::SLTU: {
        *dest = d.rd;
        if (psx_ws_cull_keep_site(pc, word, static_cast<int>(psx_sltu(rs, rt)), &out)) {
            *v = static_cast<uint32_t>(out);
            return 1;
        }
        return 0;
    }
    case MipsOp::SUB:
    case MipsOp::SUBU:
        // Only the negating form, a subtraction from r0, qualifies. The margin takes the place of
        // the zero: with margin 53 and rt 10 the result is -63 instead of -10.
        if (d.rs == 0 && psx_ws_is_cull_negsub_site(pc)) {
            *dest = d.rd;
            *v = static_cast<uint32_t>(-psx_ws_x_margin()) - rt;
            return 1;
        }
        return 0;
    case MipsOp::LUI:
        // The hook gets the value LUI would load, the immediate in the upper half, as a signed
        // number.
        if (psx_ws_is_signed_x_bound_site(pc, word)) {
            *dest = d.rt;
            *v = static_cast<uint32_t>(psx_ws_player_x_bound(static_cast<int32_t>(d.zimm << 16)));
            return 1;
        }
        return 0;
    default: return 0;
    }
}

int dirty_ram_ws_bltz(uint32_t pc, uint32_t word, uint32_t rs, bool* taken)
{
    // The switch is tested first so that no scan runs while automatic culling is off. On 0 *taken
    // is untouched and the branch keeps its own condition.
    if (!psx_ws_auto_cull_on() || !ws_cull_bltz(pc, word)) {
        return 0;
    }
    *taken = psx_ws_cull_bltz(static_cast<int>(rs)) != 0;
    return 1;
}

int dirty_ram_ws_load_word(uint32_t pc, uint32_t* value)
{
    // At most one hook is applied: a PC listed as a plane normal is not also treated as a clip
    // bound. When neither matches, *value stays as loaded.
    if (psx_ws_is_cull_plane_nx_site(pc)) {
        *value = static_cast<uint32_t>(psx_ws_plane_nx(static_cast<int>(*value)));
        return 1;
    }
    if (psx_ws_is_cull_xclip_load_site(pc)) {
        *value = static_cast<uint32_t>(psx_ws_xclip_bound(static_cast<int>(*value)));
        return 1;
    }
    return 0;
}

// Also called by s_caches_ready at start-up, so it must not depend on anything that is initialised
// later.
void dirty_ram_ws_reset_for_tests()
{
    for (SiteCache* c : {&s_cull_cache, &s_bltz_cache, &s_backdrop_cache}) {
        for (SiteEntry& e : c->e) {
            e = {NO_PC, 0, 0, 0};
        }
        std::memset(c->words, 0, sizeof c->words);
    }
}
