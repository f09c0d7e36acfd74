// Data shards: the recorded effect of one guest function call (the bytes it read with their values,
// the bytes it wrote, the registers it left and the cycles it took), replayed instead of the call
// when the same function is entered with the same arguments and every byte it read is unchanged.
//
// Inert in this program: nothing enters or returns through it, so no recording is ever armed and
// the bus's notes return at once; only the shard folder is made at start. Shards persist as
// "<cache>/<game id>/datashards/KKKKKKKK_CCCCCCCC.dss" (key, CRC-32 of the read bytes):
//
//   0    "PDS1"          4    key             8    cycles (u64)
//   16   read ranges NR  20   write ranges NW 24   read bytes BR   28   write bytes BW
//   32   a0-a3           48   r1-r15, r24, r25, HI, LO
//   124  NR x (start, length), BR read bytes, NW x (start, length), BW write bytes
//
// all little-endian; a range start indexes RAM (0 to 0x1FFFFF) followed by the scratchpad.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

// Index space of shard ranges: RAM, then the 1 KB scratchpad.
inline constexpr uint32_t DS_SPACE_BYTES = 0x200400;
inline constexpr uint32_t DS_MAGIC = 0x31534450;  // "PDS1"
inline constexpr uint32_t DS_HEADER_BYTES = 124;
inline constexpr uint32_t DS_RESULT_REGS = 19;

extern int32_t g_ds_recording;

// The shard folder of a game (both given, and the id fit for a cache folder); nothing otherwise.
void ds_init(const char* cache_dir, const char* game_id);
const char* ds_dir();
void ds_set_enabled(int enabled);

// Function entry: 1 when a recorded effect was replayed (next PC = r31), else 0 (a recording may
// have been armed). Return: completes the armed recording into a shard.
int psx_datashard_enter(CPUState* cpu, uint32_t key);
void psx_datashard_ret(CPUState* cpu);

// The bus's notes while recording.
void ds_note_read(uint32_t addr, uint32_t width);
void ds_note_write(uint32_t addr, uint32_t width);
void ds_note_dma_write();
void ds_note_thread_switch();
void ds_note_mmio();

// Reads the key's shard files once; malformed files are skipped.
void ds_load_key(uint32_t key);

struct DataShardStats {
    uint64_t enters, replays, captures_armed, captures_ok, captures_poisoned, verify_fail, bytes_replayed,
        cyc_credited;
    uint32_t last_key, last_poison_key, shards, poison_mmio, poison_dma, poison_thread, poison_budget, poison_stale;
};
DataShardStats ds_stats();
// The members of one JSON object, without braces; the formatted length.
int ds_stats_json(char* buf, size_t size);

// Tests: shards, statistics, switches and folder forgotten.
void ds_reset_for_test();
