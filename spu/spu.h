// Sound processing unit: sound RAM, the register file at 0x1F801C00-0x1F801DFF (and the current-
// volume window 0x1F801E00-0x1F801E5F), manual and DMA channel 4 transfers, the SPU interrupt
// (line 9), the 24 voices, frame rendering with CD audio, capture and reverb, the state image and
// the SPU event ring. The memory bus, the DMA controller, the interrupt scheduler, the boot-state
// image and the CD-ROM controller's audio reach it through the ports that spu_init registers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "spu/stereo_frame.h"

inline constexpr uint32_t SPU_RAM_BYTES = 0x80000;
inline constexpr uint32_t SPU_VOICE_COUNT = 24;
inline constexpr uint32_t SPU_EVENT_RING_ENTRIES = 1u << 20;
inline constexpr uint32_t SPU_CD_RING_FRAMES = 352800;   // 8 seconds at 44.1 kHz
inline constexpr uint32_t SPU_VOICE_SUM_FRAMES = 2048;   // the voice-sum tap of one call
inline constexpr uint32_t SPU_SNAPSHOT_BYTES = 3120;

enum SpuEventKind : uint8_t {
    SPU_EVENT_KEY_ON = 1,
    SPU_EVENT_KEY_OFF = 2,
    SPU_EVENT_END = 3,   // an end block without repeat
    SPU_EVENT_LOOP = 4,  // looped to the repeat address
    SPU_EVENT_IRQ = 5,
};

// One entry of the event ring, 32 bytes, little-endian.
struct SpuEvent {
    uint64_t seq;
    int32_t frame;    // host frame number
    uint8_t kind;     // SpuEventKind
    uint8_t voice;    // 0-23, 0xFF for the interrupt
    int16_t pitch;    // the voice's pitch register
    int32_t value;    // start address (key-on), current (key-off), repeat (end, loop), interrupt byte address
    uint32_t adsr;    // ADSR low register in bits 0-15, high in 16-31
    int16_t vol_l;    // the voice's volume registers
    int16_t vol_r;
    uint8_t unused[4];
};
static_assert(sizeof(SpuEvent) == 32);

struct SpuDebugInfo {
    uint16_t spucnt;
    uint32_t voices_on;        // one bit per voice
    int32_t main_vol_l;        // sweep level / 2, or the fixed register's 15-bit value
    int32_t main_vol_r;
    int16_t cd_vol_l;
    int16_t cd_vol_r;
    uint32_t key_on_count;
    uint64_t render_frames;
    uint64_t nonzero_frames;
    int32_t last_peak;
    int32_t peak;
    uint32_t cd_fill;
    uint64_t cd_pushed;
    uint64_t cd_overflowed;
    uint64_t cd_underflowed;
};

struct SpuVoiceState {
    int32_t on;
    uint16_t vol_l_reg;
    uint16_t vol_r_reg;
    uint16_t pitch_reg;
    uint16_t start_reg;
    uint16_t adsr_lo_reg;
    uint16_t adsr_hi_reg;
    uint16_t repeat_reg;
    uint32_t cur_addr;
    uint32_t repeat_addr;
    uint8_t block_flags;
    int32_t sample_index;
    uint32_t pitch_counter;
    int16_t env_level;
    uint8_t env_phase;  // 0 attack, 1 decay, 2 sustain, 3 release
    int16_t cur_vol_l;  // sweep level, or register x 2
    int16_t cur_vol_r;
};

struct SpuGlobalState {
    uint16_t spucnt;
    uint16_t main_vol_l_reg;
    uint16_t main_vol_r_reg;
    uint32_t kon_latch;  // 24 bits each
    uint32_t koff_latch;
    uint32_t pitch_mod_enable;
    uint32_t noise_enable;
    uint32_t reverb_enable;
    uint32_t endx;
    uint32_t voices_on;
    uint8_t irq_flag;
    uint8_t reverb_master;   // SPUCNT bit 7
    uint32_t irq_address;    // byte address
    uint32_t reverb_base;    // byte address
    uint32_t reverb_cursor;
    uint32_t capture_pos;
    uint16_t noise_lfsr;
    uint32_t sweep_mask_l;   // voices whose volume register is in sweep mode
    uint32_t sweep_mask_r;
    uint8_t main_sweep;      // bit 0 left, bit 1 right
};

// Zeroes sound RAM, the registers, the voices, the event ring, the CD-audio ring and every
// counter, then attaches the SPU to the memory bus, DMA channel 4, the interrupt scheduler, the
// boot-state image (its state image and sound RAM) and the CD-ROM controller's audio decoders.
void spu_init();

// Renders `frames` 44.1 kHz frames into `out`: per frame the main volume, the voices, one frame
// of CD audio, the capture buffers, the noise step, the reverb at half rate and the clamp. Null
// or a count of 0 or less does nothing.
void spu_render(StereoFrame* out, int frames);

// The CD-audio ring. A push beyond its room drops the oldest frames and counts them as overflow;
// null or a count of 0 or less is ignored.
void spu_cd_audio_push(const StereoFrame* frames, int count);
// Empties the ring (positions, fill and contents) and zeroes its three counters.
void spu_cd_audio_reset();
// Copies the frames not yet rendered, oldest first, at most `max`, into `out`; how many.
uint32_t spu_cd_audio_unread(StereoFrame* out, uint32_t max);

// The state image: exactly SPU_SNAPSHOT_BYTES little-endian bytes with the register file, the
// voices and the globals the next frame depends on (not sound RAM, the CD ring or statistics).
uint32_t spu_snapshot_bytes();
// Writes the image; the position after the last byte written. A null buffer only sizes.
uint8_t* spu_snapshot_write(uint8_t* buf);
// 1 when applied; 0, with nothing changed, for a null buffer or any size but the image's.
int spu_snapshot_read(const uint8_t* buf, uint32_t size);
// CRC-32s of the image's registers, voices and globals.
struct SpuPartDigests {
    uint32_t regs;
    uint32_t voices;
    uint32_t globals;
};
void spu_snapshot_part_digests(SpuPartDigests* out);

// Halfword access to the SPU window (the bus hands word accesses over as halfwords).
uint16_t spu_read(uint32_t addr);
void spu_write(uint32_t addr, uint16_t value);

// DMA channel 4, one word per call.
void spu_dma_write(uint32_t word);
uint32_t spu_dma_read();
int spu_dma_ready();

uint8_t* spu_get_ram();
uint8_t* spu_get_ram_ptr();
uint32_t spu_get_ram_bytes();

uint16_t spu_ctrl_read();  // SPUCNT

// The interrupt test over the 8-byte units that an access of `length` bytes at `start` touches.
// Callers run it only while SPUCNT bit 6 is set.
void spu_irq_check(uint32_t start, uint32_t length);

uint64_t spu_event_total();
// The newest min(count, recorded, ring size) events, oldest first; the number copied.
uint32_t spu_event_get(SpuEvent* out, uint32_t count);
void spu_event_reset();

// Debug views; null outputs are ignored.
void spu_debug_info(SpuDebugInfo* out);
void spu_get_voice_state(uint32_t voice, SpuVoiceState* out);
void spu_get_global_state(SpuGlobalState* out);
// Copies up to len bytes of sound RAM from pos; the number copied.
uint32_t spu_ram_peek(uint32_t pos, uint8_t* dst, uint32_t len);
