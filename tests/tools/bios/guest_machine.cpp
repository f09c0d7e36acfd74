/*
 * Interprets MIPS machine code one instruction at a time against a small model of the
 * PlayStation's memory, interrupt registers and exception state. run fetches through read32 and
 * hands each word to execute, which works on the registers and reaches memory through read and
 * write. System calls are either answered here, using the thread tables in guest RAM, or passed to
 * the guest's own handler through enter_exception. Trouble is reported by setting the shared fault
 * text, which run tests before each further instruction; the helpers themselves carry on or return
 * 0.
 */
#include "tests/tools/bios/guest_machine.h"

#include <cstdio>

#include "interp/mips_decoder.h"

namespace {
// The low six bits of SR are three mode pairs, two bits each, the current one lowest. Entering an
// exception moves them up a pair and leaves the current pair zero, so interrupts are off; leaving
// moves them down. For example, 0x05 is pushed to 0x14 and popped back to 0x05.
uint32_t push_mode(uint32_t sr) { return (sr & ~0x3Fu) | ((sr << 2) & 0x3Cu); }
uint32_t pop_mode(uint32_t sr) { return (sr & ~0x3Fu) | ((sr >> 2) & 0xFu); }
std::string hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X", v);
    return b;
}
}  // namespace

// width must be 1, 2 or 4, since the alignment test uses width - 1 as a mask. Addresses that
// nothing answers read as 0 without a fault.
uint32_t GuestMachine::read(uint32_t addr, int width) {
    if (addr & (width - 1)) {
        fault = "misaligned read at " + hex(addr) + " pc " + hex(pc);
        return 0;
    }
    if (addr >= 0xC0000000u) return 0;
    // Dropping the top three bits makes the cached and uncached views the same memory: 0x80000108
    // and 0xA0000108 both become 0x108. The 2 MB of RAM then repeats four times in the first 8 MB.
    const uint32_t p = addr & 0x1FFFFFFF;
    const uint8_t* base = nullptr;
    if (p < 0x800000) base = &ram[p & 0x1FFFFF];
    else if (p >= 0x1F800000 && p < 0x1F800400) base = &scratchpad[p - 0x1F800000];
    else if (p >= 0x1FC00000 && p < 0x1FC00000 + rom.size()) base = &rom[p - 0x1FC00000];
    else if (p == 0x1F801070) return i_stat;
    else if (p == 0x1F801074) return i_mask;
    else return 0;
    // Bytes are joined lowest address first, so the result is little-endian whatever the host's
    // byte order.
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint32_t>(base[i]) << (8 * i);
    return v;
}

uint32_t GuestMachine::read32(uint32_t addr) { return read(addr, 4); }

void GuestMachine::write(uint32_t addr, uint32_t value, int width) {
    if (addr & (width - 1)) {
        fault = "misaligned write at " + hex(addr) + " pc " + hex(pc);
        return;
    }
    // This return precedes the register cases too, so while the cache is isolated a store changes
    // neither RAM nor the interrupt registers.
    if (addr >= 0xC0000000u || (sr & 0x10000)) return;  // KSEG2, or the cache is isolated
    const uint32_t p = addr & 0x1FFFFFFF;
    uint8_t* base = nullptr;
    if (p < 0x800000) base = &ram[p & 0x1FFFFF];
    else if (p >= 0x1F800000 && p < 0x1F800400) base = &scratchpad[p - 0x1F800000];
    else if (p == 0x1F801070) i_stat &= value;
    else if (p == 0x1F801074) i_mask = value & 0x7FF;
    else if (p == 0x1F802023 && width == 1) debug_port += static_cast<char>(value);
    else if (p >= 0x1FC00000 && p < 0x1FC80000) fault = "write to ROM at " + hex(addr);
    if (!base) return;
    for (int i = 0; i < width; ++i) base[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The word at 0x108 points to the process block, whose first word points to the running thread's
// TCB. Gives 0 while no process block is set up.
uint32_t GuestMachine::current_tcb() {
    const uint32_t pcb = read32(0x108);
    return pcb ? read32(pcb) : 0;
}

// Records where to resume and the cause code (bits 2 to 6), then moves pc to the handler. `resume`
// is stored as given, so for a system call EPC is the address of the SYSCALL itself and the
// guest's handler has to step past it.
void GuestMachine::enter_exception(uint32_t code, uint32_t resume) {
    epc = resume;
    cause = (cause & ~0x7Cu) | code << 2;
    sr = push_mode(sr);
    // Bit 22 of SR selects the exception vector in ROM, used while the one in RAM is not ready.
    if (sr & 0x00400000) {
        pc = 0xBFC00180;
        return;
    }
    // The RAM vector is not executed but read as an address pair: the low half of the first word
    // is the upper part, that of the second a signed offset. Halves 0x8001 and 0xF000 give
    // 0x8000F000. The register named in the second word still receives the address, as it would
    // had the pair run.
    const uint32_t w0 = read32(0x80000080), w1 = read32(0x80000084);
    const uint32_t handler = (w0 << 16) + static_cast<uint32_t>(static_cast<int16_t>(w1 & 0xFFFF));
    if ((w1 >> 16 & 31) != 0) r[w1 >> 16 & 31] = handler;
    pc = handler;
}

// Needs the current interrupt enable (bit 0), the hardware interrupt mask (bit 10) and a pending
// line that I_MASK lets through. pc must already hold the next instruction to run, because it
// becomes EPC.
void GuestMachine::check_interrupts() {
    if ((sr & 1) && (sr & 0x400) && (i_stat & i_mask & 0x7FF)) {
        ++interrupts;
        enter_exception(0, pc);
    }
}

// System call at `at`: 1 and 2 in place, 3 as a thread switch through the TCBs, others to the
// guest. Sets pc to where execution goes on.
void GuestMachine::syscall(uint32_t at) {
    switch (r[4]) {
    case 1:
        // The caller gets the old enable bit, so it can tell whether interrupts were on before
        // this call.
        r[2] = sr & 1;
        sr &= ~1u;
        pc = at + 4;
        return;
    case 2:
        sr |= 0x401;
        r[2] = 0;
        pc = at + 4;
        return;
    case 3: {
        const uint32_t from = current_tcb(), to = r[5];
        const uint32_t base = read32(0x110), size = read32(0x114);
        // The subtraction is unsigned, so an address below the table wraps to a huge offset and
        // fails the same size test. TCBs are 192 bytes apart; any other spacing is refused.
        const bool valid = to - base < size && (to - base) % 192 == 0;
        if (!valid || read32(to) != 0x4000) {
            fault = "thread switch to an invalid TCB " + hex(to);
            return;
        }
        if (to == from) {
            pc = at + 4;
            return;
        }
        // Only a thread whose status is still 0x4000 is saved; one already closed has its
        // registers dropped.
        if (read32(from) == 0x4000) {
            for (int n = 1; n < 32; ++n)
                if (n != 26) write32(from + 8 + 4 * n, r[n]);
            // The resume address is the caller's return address, not the instruction after the
            // SYSCALL, so a resumed thread continues as if the calling stub had returned.
            write32(from + 0x88, r[31]);
            write32(from + 0x8C, hi);
            write32(from + 0x90, lo);
            // SR is stored pushed because loading pops it. A TCB prepared by the guest must follow
            // this too: 0x04 in its low bits starts the thread with 0x01, interrupts on.
            write32(from + 0x94, push_mode(sr));
            write32(from + 0x98, cause);
        }
        // From here current_tcb gives the new thread, so the old one must have been saved by now.
        write32(read32(0x108), to);
        for (int n = 1; n < 32; ++n)
            if (n != 26) r[n] = read32(to + 8 + 4 * n);
        hi = read32(to + 0x8C);
        lo = read32(to + 0x90);
        sr = pop_mode(read32(to + 0x94));
        // Register 26 is left out of both copies; it ends up holding the resume address.
        r[26] = pc = read32(to + 0x88);
        return;
    }
    default:
        enter_exception(8, at);
        return;
    }
}

// Returns true once the guest jumps to address 0, false on a fault or at the limit. steps is not
// reset here, so max_steps bounds the total over repeated calls.
bool GuestMachine::run(uint64_t max_steps) {
    while (steps < max_steps) {
        if (pc == 0) return true;
        if (!fault.empty()) return false;
        const uint32_t at = pc;
        uint32_t next = at + 4;
        bool transfer = false;
        pc = at;
        execute(read32(at), at, next, transfer);
        // The delay slot runs whether or not the branch is taken, and counts with it as one step.
        // pc stays on the branch meanwhile, so a misalignment fault in the slot names the branch's
        // pc.
        if (transfer) {
            uint32_t slot_next = at + 8;
            bool slot_transfer = false;
            execute(read32(at + 4), at + 4, slot_next, slot_transfer);
            if (slot_transfer) fault = "jump in a delay slot at " + hex(at + 4);
            pc = next;
            // Interrupts are taken only here, after a slot, so EPC never points into a branch and
            // slot pair. Straight-line code is not interrupted until its next jump or branch.
            check_interrupts();
        } else if (pc == at) {
            pc = next;
        }
        ++steps;
        // A period of 100 raises the line at steps 100, 200 and so on; 0 turns the source off. The
        // bit stays set until the guest acknowledges it.
        for (const Source& s : sources)
            if (s.period && steps % s.period == 0) i_stat |= 1u << s.line;
    }
    if (fault.empty()) fault = "step limit at pc " + hex(pc);
    return false;
}

void GuestMachine::execute(uint32_t word, uint32_t at, uint32_t& next, bool& transfer) {
    const MipsInsn i = mips_decode(word);
    uint32_t& rd = r[i.rd];
    // Both operands are copied before anything is written, so JALR may link into the register it
    // jumps through.
    const uint32_t rs = r[i.rs], rt = r[i.rt];
    uint32_t result = 0;
    int dest = -1;  // general register written, if any
    auto branch = [&](bool taken) {
        // The offset counts words from the delay slot: at 0x1000, -1 branches to 0x1000 itself. An
        // untaken branch is still a transfer, continuing after its slot at at + 8.
        transfer = true;
        next = taken ? at + 4 + (static_cast<uint32_t>(i.simm) << 2) : at + 8;
    };
    auto load = [&](int width, bool sign) {
        const uint32_t a = rs + static_cast<uint32_t>(i.simm);
        uint32_t v = read(a, width);
        if (sign && width == 1) v = static_cast<uint32_t>(static_cast<int8_t>(v));
        if (sign && width == 2) v = static_cast<uint32_t>(static_cast<int16_t>(v));
        // The value lands at the end of this instruction, so the very next one already sees it.
        dest = i.rt;
        result = v;
    };
    const uint32_t ea = rs + static_cast<uint32_t>(i.simm);
    const uint32_t shift = (ea & 3) * 8;
    switch (i.op) {
    case MipsOp::SLL: dest = i.rd; result = rt << i.shamt; break;
    case MipsOp::SRL: dest = i.rd; result = rt >> i.shamt; break;
    case MipsOp::SRA: dest = i.rd; result = static_cast<uint32_t>(static_cast<int32_t>(rt) >> i.shamt); break;
    case MipsOp::SLLV: dest = i.rd; result = rt << (rs & 31); break;
    case MipsOp::SRLV: dest = i.rd; result = rt >> (rs & 31); break;
    case MipsOp::SRAV: dest = i.rd; result = static_cast<uint32_t>(static_cast<int32_t>(rt) >> (rs & 31)); break;
    case MipsOp::JR: transfer = true; next = rs; break;
    case MipsOp::JALR: transfer = true; next = rs; if (i.rd) rd = at + 8; break;
    case MipsOp::SYSCALL: syscall(at); break;
    case MipsOp::BREAK: fault = "BREAK " + hex(i.code) + " at " + hex(at); break;
    case MipsOp::MFHI: dest = i.rd; result = hi; break;
    case MipsOp::MTHI: hi = rs; break;
    case MipsOp::MFLO: dest = i.rd; result = lo; break;
    case MipsOp::MTLO: lo = rs; break;
    case MipsOp::MULT: {
        const int64_t p = static_cast<int64_t>(static_cast<int32_t>(rs)) * static_cast<int32_t>(rt);
        lo = static_cast<uint32_t>(p);
        hi = static_cast<uint32_t>(static_cast<uint64_t>(p) >> 32);
        break;
    }
    case MipsOp::MULTU: {
        const uint64_t p = static_cast<uint64_t>(rs) * rt;
        lo = static_cast<uint32_t>(p);
        hi = static_cast<uint32_t>(p >> 32);
        break;
    }
    case MipsOp::DIV: {
        const int32_t a = static_cast<int32_t>(rs), b = static_cast<int32_t>(rt);
        // Division never traps: by zero, the remainder is the dividend and the quotient is -1, or
        // 1 for a negative dividend. INT32_MIN / -1 is kept apart because it overflows in C++.
        if (b == 0) { lo = a >= 0 ? 0xFFFFFFFF : 1; hi = rs; }
        else if (a == INT32_MIN && b == -1) { lo = rs; hi = 0; }
        else { lo = static_cast<uint32_t>(a / b); hi = static_cast<uint32_t>(a % b); }
        break;
    }
    case MipsOp::DIVU:
        if (rt == 0) { lo = 0xFFFFFFFF; hi = rs; }
        else { lo = rs / rt; hi = rs % rt; }
        break;
    case MipsOp::ADD:
    case MipsOp::ADDU: dest = i.rd; result = rs + rt; break;
    case MipsOp::SUB:
    case MipsOp::SUBU: dest = i.rd; result = rs - rt; break;
    case MipsOp::AND: dest = i.rd; result = rs & rt; break;
    case MipsOp::OR: dest = i.rd; result = rs | rt; break;
    case MipsOp::XOR: dest = i.rd; result = rs ^ rt; break;
    case MipsOp::NOR: dest = i.rd; result = ~(rs | rt); break;
    case MipsOp::SLT: dest = i.rd; result = static_cast<int32_t>(rs) < static_cast<int32_t>(rt); break;
    case MipsOp::SLTU: dest = i.rd; result = rs < rt; break;
    case MipsOp::BLTZ: branch(static_cast<int32_t>(rs) < 0); break;
    case MipsOp::BGEZ: branch(static_cast<int32_t>(rs) >= 0); break;
    // The link register is written even when the branch is not taken.
    case MipsOp::BLTZAL: r[31] = at + 8; branch(static_cast<int32_t>(rs) < 0); break;
    case MipsOp::BGEZAL: r[31] = at + 8; branch(static_cast<int32_t>(rs) >= 0); break;
    case MipsOp::J: transfer = true; next = ((at + 4) & 0xF0000000) | i.target << 2; break;
    case MipsOp::JAL: transfer = true; next = ((at + 4) & 0xF0000000) | i.target << 2; r[31] = at + 8; break;
    case MipsOp::BEQ: branch(rs == rt); break;
    case MipsOp::BNE: branch(rs != rt); break;
    case MipsOp::BLEZ: branch(static_cast<int32_t>(rs) <= 0); break;
    case MipsOp::BGTZ: branch(static_cast<int32_t>(rs) > 0); break;
    case MipsOp::ADDI:
    case MipsOp::ADDIU: dest = i.rt; result = rs + static_cast<uint32_t>(i.simm); break;
    case MipsOp::SLTI: dest = i.rt; result = static_cast<int32_t>(rs) < i.simm; break;
    case MipsOp::SLTIU: dest = i.rt; result = rs < static_cast<uint32_t>(i.simm); break;
    case MipsOp::ANDI: dest = i.rt; result = rs & i.zimm; break;
    case MipsOp::ORI: dest = i.rt; result = rs | i.zimm; break;
    case MipsOp::XORI: dest = i.rt; result = rs ^ i.zimm; break;
    case MipsOp::LUI: dest = i.rt; result = i.zimm << 16; break;
    case MipsOp::MFC0:
        dest = i.rt;
        result = i.rd == 12 ? sr : i.rd == 13 ? cause : i.rd == 14 ? epc : 0;
        break;
    case MipsOp::MTC0:
        if (i.rd == 12) sr = rt;
        if (i.rd == 13) cause = (cause & ~0x300u) | (rt & 0x300);
        break;
    // Only the mode is restored; the jump back is a separate instruction. With RFE in that jump's
    // delay slot, the interrupt check that follows sees the restored mode.
    case MipsOp::RFE: sr = pop_mode(sr); break;
    case MipsOp::LB: load(1, true); break;
    case MipsOp::LBU: load(1, false); break;
    case MipsOp::LH: load(2, true); break;
    case MipsOp::LHU: load(2, false); break;
    case MipsOp::LW: load(4, false); break;
    // The unaligned loads and stores work on the aligned word around the address. With rt
    // 0x11223344, memory word 0xAABBCCDD and byte offset 1, LWL gives 0xCCDD3344 and LWR
    // 0x11AABBCC.
    case MipsOp::LWL: dest = i.rt; result = (rt & (0x00FFFFFFu >> shift)) | (read(ea & ~3u, 4) << (24 - shift)); break;
    case MipsOp::LWR: dest = i.rt; result = (rt & ~(0xFFFFFFFFu >> shift)) | (read(ea & ~3u, 4) >> shift); break;
    case MipsOp::SB: write(ea, rt & 0xFF, 1); break;
    case MipsOp::SH: write(ea, rt & 0xFFFF, 2); break;
    case MipsOp::SW: write(ea, rt, 4); break;
    case MipsOp::SWL: {
        const uint32_t w = read(ea & ~3u, 4);
        // With the same values SWL stores 0xAABB1122 and SWR 0x223344DD.
        write(ea & ~3u, (w & ~(0xFFFFFFFFu >> (24 - shift))) | (rt >> (24 - shift)), 4);
        break;
    }
    case MipsOp::SWR: {
        const uint32_t w = read(ea & ~3u, 4);
        write(ea & ~3u, (w & ~(0xFFFFFFFFu << shift)) | (rt << shift), 4);
        break;
    }
    default:
        fault = std::string("unsupported instruction ") + mips_op_name(i.op) + " at " + hex(at);
        break;
    }
    // Skipping 0 as well as -1 keeps register 0 at zero.
    if (dest > 0) r[dest] = result;
}
