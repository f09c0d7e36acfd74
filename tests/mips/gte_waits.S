# GTE commands followed, after gaps shorter than their latency, just around it and well beyond it,
# by MFC2, CFC2, SWC2 or MTC2; and a command issued while the previous one still runs. Command
# words are written out (their function fields give the latency). Every case is a function of its
# own, so a test can time it alone; _start runs them all.
    .set noreorder
    .set noat
    .text
    .globl _start
_start:
    addu  $16, $31, $0
    jal   rtps_gap3_mfc2
    nop
    jal   rtpt_gap10_cfc2
    nop
    jal   ncdt_gap20_swc2
    nop
    jal   ncdt_gap41_mfc2
    nop
    jal   ncdt_gap42_mfc2
    nop
    jal   ncct_gap70_mfc2
    nop
    jal   rtpt_ncds_mfc2
    nop
    jal   rtps_mtc2
    nop
    jal   rtpt_late_mfc2
    nop
    jr    $16
    nop

    .globl rtps_gap3_mfc2
rtps_gap3_mfc2:
    .word 0x4A180001          # RTPS, 14 cycles
    .rept 3
    nop
    .endr
    mfc2  $2, $9
    jr    $31
    nop

    .globl rtpt_gap10_cfc2
rtpt_gap10_cfc2:
    .word 0x4A280030          # RTPT, 22 cycles
    .rept 10
    nop
    .endr
    cfc2  $2, $31
    jr    $31
    nop

    .globl ncdt_gap20_swc2
ncdt_gap20_swc2:
    .word 0x4AF80416          # NCDT, 43 cycles
    .rept 20
    nop
    .endr
    swc2  $9, -16($29)
    jr    $31
    nop

    .globl ncdt_gap41_mfc2
ncdt_gap41_mfc2:
    .word 0x4AF80416
    .rept 41
    nop
    .endr
    mfc2  $2, $9
    jr    $31
    nop

    .globl ncdt_gap42_mfc2
ncdt_gap42_mfc2:
    .word 0x4AF80416
    .rept 42
    nop
    .endr
    mfc2  $2, $9
    jr    $31
    nop

    .globl ncct_gap70_mfc2
ncct_gap70_mfc2:
    .word 0x4B08043F          # NCCT, 38 cycles
    .rept 70
    nop
    .endr
    mfc2  $2, $9
    jr    $31
    nop

    .globl rtpt_ncds_mfc2
rtpt_ncds_mfc2:
    .word 0x4A280030          # RTPT, 22 cycles
    .word 0x4AE80413          # NCDS, 18 cycles once RTPT is done
    mfc2  $2, $9
    jr    $31
    nop

    .globl rtps_mtc2
rtps_mtc2:
    .word 0x4A180001          # RTPS, 14 cycles
    mtc2  $0, $0
    jr    $31
    nop

# The command is issued late in a run of straight-line code, so the interpreter's batch closes
# while its result is still being waited for.
    .globl rtpt_late_mfc2
rtpt_late_mfc2:
    .rept 60
    nop
    .endr
    .word 0x4A280030          # RTPT, 22 cycles
    .rept 10
    nop
    .endr
    mfc2  $2, $9
    jr    $31
    nop
