# GTE commands on fixed inputs. A camera (identity rotation, translation (0, 0, 1000), H = 1000,
# screen offset (160, 120)) puts a vertex at z = 0 on (160 + x, 120 + y): RTPS projects one, RTPT
# three, NCLIP takes the area of their triangle, AVSZ3 their depth; NCDS lights a normal and MVMVA
# transforms a vertex. The RTPS, RTPT, NCLIP and AVSZ3 results are checked against values worked
# out by hand (a mismatch ends at BREAK with the check's number); at the end every GTE register
# is stored to `regs`, so compiled and interpreted runs also compare all of them.
    .set noreorder
    .set noat

    # Reads GTE register `reg` with `move` (mfc2 or cfc2); BREAK `code` unless it holds `value`.
    .macro expect move, reg, value, code
    \move $8, $\reg
    li    $10, \value
    beq   $8, $10, 1f
    nop
    break \code
1:
    .endm

    .data
    .align 2
vertices:
    .word 0xFFCE0064, 0          # V0 (100, -50, 0)
    .word 0x001EFFEC, 0          # V1 (-20, 30, 0)
    .word 0, 0                   # V2 (0, 0, 0)
lights:
    .word 0x08000B50, 0x0B50F000 # LLM: L11 0xB50, L12 0x800, L13 -0x1000, L21 0xB50
    .word 0x04000400, 0x0C00F400 # L22 0x400, L23 0x400, L31 -0xC00, L32 0xC00
    .word 0x00000100             # L33 0x100
    .word 0x00400C80, 0x01000200 # LCM: LR1 0xC80, LR2 0x40, LR3 0x200, LG1 0x100
    .word 0x0E000800, 0x00800300 # LG2 0x800, LG3 0xE00, LB1 0x300, LB2 0x80
    .word 0x00000A00             # LB3 0xA00

    .bss
    .align 2
    .globl regs
regs:
    .space 64 * 4

    .text
    .globl _start
_start:
    li    $8, 0x1000
    ctc2  $8, $0                 # RT11 = 0x1000, RT12 = 0
    ctc2  $0, $1
    ctc2  $8, $2                 # RT22 = 0x1000, RT23 = 0
    ctc2  $0, $3
    ctc2  $8, $4                 # RT33
    ctc2  $0, $5
    ctc2  $0, $6
    li    $9, 1000
    ctc2  $9, $7                 # TRZ
    ctc2  $9, $26                # H
    lui   $10, 160
    ctc2  $10, $24               # OFX = 160.0
    lui   $10, 120
    ctc2  $10, $25               # OFY = 120.0
    li    $10, 0x100
    ctc2  $10, $27               # DQA
    lui   $10, 0x0100
    ctc2  $10, $28               # DQB = 0x01000000
    li    $10, 0x155
    ctc2  $10, $29               # ZSF3

    la    $11, vertices
    lwc2  $0, 0($11)
    lwc2  $1, 4($11)
    nop
    c2    0x0080001              # RTPS, sf
    # SZ3 = 1000, so n = H / SZ3 = 1.0: SX = 160 + 100, SY = 120 - 50. DQA * n + DQB = 0x2000000
    # clamps IR0 to 0x1000 (FLAG bit 12 alone, which does not set bit 31).
    expect mfc2, 14, 0x00460104, 1
    expect mfc2, 19, 1000, 2
    expect mfc2, 24, 0x02000000, 3
    expect mfc2, 8, 0x1000, 4
    expect cfc2, 31, 0x00001000, 5

    lwc2  $2, 8($11)
    lwc2  $3, 12($11)
    lwc2  $4, 16($11)
    lwc2  $5, 20($11)
    nop
    c2    0x0080030              # RTPT, sf
    expect mfc2, 12, 0x00460104, 6  # (260, 70)
    expect mfc2, 13, 0x0096008C, 7  # (140, 150)
    expect mfc2, 14, 0x007800A0, 8  # (160, 120)
    nop
    c2    0x0000006              # NCLIP
    # (140 - 260) * (120 - 70) - (150 - 70) * (160 - 260) = -6000 + 8000
    expect mfc2, 24, 2000, 9
    expect cfc2, 31, 0, 10
    nop
    c2    0x000002D              # AVSZ3: 0x155 * 3000 = 1023000, >> 12
    expect mfc2, 7, 249, 11

    # Lighting: a normal through the light and light-colour matrices, background and far colour,
    # depth-cued by the IR0 that RTPT left.
    la    $11, lights
    .irp r, 8, 9, 10, 11, 12
    lw    $8, (\r - 8) * 4($11)
    nop
    ctc2  $8, $\r
    .endr
    .irp r, 16, 17, 18, 19, 20
    lw    $8, (\r - 11) * 4($11)
    nop
    ctc2  $8, $\r
    .endr
    li    $8, 0x300
    ctc2  $8, $13                # RBK
    li    $8, -0x80
    ctc2  $8, $14                # GBK
    ctc2  $0, $15                # BBK
    li    $8, 0x800
    ctc2  $8, $21                # RFC
    li    $8, 0xFF0
    ctc2  $8, $22                # GFC
    li    $8, 0x100
    ctc2  $8, $23                # BFC
    li    $8, 0x2A3C80F0
    mtc2  $8, $6                 # RGBC
    li    $8, 0x0B50F4B0
    mtc2  $8, $0                 # V0 (-0xB50, 0xB50)
    li    $8, 0x0400
    mtc2  $8, $1
    li    $8, 0x0800
    mtc2  $8, $8                 # IR0 = 0.5
    nop
    c2    0x0E80413              # NCDS, sf, lm
    nop
    c2    0x0088012              # MVMVA: rotation, V1, translation, sf

    # Every register, data then control.
    la    $9, regs
    .irp r, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    swc2  $\r, \r * 4($9)
    .endr
    .irp r, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    cfc2  $8, $\r
    nop
    sw    $8, (32 + \r) * 4($9)
    .endr
    mfc2  $2, $25                # MAC1 of MVMVA
    mfc2  $3, $22                # RGB2 of NCDS
    jr    $31
    nop
