// The Vulkan renderer's interface. This program has no Vulkan renderer: the table getter gives
// none, so a Vulkan request ends on software, and every presentation entry point is inert.
#pragma once

#include <cstddef>
#include <cstdint>

struct RenderBackend;
struct SDL_Window;

const RenderBackend* vk_backend_get();  // none
int vk_renderer_init_context(SDL_Window* window);  // 0: no context
int vk_renderer_present_vram(int x, int y, int w, int h, int aa, int fit43);  // 0: nothing presented
int vk_renderer_present_wide(int x, int y, int h, int aa);                  // 0: nothing presented
void vk_renderer_present_cpu(const uint32_t* pixels, int w, int h, int aa, int fit43);
void vk_renderer_present_blank();
void vk_renderer_sync_cpu();
void vk_renderer_restage_vram_after_savestate();
void vk_renderer_set_present_mode(int mode);
void vk_renderer_shutdown();

// The performance records as JSON: the empty list "[]" when capacity exceeds 2 (-> its length),
// else nothing (-> 0).
int vk_perf_json(char* buffer, size_t capacity, int count);
