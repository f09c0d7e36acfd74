// Data-shard recorder, store and replay. Main thread only.
#include "overlay/data_shards.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "cdrom/crc32.h"
#include "overlay/overlay_cache_format.h"
#include "overlay/overlay_host.h"
#include "platform/file_io.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/exceptions.h"
#include "runtime/core/memory.h"
#include "runtime/core/memory_hooks.h"
#include "runtime/core/psx_cycles.h"
#include "runtime/core/text_guard.h"

// Keeps shards in a hash table by key and decides at function entry whether to replay one or
// record a new one. psx_datashard_enter loads the key's files, looks for a shard whose arguments
// and read bytes match, and otherwise arms a recording. While g_ds_recording is set, the note
// functions flag bytes in buffers over the index space, and poison() marks a recording that must
// not become a shard. psx_datashard_ret turns the flags into ranges, inserts the shard and writes
// its file. One recording exists at a time, and calls made inside it become part of it.
int32_t g_ds_recording = 0;

namespace {

constexpr uint32_t RAM_BYTES = 0x200000;
constexpr uint32_t PAGES = (DS_SPACE_BYTES + 4095) / 4096;  // 513: the scratchpad shares page 512
// A byte counts at most twice, once as read and once as written, so a recording could reach 2 x
// 0x200400 = 0x400800 at the very most; the budget ends just short of that.
constexpr uint32_t BYTE_BUDGET = 0x400000;
constexpr int BUCKETS = 64;
constexpr int LOADED_KEYS_MAX = 256;
constexpr size_t DIR_MAX = 1023;
constexpr uint32_t REPLAY_STEP_CYCLES = 2048;
// Largest file a valid shard can be: every range one byte long over the whole space, twice.
constexpr uint64_t FILE_MAX_BYTES = DS_HEADER_BYTES + 2 * (uint64_t(DS_SPACE_BYTES) * 8 + DS_SPACE_BYTES);

struct DataShardRange {
    uint32_t start;
    uint32_t length;
};

// Owned by its bucket's list once insert() has linked it. The byte vectors hold the contents of
// the ranges back to back in range order, so one running offset walks them: ranges {0x100, 4} and
// {0x200, 2} own bytes 0-3 and 4-5.
struct DataShard {
    DataShard* next = nullptr;
    uint32_t key = 0;
    uint32_t args[4] = {};
    uint32_t read_crc = 0;
    std::vector<DataShardRange> reads;
    std::vector<uint8_t> read_bytes;
    std::vector<DataShardRange> writes;
    std::vector<uint8_t> write_bytes;
    uint32_t regs[DS_RESULT_REGS] = {};  // r1-r15, r24, r25, HI, LO
    uint32_t replay_count = 0;
    uint64_t cycles = 0;
};

enum class Poison { Mmio, Dma, Thread, Budget, Stale };

std::string s_dir;
int s_enabled = 0;
int s_poisoned = 0;
DataShardStats s_stats{};
DataShard* s_buckets[BUCKETS] = {};
uint32_t s_loaded_keys[LOADED_KEYS_MAX];
int s_loaded_count = 0;

// State at the entry that armed the recording. cpu, sp and ra identify the matching return; key,
// args and cycles are kept for the shard, as the call may have changed the argument registers by
// then.
struct Armed {
    CPUState* cpu;
    uint32_t key;
    uint32_t args[4];
    uint32_t sp;
    uint32_t ra;
    uint64_t cycles;
};
Armed s_armed{};

// Capture buffers over the index space, allocated on the first arming.
uint8_t* s_read_flag = nullptr;
uint8_t* s_write_flag = nullptr;
// Value of a byte when it was first read. It means something only where s_read_flag is set, so it
// needs no clearing.
uint8_t* s_prior = nullptr;
// Touched pages in first-touch order; s_page_touched keeps duplicates out. Only listed pages are
// scanned and cleared, which spares a pass over the whole space for each recording.
uint16_t s_pages[PAGES];
uint8_t s_page_touched[PAGES];
uint32_t s_page_count = 0;
uint32_t s_touched_bytes = 0;

// Drops the two low bits, so keys 4 apart fall in neighbouring buckets: 0x80010004 gives 1,
// 0x80010008 gives 2.
int bucket_of(uint32_t key)
{
    return static_cast<int>((key >> 2) & (BUCKETS - 1));
}

uint8_t* space_byte(uint32_t index)
{
    return index < RAM_BYTES ? memory_get_ram_ptr() + index : memory_get_scratchpad_ptr() + (index - RAM_BYTES);
}

uint32_t guest_address(uint32_t index)
{
    return index < RAM_BYTES ? 0x80000000u + index : 0x1F800000u + (index - RAM_BYTES);
}

// Spoils the current recording without ending it: g_ds_recording stays set until the matching
// return, which then drops the capture. Only the first reason is counted, and outside a recording
// the call does nothing.
void poison(Poison why)
{
    if (!g_ds_recording || s_poisoned) {
        return;
    }
    s_stats.captures_poisoned++;
    switch (why) {
    case Poison::Mmio: s_stats.poison_mmio++; break;
    case Poison::Dma: s_stats.poison_dma++; break;
    case Poison::Thread: s_stats.poison_thread++; break;
    case Poison::Budget: s_stats.poison_budget++; break;
    case Poison::Stale: s_stats.poison_stale++; break;
    }
    s_poisoned = 1;
    s_stats.last_poison_key = s_armed.key;
}

// The index of a guest address in the shard space, or -1 for the BIOS ROM (ignored) and -2 for
// anything else (I/O ports, expansion: the call's effect is not memory alone).
int64_t map_address(uint32_t addr)
{
    // Bits 23 to 28 clear means the first 8 MB of a segment, where the 2 MB of RAM repeat:
    // 0x80001000, 0xA0001000 and 0x00201000 all give index 0x1000.
    if ((addr & 0x1F800000u) == 0) {
        return addr & 0x1FFFFFu;
    }
    const uint32_t p = addr & 0x1FFFFFFFu;
    // The scratchpad follows RAM in the index space: 0x1F800010 - 0x1F600000 = 0x200010.
    if (p >= 0x1F800000u && p < 0x1F800400u) {
        return p - 0x1F600000u;
    }
    return p >= 0x1FC00000u ? -1 : -2;
}

void touch_page(uint32_t index)
{
    const uint32_t page = index >> 12;
    if (!s_page_touched[page]) {
        s_page_touched[page] = 1;
        s_pages[s_page_count++] = static_cast<uint16_t>(page);
    }
}

// Runs `each` over the `width` bytes at a guest address; counts the bytes it takes.
template <typename Each>
void note_bytes(uint32_t addr, uint32_t width, Each each)
{
    // The flag alone is not trusted: without the capture buffers there is nothing to note into.
    if (!g_ds_recording || s_poisoned || !s_read_flag) {
        return;
    }
    const int64_t mapped = map_address(addr);
    if (mapped == -1) {
        return;
    }
    if (mapped < 0) {
        poison(Poison::Mmio);
        return;
    }
    for (uint32_t i = 0; i < width; ++i) {
        const uint32_t index = static_cast<uint32_t>(mapped) + i;
        // `each` returns true only when it sets a new flag, so repeated accesses to a byte use up
        // no budget.
        if (index >= DS_SPACE_BYTES || !each(index)) {
            continue;
        }
        // The page has to be listed for each flag set, even the one that breaks the budget, or
        // clear_capture_marks would leave that flag behind for the next recording.
        touch_page(index);
        if (++s_touched_bytes > BYTE_BUDGET) {
            poison(Poison::Budget);
            return;
        }
    }
}

// Needs the buffers allocated. The last page is short: page 512 starts at 0x200000 and has only
// 0x400 bytes left.
void clear_capture_marks()
{
    for (uint32_t i = 0; i < s_page_count; ++i) {
        const uint32_t start = uint32_t(s_pages[i]) << 12;
        const uint32_t n = std::min<uint32_t>(4096, DS_SPACE_BYTES - start);
        std::memset(s_read_flag + start, 0, n);
        std::memset(s_write_flag + start, 0, n);
        s_page_touched[s_pages[i]] = 0;
    }
    s_page_count = 0;
    s_touched_bytes = 0;
}

// All three buffers or none: a partial allocation is undone, so testing s_read_flag alone tells
// whether the others exist. After a failure the next arming tries again.
bool ensure_buffers()
{
    if (s_read_flag) {
        return true;
    }
    s_read_flag = static_cast<uint8_t*>(std::calloc(DS_SPACE_BYTES, 1));
    s_write_flag = static_cast<uint8_t*>(std::calloc(DS_SPACE_BYTES, 1));
    s_prior = static_cast<uint8_t*>(std::calloc(DS_SPACE_BYTES, 1));
    if (s_read_flag && s_write_flag && s_prior) {
        return true;
    }
    std::free(s_read_flag);
    std::free(s_write_flag);
    std::free(s_prior);
    s_read_flag = s_write_flag = s_prior = nullptr;
    return false;
}

// Maximal runs of flagged bytes, pages in the order first touched; a run crosses into the next
// listed page only when that page follows directly.
std::vector<DataShardRange> flagged_runs(const uint8_t* flags)
{
    std::vector<DataShardRange> runs;
    for (uint32_t i = 0; i < s_page_count; ++i) {
        const uint32_t start = uint32_t(s_pages[i]) << 12;
        const uint32_t end = std::min<uint32_t>(start + 4096, DS_SPACE_BYTES);
        for (uint32_t index = start; index < end; ++index) {
            if (!flags[index]) {
                continue;
            }
            // With pages listed as 0, 1, flags on 0xFFE to 0x1001 make one run {0xFFE, 4}; listed
            // as 1, 0 they make {0x1000, 2} and {0xFFE, 2}. Both describe the same bytes.
            if (!runs.empty() && runs.back().start + runs.back().length == index) {
                runs.back().length++;
            } else {
                runs.push_back({index, 1});
            }
        }
    }
    return runs;
}

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

uint32_t get32(const std::string& in, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        // The uint8_t step keeps a char above 0x7F from sign-extending over the higher bytes.
        v |= uint32_t(static_cast<uint8_t>(in[at + i])) << (8 * i);
    }
    return v;
}

// Takes ownership and links at the head, so the newest shard of a bucket is tried first.
void insert(DataShard* shard)
{
    DataShard*& head = s_buckets[bucket_of(shard->key)];
    shard->next = head;
    head = shard;
}

// Every range inside the space, their lengths adding up to the byte total.
bool ranges_fit(const std::vector<DataShardRange>& ranges, uint32_t total)
{
    uint64_t sum = 0;
    for (const DataShardRange& r : ranges) {
        // Comparing the length with the room left avoids start + length, which could wrap in 32
        // bits: 0x10 + 0xFFFFFFF8 would give 8.
        if (r.start >= DS_SPACE_BYTES || r.length > DS_SPACE_BYTES - r.start) {
            return false;
        }
        sum += r.length;
    }
    return sum == total;
}

// A shard from a file's bytes, every count and range bounded against the space and the file's
// length before anything is allocated or copied; null for anything malformed.
DataShard* parse_shard(const std::string& file, uint32_t key)
{
    if (file.size() < DS_HEADER_BYTES || get32(file, 0) != DS_MAGIC || get32(file, 4) != key) {
        return nullptr;
    }
    const uint32_t nr = get32(file, 16);
    const uint32_t nw = get32(file, 20);
    const uint32_t br = get32(file, 24);
    const uint32_t bw = get32(file, 28);
    if (nr > DS_SPACE_BYTES || nw > DS_SPACE_BYTES || br > DS_SPACE_BYTES || bw > DS_SPACE_BYTES) {
        return nullptr;
    }
    // Summed in 64 bits. One 4-byte read range and one 4-byte write range need 124 + 8 + 4 + 8 + 4
    // = 148 bytes. A longer file is accepted and its tail ignored.
    const uint64_t need = DS_HEADER_BYTES + uint64_t(nr) * 8 + br + uint64_t(nw) * 8 + bw;
    if (need > file.size()) {
        return nullptr;
    }
    DataShard* shard = new (std::nothrow) DataShard;
    if (!shard) {
        return nullptr;
    }
    try {
        shard->key = key;
        shard->cycles = uint64_t(get32(file, 8)) | uint64_t(get32(file, 12)) << 32;
        for (int i = 0; i < 4; ++i) {
            shard->args[i] = get32(file, 32 + 4 * i);
        }
        for (uint32_t i = 0; i < DS_RESULT_REGS; ++i) {
            shard->regs[i] = get32(file, 48 + 4 * i);
        }
        size_t at = DS_HEADER_BYTES;
        // Holds `at` by reference, so each call leaves it just after the ranges, where their bytes
        // begin.
        auto read_ranges = [&](std::vector<DataShardRange>& out, uint32_t n) {
            out.resize(n);
            for (uint32_t i = 0; i < n; ++i, at += 8) {
                out[i] = {get32(file, at), get32(file, at + 4)};
            }
        };
        read_ranges(shard->reads, nr);
        shard->read_bytes.assign(file.begin() + at, file.begin() + at + br);
        at += br;
        read_ranges(shard->writes, nw);
        shard->write_bytes.assign(file.begin() + at, file.begin() + at + bw);
    } catch (const std::bad_alloc&) {
        delete shard;
        return nullptr;
    }
    // reads_match and replay index guest memory and the byte vectors by these ranges without
    // checks of their own, so a bad range or total has to be refused here.
    if (!ranges_fit(shard->reads, br) || !ranges_fit(shard->writes, bw)) {
        delete shard;
        return nullptr;
    }
    shard->read_crc = crc32_compute(shard->read_bytes.data(), shard->read_bytes.size());
    return shard;
}

// Needs the nine characters of KKKKKKKK_ and the ending .dss, hence at least 13. The CRC between
// them is not looked at, and parse_shard checks the key again in the header.
bool shard_name_matches(const std::string& name, uint32_t key)
{
    char prefix[10];
    std::snprintf(prefix, sizeof prefix, "%08X_", key);
    return name.size() >= 13 && name.compare(0, 9, prefix) == 0 && name.compare(name.size() - 4, 4, ".dss") == 0;
}

// Writes the fields in the order parse_shard reads them, so the two must change together. With no
// folder set, the shard lives in memory only. The CRC in the name lets one key have files for
// different read contents.
void ds_persist(const DataShard* shard)
{
    if (s_dir.empty()) {
        return;
    }
    std::string out;
    put32(out, DS_MAGIC);
    put32(out, shard->key);
    put32(out, static_cast<uint32_t>(shard->cycles));
    put32(out, static_cast<uint32_t>(shard->cycles >> 32));
    put32(out, static_cast<uint32_t>(shard->reads.size()));
    put32(out, static_cast<uint32_t>(shard->writes.size()));
    put32(out, static_cast<uint32_t>(shard->read_bytes.size()));
    put32(out, static_cast<uint32_t>(shard->write_bytes.size()));
    for (const uint32_t a : shard->args) {
        put32(out, a);
    }
    for (const uint32_t r : shard->regs) {
        put32(out, r);
    }
    for (const DataShardRange& r : shard->reads) {
        put32(out, r.start);
        put32(out, r.length);
    }
    out.append(shard->read_bytes.begin(), shard->read_bytes.end());
    for (const DataShardRange& r : shard->writes) {
        put32(out, r.start);
        put32(out, r.length);
    }
    out.append(shard->write_bytes.begin(), shard->write_bytes.end());
    char name[32];
    std::snprintf(name, sizeof name, "/%08X_%08X.dss", shard->key, shard->read_crc);
    file_io_write_atomic(s_dir + name, out);
}

// Compares live memory with the recorded values and stops at the first difference. A shard with no
// reads matches whatever memory holds.
bool reads_match(const DataShard* shard)
{
    size_t at = 0;
    for (const DataShardRange& r : shard->reads) {
        for (uint32_t i = 0; i < r.length; ++i) {
            if (*space_byte(r.start + i) != shard->read_bytes[at + i]) {
                return false;
            }
        }
        at += r.length;
    }
    return true;
}

// Caller's registers from a shard; frames above may be left by a long jump from the interrupt
// check, so this holds nothing that needs destroying.
void replay(CPUState* cpu, DataShard* shard)
{
    s_stats.replays++;
    shard->replay_count++;
    size_t at = 0;
    for (const DataShardRange& r : shard->writes) {
        for (uint32_t i = 0; i < r.length; ++i) {
            // Goes through the bus rather than space_byte. No recording is running here, since
            // psx_datashard_enter returns before its search while one is, so these writes are not
            // noted.
            psx_write_byte(guest_address(r.start + i), shard->write_bytes[at + i]);
        }
        at += r.length;
        if (r.start < RAM_BYTES) {
            // Only the RAM part of a range is marked: start 0x1FFFF0 with length 0x20 marks 0x10
            // bytes and leaves out the scratchpad part.
            dirty_ram_mark_executable_range(r.start, std::min<uint32_t>(r.length, RAM_BYTES - r.start));
        }
    }
    // Same order as psx_datashard_ret stores: r1-r15 in 0-14, then r24, r25, HI and LO in 15-18.
    // r31 is not among them, so the caller's return address is still there for the steps below.
    for (uint32_t i = 0; i < 15; ++i) {
        cpu->gpr[1 + i] = shard->regs[i];
    }
    cpu->gpr[24] = shard->regs[15];
    cpu->gpr[25] = shard->regs[16];
    cpu->hi = shard->regs[17];
    cpu->lo = shard->regs[18];
    s_stats.bytes_replayed += shard->write_bytes.size();
    // Memory and registers are complete before time moves, because the interrupt check may not
    // come back here. Cycles go in steps so that interrupts are checked along the way: 5000 cycles
    // become 2048, 2048 and 904.
    uint64_t left = shard->cycles;
    while (left > 0) {
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, REPLAY_STEP_CYCLES));
        psx_advance_cycles_host(step);
        s_stats.cyc_credited += step;
        left -= step;
        psx_check_interrupts_at(cpu, cpu->gpr[31]);
    }
    cpu->pc = cpu->gpr[31];
}

void mkdirs(const std::string& path)
{
    // The search starts at 1 to skip a leading slash: /a/b makes /a, then /a/b. The result of
    // mkdir is ignored, since a folder that already exists also reports an error.
    for (size_t at = path.find('/', 1); ; at = path.find('/', at + 1)) {
        const std::string part = at == std::string::npos ? path : path.substr(0, at);
        ::mkdir(part.c_str(), 0700);
        if (at == std::string::npos) {
            return;
        }
    }
}

void free_shards()
{
    for (DataShard*& head : s_buckets) {
        while (head) {
            DataShard* next = head->next;
            delete head;
            head = next;
        }
    }
}

}  // namespace

// Has to run before the first ds_load_key, which remembers a key as loaded even while no folder is
// set. A refused folder leaves s_dir as it was.
void ds_init(const char* cache_dir, const char* game_id)
{
    if (!cache_dir || !game_id || !overlay_cache_game_id_ok(game_id, nullptr)) {
        return;
    }
    std::string dir = std::string(cache_dir) + "/" + game_id + "/datashards";
    if (dir.size() > DIR_MAX) {
        return;
    }
    s_dir = std::move(dir);
    mkdirs(s_dir);
}

const char* ds_dir()
{
    return s_dir.c_str();
}

// Governs entries only. A recording already armed still completes in psx_datashard_ret after a
// switch to 0.
void ds_set_enabled(int enabled)
{
    s_enabled = enabled != 0 ? 1 : 0;
}

// Notes only what the call takes as input. A byte the call has already written is left out, as its
// value came from the call itself; a byte already read keeps its first value.
void ds_note_read(uint32_t addr, uint32_t width)
{
    note_bytes(addr, width, [](uint32_t index) {
        if (s_write_flag[index] || s_read_flag[index]) {
            return false;
        }
        s_read_flag[index] = 1;
        s_prior[index] = *space_byte(index);
        return true;
    });
}

// Flags the byte but takes no value; psx_datashard_ret reads the final one. A byte loaded and then
// stored ends up in both lists, one stored and then loaded only in the writes.
void ds_note_write(uint32_t addr, uint32_t width)
{
    note_bytes(addr, width, [](uint32_t index) {
        if (s_write_flag[index]) {
            return false;
        }
        s_write_flag[index] = 1;
        return true;
    });
}

void ds_note_dma_write()
{
    poison(Poison::Dma);
}

void ds_note_thread_switch()
{
    poison(Poison::Thread);
}

void ds_note_mmio()
{
    poison(Poison::Mmio);
}

void ds_load_key(uint32_t key)
{
    for (int i = 0; i < s_loaded_count; ++i) {
        if (s_loaded_keys[i] == key) {
            return;
        }
    }
    // The key is remembered before the folder is read, so a key without files is not searched for
    // again while the table has room.
    if (s_loaded_count < LOADED_KEYS_MAX) {
        s_loaded_keys[s_loaded_count++] = key;
    }
    if (s_dir.empty()) {
        return;
    }
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(s_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (shard_name_matches(name, key)) {
            names.push_back(std::move(name));
        }
    }
    // Directory order is unspecified, so sorting fixes the order of the shards. As insert() links
    // at the head, the last name is tried first.
    std::sort(names.begin(), names.end());
    std::string file;
    for (const std::string& name : names) {
        if (file_io_read_regular(s_dir + "/" + name, FILE_MAX_BYTES, file) != FileReadResult::Ok) {
            continue;
        }
        if (DataShard* shard = parse_shard(file, key)) {
            s_stats.shards++;
            insert(shard);
        }
    }
}

int psx_datashard_enter(CPUState* cpu, uint32_t key)
{
    if (!s_enabled) {
        return 0;
    }
    s_stats.enters++;
    s_stats.last_key = key;
    if (g_ds_recording) {
        // A call to another function on the same CPU is simply part of the recording. The same key
        // again, or another CPU state, poisons it. Either way nothing is replayed or armed inside
        // a recording.
        if (cpu == s_armed.cpu && key != s_armed.key) {
            return 0;
        }
        poison(Poison::Stale);
        return 0;
    }
    ds_load_key(key);
    for (DataShard* shard = s_buckets[bucket_of(key)]; shard; shard = shard->next) {
        // gpr[4] to gpr[7] are a0-a3, compared as 16 raw bytes. A shard that passes here but fails
        // on memory counts in verify_fail, and the search goes on, because one key can have shards
        // for different inputs.
        if (shard->key != key || std::memcmp(shard->args, &cpu->gpr[4], sizeof shard->args) != 0) {
            continue;
        }
        if (!reads_match(shard)) {
            s_stats.verify_fail++;
            continue;
        }
        replay(cpu, shard);
        return 1;
    }
    if (!ensure_buffers()) {
        return 0;
    }
    // Old marks go first and g_ds_recording is set last, so the notes start on empty buffers with
    // s_armed complete.
    clear_capture_marks();
    s_armed.cpu = cpu;
    s_armed.key = key;
    std::memcpy(s_armed.args, &cpu->gpr[4], sizeof s_armed.args);
    s_armed.sp = cpu->gpr[29];
    s_armed.ra = cpu->gpr[31];
    s_armed.cycles = psx_get_cycle_count();
    s_poisoned = 0;
    s_stats.captures_armed++;
    g_ds_recording = 1;
    return 0;
}

// Only a return with the armed CPU, stack pointer and return address ends the recording; others
// pass through. A poisoned recording yields no shard, but its marks are cleared all the same.
void psx_datashard_ret(CPUState* cpu)
{
    if (!g_ds_recording || cpu != s_armed.cpu || cpu->gpr[29] != s_armed.sp || cpu->gpr[31] != s_armed.ra) {
        return;
    }
    g_ds_recording = 0;
    if (!s_poisoned) {
        DataShard* shard = new (std::nothrow) DataShard;
        if (shard) {
            shard->key = s_armed.key;
            std::memcpy(shard->args, s_armed.args, sizeof shard->args);
            shard->reads = flagged_runs(s_read_flag);
            for (const DataShardRange& r : shard->reads) {
                shard->read_bytes.insert(shard->read_bytes.end(), s_prior + r.start, s_prior + r.start + r.length);
            }
            shard->writes = flagged_runs(s_write_flag);
            for (const DataShardRange& r : shard->writes) {
                for (uint32_t i = 0; i < r.length; ++i) {
                    // Taken from memory at the return, so a byte stored several times appears
                    // once, with its last value.
                    shard->write_bytes.push_back(*space_byte(r.start + i));
                }
            }
            for (uint32_t i = 0; i < 15; ++i) {
                shard->regs[i] = cpu->gpr[1 + i];
            }
            shard->regs[15] = cpu->gpr[24];
            shard->regs[16] = cpu->gpr[25];
            shard->regs[17] = cpu->hi;
            shard->regs[18] = cpu->lo;
            shard->cycles = psx_get_cycle_count() - s_armed.cycles;
            shard->read_crc = crc32_compute(shard->read_bytes.data(), shard->read_bytes.size());
            s_stats.captures_ok++;
            s_stats.shards++;
            // The bucket list owns the shard from here on; ds_persist only reads it.
            insert(shard);
            ds_persist(shard);
        }
    }
    clear_capture_marks();
    s_poisoned = 0;
}

DataShardStats ds_stats()
{
    return s_stats;
}

// Returns the length the full text needs even when buf is too small, so a result of size or more
// means the text was cut.
int ds_stats_json(char* buf, size_t size)
{
    const DataShardStats& s = s_stats;
    using ull = unsigned long long;
    return std::snprintf(
        buf, size,
        "\"enabled\":%d,\"enters\":%llu,\"replays\":%llu,\"captures_armed\":%llu,\"captures_ok\":%llu,"
        "\"captures_poisoned\":%llu,\"verify_fail\":%llu,\"shards\":%u,\"bytes_replayed\":%llu,\"cyc_credited\":%llu,"
        "\"recording\":%d,\"last_key\":\"0x%08X\",\"last_poison_key\":\"0x%08X\",\"poison_mmio\":%u,\"poison_dma\":%u,"
        "\"poison_thread\":%u,\"poison_budget\":%u,\"poison_stale\":%u",
        s_enabled, ull(s.enters), ull(s.replays), ull(s.captures_armed), ull(s.captures_ok), ull(s.captures_poisoned),
        ull(s.verify_fail), s.shards, ull(s.bytes_replayed), ull(s.cyc_credited), g_ds_recording, s.last_key,
        s.last_poison_key, s.poison_mmio, s.poison_dma, s.poison_thread, s.poison_budget, s.poison_stale);
}

void ds_reset_for_test()
{
    // Before the first arming there are no buffers to clear. Once allocated, they are kept for the
    // next recording.
    if (s_read_flag) {
        clear_capture_marks();
    }
    free_shards();
    s_dir.clear();
    s_enabled = 0;
    s_poisoned = 0;
    s_stats = {};
    s_loaded_count = 0;
    s_armed = {};
    g_ds_recording = 0;
}
