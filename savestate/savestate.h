// Save states: twelve slots per game, BIOS and disc, with thumbnails; requests from the front end,
// the start-up environment and the debug server; and the poll inside the interrupt check that
// performs them where the guest can be resumed.
//
// A slot file is a boot-state image (runtime/recompiled/boot_state.h). The store names, reads and
// writes slot files; the poll saves the machine into one, or loads one and resumes the guest at the
// restored PC by a long jump into the scheduler. Files are replaced in one step, so a failed save
// leaves the slot as it was, and a load checks everything first, so a refused load leaves the
// running game as it was. Main (emulation) thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct CPUState;

inline constexpr int SAVESTATE_SLOT_COUNT = 12;
inline constexpr size_t SAVESTATE_PATH_MAX = 511;      // root, state directory and file names
inline constexpr size_t SAVESTATE_TOKEN_MAX = 31;      // BIOS token
inline constexpr uint32_t SAVESTATE_THUMB_MAGIC = 0x48545350u;  // "PSTH"
inline constexpr int SAVESTATE_THUMB_WIDTH = 128;
inline constexpr int SAVESTATE_THUMB_HEIGHT = 96;
inline constexpr size_t SAVESTATE_THUMB_FILE_BYTES = 12 + 4 * SAVESTATE_THUMB_WIDTH * SAVESTATE_THUMB_HEIGHT;
// How long a save waits, in host-clock time (platform/host_time.h), for a PC at which the guest
// can be resumed.
inline constexpr double SAVESTATE_DEFER_MS = 2000.0;

// ---------------------------------------------------------------------------------------------
// The store. Slots are 0..11; any other number (taken unsigned) is refused by every operation.

// Where states live: the state directory is root + "/" + BIOS token ("openbios" for the build's
// own BIOS, "scph1001" for any other), the root alone without a token or when the two would not
// fit; slot files in it are named "state_%08X%s_slot%02d.pst" (entry PC, disc token, slot). Runs
// the one-time move of older, unscoped state files. A root longer than SAVESTATE_PATH_MAX is
// refused and leaves the store unconfigured.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
// Before configuring: a disc number above 0 puts "_disc%d" into slot names; 0 or less clears it.
void savestate_set_disc_scope(int disc);

int savestate_slot_exists(int slot);               // the slot file exists and is not empty
int savestate_slot_mtime(int slot, int64_t* out);  // its modification time (seconds); out may be null
// Writes the slot's 128 x 96 thumbnail of the displayed picture; 1 when written whole.
int savestate_capture_thumb(int slot);
// Fills 128 x 96 ARGB pixels from the slot's thumbnail; 1 when it was valid and read whole.
int savestate_read_thumb(int slot, uint32_t* pixels, int width, int height);
int savestate_slot_path(int slot, char* buf, size_t size);
// A new copy of the whole slot file (at most the image bound), released with free(); 0 with a null
// buffer and size 0 when there is none.
int savestate_read_slot(int slot, uint8_t** out_data, uint64_t* out_size);
// Replaces the slot file with data; a failure keeps the previous file and says so.
int savestate_write_slot(int slot, const void* data, uint64_t size);
// 1 when the slot's image fits this BIOS and game; otherwise the reasons (or "not_configured",
// "missing"), comma-separated, in reason.
int savestate_slot_compatible(int slot, char* reason, size_t size);

const char* savestate_dir();
const char* savestate_root_dir();
const char* savestate_bios_token();
uint32_t savestate_openbios_wordsum();
void savestate_get_integrity(uint32_t* out_bios_checksum, uint32_t* out_entry_pc);
int savestate_is_configured();

// ---------------------------------------------------------------------------------------------
// Requests; performed by the next poll. A request replaces a pending one of the same kind.

int savestate_request_save(int slot);
// Refused unless the deterministic guest-thread scheduler is in use.
int savestate_request_load(int slot);
// The same without the netplay test (the debug server's forms).
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
// Copies an image (at most the image bound) for the next load, reported as slot 0.
int savestate_request_load_blob_protocol(const void* data, uint64_t size);
int savestate_pending();

// PSX_LOAD_SLOT at start-up: a slot number 0..11 is requested for loading; text that is not a
// number is ignored with a message, other numbers silently.
void savestate_stage_env_load_slot();

// Called by the interrupt check with the PC at which the interrupted code resumes (0: none).
// Performs a pending save, then a pending load; after a successful load it does not return.
void savestate_poll(CPUState* ctx, uint32_t resume_hint);

// "generation", "pending", "last_ok", "last_op", "last_slot" as JSON fields without braces.
void savestate_status_json(char* buf, size_t size);
int savestate_take_load_completed();
int savestate_take_load_failed();
int savestate_take_save_failed();
uint32_t savestate_last_save_pc();

// After a successful load, once cycles and interrupts are resynchronised and before the guest
// resumes: the CD-ROM's post-load step, then the front end's post-load hooks. The front end is
// told of every finished save and load. Null uninstalls.
void savestate_set_cdrom_post_load(void (*fn)());
void savestate_set_frontend_hooks(void (*on_loaded)(), void (*on_notify)(int is_load, int slot, int ok));

// Back to the state of a fresh process (tests): everything, or the store alone.
void savestate_reset_for_test();
void savestate_store_reset_for_test();
