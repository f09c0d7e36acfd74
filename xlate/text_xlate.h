// Text translation: the game's text replaced while it runs, from per-language tables in the
// project's "translations" folder. Texts at fixed RAM addresses are rewritten in place once the
// untranslated bytes are there, and text images uploaded into VRAM are overwritten when the upload
// equals the untranslated picture.
#pragma once

#include <cstdint>

struct CPUState;

// Launch, while the game configuration is applied: the language (PSX_LANG wins over `lang`), the
// folder `dir`/translations and the capture switch (PSX_XLATE_CAPTURE), then one load. Null or
// empty arguments leave the current value.
void text_xlate_init(const char* dir, const char* lang);
// Launch, after the mod plugins ran: reloads only when the language finally chosen (PSX_LANG
// still wins) differs from the current one.
void text_xlate_set_language(const char* lang);

// Entry of every dispatched guest function.
void text_xlate_on_dispatch(CPUState* ctx, uint32_t pc);
// After every completed CPU-to-VRAM transfer, with the rectangle as the game gave it.
void text_xlate_vram_upload(int x, int y, int w, int h);

// The capture inventory and the state of every mechanism as JSON text in `buf` (`size` bytes,
// always NUL-terminated when size > 0). `request`: "stats" (also for null), "reload", "vpatch",
// "glyph", "todo" (captured texts without a translation) or anything else (every captured text).
// -> the text's length as formatted, which is more than fits when the buffer cut it.
int text_xlate_debug_json(const char* request, char* buf, int size);
